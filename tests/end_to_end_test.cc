// Runs the built tool as a user would and compares every byte it prints and
// its exit status. The same cases run against the Linux binary and, when
// UNCLASH_HOST=windows, against the Windows executable under Wine, whose
// paths use "\" and whose line feeds reach the output as CR LF.
// UNCLASH_TOOL names the executable and UNCLASH_RUNNER the Wine loader.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run_invariants.h"
#include "test_support.h"

// Built with a sanitizer (GCC tells by a macro, clang by a feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNCLASH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNCLASH_SANITIZED 1
#endif
#endif

namespace unclash {
namespace {

using testing::TempTree;
using Files = std::map<std::string, std::string>;

struct Host {
  bool windows = false;
  std::vector<std::string> command;  // the tool, possibly behind a runner
  std::string preview;               // unclash-preview, on the Linux host

  static Host FromEnvironment() {
    Host host;
    const char* kind = std::getenv("UNCLASH_HOST");
    host.windows = kind != nullptr && std::string(kind) == "windows";
    const char* tool = std::getenv("UNCLASH_TOOL");
    const char* runner = std::getenv("UNCLASH_RUNNER");
    if (host.windows) host.command.push_back(runner != nullptr ? runner : "wine");
    host.command.push_back(tool != nullptr ? tool : UNCLASH_TOOL_DEFAULT);
    const char* preview = std::getenv("UNCLASH_PREVIEW");
    host.preview = preview != nullptr ? preview : UNCLASH_PREVIEW_DEFAULT;
    return host;
  }
  // The same host running unclash-preview instead: on Windows the one
  // beside the tool.
  Host Preview() const { return Beside("unclash-preview", preview); }
  // The same host running unclash-undo.
  Host Undo() const { return Beside("unclash-undo", UNCLASH_UNDO_DEFAULT); }
  Host Beside(const std::string& program, const std::string& onLinux) const {
    Host other = *this;
    if (windows) {
      const std::string& tool = command.back();
      other.command.back() = tool.substr(0, tool.rfind('/') + 1) + program + ".exe";
    } else {
      other.command = {onLinux};
    }
    return other;
  }
  // The argument that names `path` (a Linux path) to the tool.
  std::string Argument(const std::string& path) const {
    if (!windows) return path;
    std::string argument = "Z:" + path;
    for (char& c : argument) {
      if (c == '/') c = '\\';
    }
    return argument;
  }
  char separator() const { return windows ? '\\' : '/'; }
  std::string pattern() const { return windows ? "\\*.*" : "/*"; }
  // `text` as it reaches the output: line feeds become the host's line end.
  std::string Output(const std::string& text) const {
    if (!windows) return text;
    std::string out;
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

std::string Slurp(int descriptor) {
  std::string text;
  char buffer[4096];
  lseek(descriptor, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(descriptor, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs the tool (behind `prefix`, a command such as setpriv), in the
// working directory `directory` where one is given, with standard output
// going to `out`, a descriptor the caller owns, or by default to a file
// that is read back; standard error likewise, to `err` where one is given;
// standard input from `in` where one is given, else /dev/null.
Outcome RunTool(const Host& host, const std::vector<std::string>& arguments, int out = -1,
                const std::vector<std::string>& prefix = {}, const std::string& directory = "",
                int err = -1, int in = -1) {
  std::vector<std::string> words = prefix;
  words.insert(words.end(), host.command.begin(), host.command.end());
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  char outName[] = "/tmp/unclash-out-XXXXXX";
  char errName[] = "/tmp/unclash-err-XXXXXX";
  const int outFile = out >= 0 ? -1 : mkstemp(outName);
  const int errFile = mkstemp(errName);
  if (outFile >= 0) unlink(outName);
  unlink(errName);
  const pid_t child = fork();
  if (child == 0) {
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    dup2(out >= 0 ? out : outFile, 1);
    dup2(err >= 0 ? err : errFile, 2);
    const int nothing = in >= 0 ? in : open("/dev/null", O_RDONLY);
    dup2(nothing, 0);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  Outcome outcome;
  int status = 0;
  waitpid(child, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (outFile >= 0) {
    outcome.out = Slurp(outFile);
    close(outFile);
  }
  outcome.err = Slurp(errFile);
  close(errFile);
  return outcome;
}

// What a preview's report says the run will print: "Would rename PATH to
// NEW" becomes "Renamed OLD to NEW", OLD being PATH's last name, the "Why: "
// lines go, and the summary loses its "Preview: ".
std::string AsRunWouldPrint(const std::string& preview) {
  std::string run;
  std::size_t at = 0;
  while (at < preview.size()) {
    std::size_t end = preview.find('\n', at);
    end = end == std::string::npos ? preview.size() : end + 1;
    std::string line = preview.substr(at, end - at);
    at = end;
    const std::string would = "Would rename ";
    const std::string summary = "Preview: ";
    if (line.compare(0, would.size(), would) == 0) {
      const std::size_t to = line.find(" to ");
      const std::string path = line.substr(would.size(), to - would.size());
      line = "Renamed " + path.substr(path.rfind('/') + 1) + line.substr(to);
    } else if (line.compare(0, summary.size(), summary) == 0) {
      line = line.substr(summary.size());
    } else if (line.compare(0, 5, "Why: ") == 0) {
      line.clear();
    }
    run += line;
  }
  return run;
}

class EndToEndTest : public ::testing::Test {
 protected:
  Outcome RunOn(const std::string& path) { return RunTool(host, {host.Argument(path)}); }
  // The tool's name for `relative` below the tree, as it prints it.
  std::string Printed(const std::string& relative) const {
    std::string path = host.Argument(tree.root());
    for (char c : "/" + relative) path += c == '/' ? host.separator() : c;
    return path;
  }

  Host host = Host::FromEnvironment();
  TempTree tree;
};

TEST_F(EndToEndTest, WrongArgumentCountPrintsUsageAlone) {
  tree.File("a");
  for (const auto& arguments :
       {std::vector<std::string>{}, {host.Argument(tree.root()), host.Argument(tree.root())}}) {
    const Outcome outcome = RunTool(host, arguments);
    EXPECT_EQ(outcome.out, host.Output("Give directory path as argument.\n"));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 2);
  }
  EXPECT_EQ(tree.Files(), (Files{{"a", "a"}}));
}

TEST_F(EndToEndTest, EmptyDirectoryGivesTheBareSummary) {
  const Outcome outcome = RunOn(tree.root());
  EXPECT_EQ(outcome.out, host.Output("\n\n(Done 0. Skipped 0.)\n\n"));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

TEST_F(EndToEndTest, MissingDirectoryFailsTheRun) {
  const Outcome outcome = RunOn(tree.Path("missing"));
  EXPECT_EQ(outcome.out, host.Output("ERROR scanning for " + Printed("missing") + host.pattern() +
                                     "\n\n\n***Failed*** (Done 0. Skipped 0.)\n\n"));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 1);
}

TEST_F(EndToEndTest, RenamesCollidingFilesAndCountsTheWholeTree) {
  // "c" rather than "B": a Windows file system takes B for b.
  testing::MakeCollisionExample(tree, "c");
  const Outcome outcome = RunOn(tree.root());
  EXPECT_EQ(outcome.out, host.Output("Renamed a.txt to a_n1.txt\nRenamed a.txt to a_n2.txt\n"
                                     "\n\n(Done 2. Skipped 4.)\n\n"));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(tree.Files(), testing::CollisionExampleAfter("c"));
  const Outcome again = RunOn(tree.root());
  EXPECT_EQ(again.out, host.Output("\n\n(Done 0. Skipped 6.)\n\n"));
  EXPECT_EQ(again.status, 0);
}

TEST_F(EndToEndTest, FailedRenameCascadesToTheSummary) {
  testing::MakeCascadeExample(tree);
  const Files before = tree.Files();
  const Outcome outcome = RunOn(tree.root());
  EXPECT_EQ(outcome.out,
            host.Output("\n\n*** Failed to rename: " + Printed("P/k") + "\n to " +
                        Printed("P/k_n0") + "\n\n\n\n***Failed*** (Done 0. Skipped 2.)\n\n"));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(tree.Files(), before);
}

TEST_F(EndToEndTest, TrailingSeparatorIsKeptInEveryPath) {
  tree.File("x");
  tree.Dir("d");
  tree.File("d/x");
  tree.Dir("d/x_n0");
  const Outcome outcome = RunTool(host, {host.Argument(tree.root()) + host.separator()});
  const std::string root = host.Argument(tree.root()) + host.separator() + host.separator();
  EXPECT_EQ(outcome.out, host.Output("\n\n*** Failed to rename: " + root + "d" + host.separator() +
                                     "x\n to " + root + "d" + host.separator() + "x_n0\n\n" +
                                     "\n\n***Failed*** (Done 0. Skipped 1.)\n\n"));
  EXPECT_EQ(outcome.status, 1);
}

// Names are bytes: a "%" is no format, a line feed or a byte that is not
// UTF-8 is printed as it stands.
TEST_F(EndToEndTest, NamesArePrintedAsTheyAre) {
  const std::vector<std::string> names = {"%s%n%x",     "-rf",           "tab\there",
                                          "line\nfeed", "\xff\xfe.\x80", "..."};
  std::vector<std::string> portable;
  for (const auto& name : names) {
    // Win32 paths hold no control characters, and lose a trailing dot.
    const bool windowsCanHoldIt =
        name.find_first_of("\t\n\x80\xfe\xff") == std::string::npos && name.back() != '.';
    if (!host.windows || windowsCanHoldIt) portable.push_back(name);
  }
  tree.Dir("d");
  std::string expected;
  for (const auto& name : portable) {
    tree.File(name);
    tree.File("d/" + name);
  }
  std::vector<std::string> sorted = portable;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& name : sorted) {
    const auto dot = name.rfind('.');
    const std::string renamed =
        dot == std::string::npos ? name + "_n0" : name.substr(0, dot) + "_n0" + name.substr(dot);
    expected += "Renamed " + name + " to " + renamed + "\n";
  }
  const Outcome outcome = RunOn(tree.root());
  EXPECT_EQ(outcome.out, host.Output(expected + "\n\n(Done " + std::to_string(sorted.size()) +
                                     ". Skipped " + std::to_string(sorted.size()) + ".)\n\n"));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

// Names in any script, emoji, a best-fit pair (ā and a), and names that end
// in a dot or a space beside their plain twins: each is listed, compared
// and renamed as it is, the right file every time, on every host.
TEST_F(EndToEndTest, NamesOfEveryScriptAndTrailingDotsAreRenamedExactly) {
  for (const char* dir : {"sub", "x", "x.", "日本"}) tree.Dir(dir);
  for (const char* file : {"a.txt", "notes.", "sp ", "中国.txt", "日本.txt", "😀.png", "sub/notes",
                           "sub/notes.", "sub/sp", "sub/sp ", "sub/ā.txt", "sub/中国.txt",
                           "sub/日本.txt", "sub/😀.png", "x/f", "x./f", "日本/日本.txt"}) {
    tree.File(file);
  }
  const Outcome outcome = RunOn(tree.root());
  EXPECT_EQ(outcome.out, host.Output("Renamed notes. to notes_n0.\n"
                                     "Renamed sp  to sp _n0\n"
                                     "Renamed 中国.txt to 中国_n0.txt\n"
                                     "Renamed 日本.txt to 日本_n0.txt\n"
                                     "Renamed 😀.png to 😀_n0.png\n"
                                     "Renamed f to f_n0\n"
                                     "Renamed 日本.txt to 日本_n1.txt\n"
                                     "\n\n(Done 7. Skipped 10.)\n\n"));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(tree.Files(), (Files{{"a.txt", "a.txt"},
                                 {"notes.", "notes."},
                                 {"sp ", "sp "},
                                 {"中国.txt", "中国.txt"},
                                 {"日本.txt", "日本.txt"},
                                 {"😀.png", "😀.png"},
                                 {"sub/notes", "sub/notes"},
                                 {"sub/notes_n0.", "sub/notes."},
                                 {"sub/sp", "sub/sp"},
                                 {"sub/sp _n0", "sub/sp "},
                                 {"sub/ā.txt", "sub/ā.txt"},
                                 {"sub/中国_n0.txt", "sub/中国.txt"},
                                 {"sub/日本_n0.txt", "sub/日本.txt"},
                                 {"sub/😀_n0.png", "sub/😀.png"},
                                 {"x/f", "x/f"},
                                 {"x./f_n0", "x./f"},
                                 {"日本/日本_n1.txt", "日本/日本.txt"}}));
}

// A tree thousands of levels deep, a file "f" at every level: every one
// after the first is renamed, in the walk's order, also below the longest
// path the system takes at once, with little stack and few descriptors: on
// Linux 3000 levels under a stack of 1 MiB and 1024 descriptors.
TEST_F(EndToEndTest, TreeThousandsOfLevelsDeepUnderTightLimits) {
  // Under Wine every call resolves its whole path again, at a cost that
  // grows with the depth: 400 levels take seconds, the 2000 its paths allow
  // (Linux's, 4096 bytes at most) take minutes.
  const int wanted = host.windows ? 400 : 3000;
  // As deep as wanted, or as the file system lets the suite make it, with
  // room for the new names: a FUSE file system that hands its daemon whole
  // paths stops at their limit.
  int directory = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  int depth = 0;
  for (int level = 0; level < wanted; ++level) {
    int here = directory;
    if (level > 0) {
      if (mkdirat(directory, "d", 0755) != 0) break;
      here = openat(directory, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    const int room = here < 0 ? -1 : openat(here, "f_nffff", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (room >= 0) {
      close(room);
      unlinkat(here, "f_nffff", 0);
    }
    const int file = room < 0 ? -1 : openat(here, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (file < 0) {
      if (here >= 0 && here != directory) close(here);
      if (level > 0) unlinkat(directory, "d", AT_REMOVEDIR);
      break;
    }
    ASSERT_EQ(write(file, &level, sizeof level), static_cast<ssize_t>(sizeof level));
    close(file);
    if (here != directory) close(directory);
    directory = here;
    depth = level + 1;
  }
  close(directory);
  ASSERT_GE(depth, std::min(wanted, 1000)) << "the suite could not make the tree";
  const std::vector<std::string> limits = {"prlimit", "--stack=1048576", "--nofile=1024"};
  const Outcome outcome = RunTool(host, {host.Argument(tree.root())}, -1,
                                  host.windows ? std::vector<std::string>{} : limits);
  std::string expected;
  for (int counter = 0; counter + 1 < depth; ++counter) {
    char line[32];
    std::snprintf(line, sizeof line, "Renamed f to f_n%x\n", counter);
    expected += line;
  }
  expected += "\n\n(Done " + std::to_string(depth - 1) + ". Skipped 1.)\n\n";
  EXPECT_EQ(outcome.out, host.Output(expected));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  // Each level's file stands under its new name, with its own content.
  directory = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < depth && directory >= 0; ++level) {
    char name[32];
    if (level == 0) {
      std::snprintf(name, sizeof name, "f");
    } else {
      std::snprintf(name, sizeof name, "f_n%x", level - 1);
    }
    const int file = openat(directory, name, O_RDONLY | O_CLOEXEC);
    int content = -1;
    ASSERT_GE(file, 0) << "level " << level << ": no " << name;
    ASSERT_EQ(read(file, &content, sizeof content), static_cast<ssize_t>(sizeof content));
    close(file);
    ASSERT_EQ(content, level);
    const int child = openat(directory, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(directory);
    directory = child;
  }
  if (directory >= 0) close(directory);
  std::printf("%d levels%s, walked whole%s\n", depth,
              depth < wanted ? " (as deep as this file system let the suite make it)" : "",
              host.windows ? " (under Wine)" : " under a 1 MiB stack and 1024 descriptors");
}

// An empty argument names no directory, on every host: it fails as a
// directory that cannot be listed, and nothing is touched. (Made absolute
// by the Windows rules it would be the root of the current drive.) Under
// Wine the tools run in a prefix of their own whose only drives are C:, D:
// (this test's tree) and E: (the executables): no Z: that would lead a
// regression to the whole machine.
TEST_F(EndToEndTest, EmptyArgumentNamesNoDirectory) {
  tree.Dir("work");
  tree.Dir("work/sub");
  tree.File("work/sub/a");
  tree.File("work/a");
  tree.Dir("photos");
  tree.File("photos/a");
  const Files before = tree.Files();
  std::vector<std::string> prefix;
  TempTree wine;
  if (host.windows) {
    const char* shared = std::getenv("WINEPREFIX");
    if (shared == nullptr) GTEST_SKIP() << "needs the suite's Wine prefix";
    wine.Dir("dosdevices");
    const std::string tool = host.command.back();
    ASSERT_EQ(
        symlink((std::string(shared) + "/drive_c").c_str(), wine.Path("dosdevices/c:").c_str()), 0);
    ASSERT_EQ(symlink(tree.root().c_str(), wine.Path("dosdevices/d:").c_str()), 0);
    ASSERT_EQ(symlink(tool.substr(0, tool.rfind('/')).c_str(), wine.Path("dosdevices/e:").c_str()),
              0);
    for (const char* kept : {"system.reg", "user.reg", "userdef.reg", ".update-timestamp"}) {
      testing::WriteFile(wine.Path(kept), testing::ReadFile(std::string(shared) + "/" + kept));
    }
    prefix = {"env", "WINEPREFIX=" + wine.root()};
  }
  for (const bool preview : {false, true}) {
    const Outcome outcome =
        RunTool(preview ? host.Preview() : host, {""}, -1, prefix, tree.Path("work/sub"));
    // The preview says why besides.
    EXPECT_EQ(preview ? AsRunWouldPrint(outcome.out) : outcome.out,
              host.Output("ERROR scanning for " + host.pattern() +
                          "\n\n\n***Failed*** (Done 0. Skipped 0.)\n\n"))
        << (preview ? "unclash-preview" : "unclash");
    if (preview) {
      EXPECT_NE(outcome.out.find("Why: "), std::string::npos);
    }
    if (!host.windows) {
      EXPECT_EQ(outcome.err, "");
    }
    EXPECT_EQ(outcome.status, 1);
  }
  EXPECT_EQ(tree.Files(), before);
  if (host.windows) {
    // Wine made no Z: of its own meanwhile: nothing outside the tree was
    // within reach.
    struct stat drive;
    EXPECT_NE(lstat(wine.Path("dosdevices/z:").c_str(), &drive), 0);
    // The prefix's own server is done with it before it goes.
    EXPECT_EQ(std::system(("WINEPREFIX='" + wine.root() + "' wineserver -k 2> /dev/null").c_str()),
              0);
  }
}

// A \\?\ argument is taken as given: "x." is the directory walked, not its
// twin "x" that the usual Windows rules would make of it. A \\.\ argument
// is taken as given too.
TEST_F(EndToEndTest, VerbatimPrefixedArgumentsAreTakenAsGiven) {
  if (!host.windows) GTEST_SKIP() << "Windows under Wine only";
  for (const char* name : {"x.", "x", "u"}) {
    tree.Dir(name);
    tree.File(std::string(name) + "/a", std::string(name) + " top");
    tree.Dir(std::string(name) + "/s");
    tree.File(std::string(name) + "/s/a", std::string(name) + " sub");
  }
  Files expected = tree.Files();
  for (const auto& [prefix, name] :
       {std::pair<std::string, std::string>{"\\\\?\\", "x."}, {"\\\\.\\", "u"}}) {
    const Outcome outcome = RunTool(host, {prefix + host.Argument(tree.Path(name))});
    EXPECT_EQ(outcome.out, host.Output("Renamed a to a_n0\n\n\n(Done 1. Skipped 1.)\n\n"))
        << prefix;
    EXPECT_EQ(outcome.status, 0) << prefix;
    expected.erase(name + "/s/a");
    expected[name + "/s/a_n0"] = name + " sub";
    EXPECT_EQ(tree.Files(), expected) << prefix;
  }
}

// A run, then unclash-undo on its report as the run printed it (on Windows
// redirected: UTF-8 with CR LF), gives the tree back: names in any script,
// names that end in a dot beside their plain twins. The dry run says the
// same and changes nothing; the report may come on standard input.
TEST_F(EndToEndTest, UndoPutsARunBackFromItsReport) {
  const std::vector<std::string> names = {"\xe5\x86\x99\xe7\x9c\x9f.jpg", "notes.", "notes",
                                          "a.txt", "x to y"};
  for (const std::string& name : names) tree.File(name, "top " + name);
  tree.Dir("d");
  tree.Dir("d/e");
  for (const std::string& name : names) {
    tree.File("d/" + name, "d " + name);
    tree.File("d/e/" + name, "e " + name);
  }
  const Files before = tree.Files();
  const Outcome run = RunOn(tree.root());
  ASSERT_EQ(run.status, 0);
  ASSERT_NE(tree.Files(), before);
  TempTree side;
  testing::WriteFile(side.Path("report.txt"), run.out);
  const std::string report = host.Argument(side.Path("report.txt"));
  const Outcome dry = RunTool(host.Undo(), {"--dry-run", host.Argument(tree.root()), report});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(tree.Files(), before) << "the dry run renamed";
  EXPECT_NE(dry.out.find(host.Output("\n\nDry run: (Restored 10.)\n\n")), std::string::npos)
      << dry.out;
  const Outcome undo = RunTool(host.Undo(), {host.Argument(tree.root()), report});
  EXPECT_EQ(undo.status, 0) << undo.err;
  // The dry run's lines in its own words, the same renames.
  EXPECT_EQ(testing::ReplaceAll(testing::ReplaceAll(undo.out, "Restored ", "Would restore "),
                                "(Would restore ", "Dry run: (Restored "),
            dry.out);
  EXPECT_EQ(tree.Files(), before);
  // Run again, and undo through standard input.
  RunOn(tree.root());
  std::vector<std::string> words = host.Undo().command;
  words.push_back(host.Argument(tree.root()));
  std::string command;
  for (const std::string& word : words) command += "'" + word + "' ";
  EXPECT_EQ(std::system((command + "< '" + side.Path("report.txt") + "' > /dev/null").c_str()), 0);
  EXPECT_EQ(tree.Files(), before);
  // Now that the tree is back, nothing is left to restore.
  const Outcome again = RunTool(host.Undo(), {host.Argument(tree.root()), report});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, host.Output("\n\n(Restored 0.)\n\n"));
  EXPECT_EQ(tree.Files(), before);
  // A tree that changed since is refused: which line, and nothing renamed.
  RunOn(tree.root());
  ASSERT_EQ(unlink(tree.Path("d/a_n0.txt").c_str()), 0);
  const Files changed = tree.Files();
  const Outcome refused = RunTool(host.Undo(), {host.Argument(tree.root()), report});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find(" of the report: no file a_n0.txt"), std::string::npos) << refused.err;
  EXPECT_EQ(tree.Files(), changed);
}

// A report longer than the pieces the undo holds of it at once: read from
// its file, let go of behind the replays and read again where they come
// to it, it puts the tree back as a report held whole does.
TEST_F(EndToEndTest, UndoOfALongReportReadAPieceAtATime) {
  if (host.windows) {
    GTEST_SKIP() << "Linux only: a report redirected on Windows ends its lines with CR LF, and "
                    "is held whole";
  }
  for (int d = 0; d < 200; ++d) {
    const std::string in = "d" + std::to_string(d);
    tree.Dir(in);
    for (int f = 0; f < 200; ++f) tree.File(in + "/f" + std::to_string(f) + ".txt", "");
  }
  const Files before = tree.Files();
  const Outcome run = RunOn(tree.root());
  ASSERT_EQ(run.status, 0);
  ASSERT_GT(run.out.size(), std::size_t{1} << 20);
  TempTree side;
  testing::WriteFile(side.Path("report.txt"), run.out);
  const Outcome undo =
      RunTool(host.Undo(), {host.Argument(tree.root()), host.Argument(side.Path("report.txt"))});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_NE(undo.out.find(host.Output("\n\n(Restored 39800.)\n\n")), std::string::npos);
  EXPECT_EQ(tree.Files(), before);
}

// The names of the files below `root` and the access and modification
// times of each, as the file system holds them (a FUSE mount's kernel
// cache may show old ones for a second); no file is read, which would move
// its access time.
struct NamesAndTimes {
  std::set<std::string> names;
  std::multiset<std::string> times;
  bool operator==(const NamesAndTimes& other) const {
    return names == other.names && times == other.times;
  }
};

void ListNamesAndTimes(const std::string& root, const std::string& relative, NamesAndTimes& into) {
  DIR* directory = opendir((root + relative).c_str());
  ASSERT_NE(directory, nullptr) << relative;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = relative + "/" + name;
    struct statx status {};
    ASSERT_EQ(statx(AT_FDCWD, (root + path).c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
                    STATX_TYPE | STATX_ATIME | STATX_MTIME, &status),
              0)
        << path;
    if (S_ISDIR(status.stx_mode)) {
      ListNamesAndTimes(root, path, into);
      continue;
    }
    into.names.insert(path);
    into.times.insert(std::to_string(status.stx_atime.tv_sec) + "." +
                      std::to_string(status.stx_atime.tv_nsec) + " " +
                      std::to_string(status.stx_mtime.tv_sec) + "." +
                      std::to_string(status.stx_mtime.tv_nsec));
  }
  closedir(directory);
}

NamesAndTimes NamesAndTimesOf(const TempTree& tree) {
  NamesAndTimes found;
  ListNamesAndTimes(tree.root(), "", found);
  return found;
}

// A renamed file keeps its times, through the run and the undo, on every
// file system the suite runs on: fusefat gives a file it renames the time
// of the rename, as it does to mv.
TEST_F(EndToEndTest, RenamedFilesKeepTheirTimes) {
  tree.Dir("d");
  tree.Dir("d/e");
  int k = 0;
  for (const char* name : {"a.txt", "b", "c.tar.gz"}) {
    for (const char* where : {"", "d/", "d/e/"}) {
      const std::string path = std::string(where) + name;
      tree.File(path);
      // Times long past, each file its own, so that a stamp shows whatever
      // the file system counts them in.
      const struct timespec times[2] = {{1577934246 + 100 * k, 0}, {1577930000 + 100 * k, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, tree.Path(path).c_str(), times, 0), 0) << path;
      ++k;
    }
  }
  const NamesAndTimes before = NamesAndTimesOf(tree);
  const Outcome run = RunOn(tree.root());
  ASSERT_EQ(run.status, 0) << run.out;
  const NamesAndTimes renamed = NamesAndTimesOf(tree);
  EXPECT_NE(renamed.names, before.names);
  EXPECT_EQ(renamed.times, before.times);
  TempTree side;
  testing::WriteFile(side.Path("report.txt"), run.out);
  const Outcome undo =
      RunTool(host.Undo(), {host.Argument(tree.root()), host.Argument(side.Path("report.txt"))});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_TRUE(NamesAndTimesOf(tree) == before);
}

// unclash-undo's command line is read as unclash-preview's is.
TEST_F(EndToEndTest, UndoCommandLineFollowsTheUsualConventions) {
  if (host.windows) GTEST_SKIP() << "Linux only";
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--help"}, 0}, {{"--version"}, 0}, {{"-x", "d"}, 2}, {{}, 2}, {{"a", "b", "c"}, 2}};
  for (const auto& [arguments, status] : cases) {
    const Outcome outcome = RunTool(host.Undo(), arguments);
    EXPECT_EQ(outcome.status, status) << (arguments.empty() ? "" : arguments[0]);
    EXPECT_EQ(outcome.out.empty(), status != 0);
    EXPECT_EQ(outcome.err.empty(), status == 0);
  }
}

// A run killed at each write of its report (the file it writes to may grow
// no further: the write that would is refused, the next kills it), after a
// rename it never reported: the undo puts back the tree whole, the rename
// in flight too, on whatever file system the suite runs on.
TEST_F(EndToEndTest, UndoPutsBackARunKilledAtEveryStep) {
  if (host.windows) GTEST_SKIP() << "Linux only";
  const auto make = [](TempTree& made) {
    made.Dir("d");
    made.Dir("e");
    for (const char* name : {"a.txt", "b", "c.d", "d/a.txt", "d/b", "d/c.d", "e/a.txt", "e/b"}) {
      made.File(name, name);
    }
  };
  TempTree whole;
  make(whole);
  const std::string full = RunOn(whole.root()).out;
  ASSERT_NE(full.find("(Done 5."), std::string::npos) << full;
  // Each line's end, and a few bytes into each line.
  std::vector<std::size_t> limits;
  for (std::size_t at = full.find('\n'); at != std::string::npos; at = full.find('\n', at + 1)) {
    limits.push_back(at + 1);
    limits.push_back(at + 4);
  }
  int killed = 0;
  for (const std::size_t limit : limits) {
    if (limit >= full.size()) continue;
    SCOPED_TRACE("killed after " + std::to_string(limit) + " bytes");
    TempTree killedTree;
    make(killedTree);
    const Files before = killedTree.Files();
    TempTree side;
    const std::string reportPath = side.Path("report.txt");
    const int out = open(reportPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    const Outcome run = RunTool(host, {killedTree.root()}, out,
                                {"prlimit", "--fsize=" + std::to_string(limit), "--"});
    close(out);
    if (run.status == 0) continue;  // the last lines fitted
    ++killed;
    const Outcome undo = RunTool(host.Undo(), {killedTree.root(), reportPath});
    EXPECT_EQ(undo.status, 0) << testing::ReadFile(reportPath) << "\n---\n" << undo.out << undo.err;
    EXPECT_EQ(killedTree.Files(), before) << testing::ReadFile(reportPath) << "\n---\n" << undo.out;
  }
  EXPECT_GT(killed, 5);
}

// With no report named and a terminal on standard input, the undo says
// at once how to give the report (status 2) rather than wait for one to
// be typed; it reads nothing (an end of input typed ahead stays unread).
TEST_F(EndToEndTest, UndoRefusesATerminalForItsReport) {
  if (host.windows) GTEST_SKIP() << "Linux only";
  tree.File("a");
  int terminal = -1;
  int side = -1;
  ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(write(terminal, "\x04", 1), 1);  // so that an undo that reads ends
  const Outcome outcome = RunTool(host.Undo(), {tree.root()}, -1, {}, "", -1, side);
  close(side);
  close(terminal);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("unclash-undo DIRECTORY REPORT"), std::string::npos) << outcome.err;
}

// A tree whose paths pass the old 260-character limit of Windows.
TEST_F(EndToEndTest, PathsLongerThan260CharactersWork) {
  std::string deep;
  for (int level = 0; level < 12; ++level) {
    deep += (deep.empty() ? "" : "/") + std::string(30, static_cast<char>('a' + level));
    tree.Dir(deep);
  }
  tree.File("f.txt");
  tree.File(deep + "/f.txt");
  const Outcome outcome = RunOn(tree.root());
  EXPECT_EQ(outcome.out, host.Output("Renamed f.txt to f_n0.txt\n\n\n(Done 1. Skipped 1.)\n\n"));
  EXPECT_EQ(tree.Files().count(deep + "/f_n0.txt"), 1u);
}

// A drive-relative argument ("Y:") stands for the root of that drive: the
// directory listed is the one walked, identified and renamed in.
TEST_F(EndToEndTest, DriveRelativeArgumentWalksThatDrivesRoot) {
  const char* prefix = std::getenv("WINEPREFIX");
  if (!host.windows || prefix == nullptr) GTEST_SKIP() << "Windows under Wine only";
  tree.File("a");
  tree.Dir("d");
  tree.File("d/a");
  const std::string drive = std::string(prefix) + "/dosdevices/y:";
  unlink(drive.c_str());
  ASSERT_EQ(symlink(tree.root().c_str(), drive.c_str()), 0);
  const Outcome outcome = RunTool(host, {"Y:"});
  unlink(drive.c_str());
  EXPECT_EQ(outcome.out, host.Output("Renamed a to a_n0\n\n\n(Done 1. Skipped 1.)\n\n"));
  EXPECT_EQ(tree.Files().count("d/a_n0"), 1u);
}

// cmd's "D:\My Photos\" reaches the program as D:\My Photos" (and with
// what follows on the line joined to it): a path with a quotation mark,
// which names no folder on Windows. The run fails as any run on a missing
// folder does; the preview and the undo say what happened and how to fix it.
TEST_F(EndToEndTest, QuotationMarkInTheArgumentIsExplained) {
  if (!host.windows) GTEST_SKIP() << "Windows under Wine only";
  tree.File("a");
  tree.Dir("d");
  tree.File("d/a");
  TempTree side;
  const std::string report = host.Argument(side.Path("report.txt"));
  const std::string trapped = host.Argument(tree.root()) + "\"";
  const Outcome run = RunTool(host, {trapped});
  EXPECT_EQ(run.out, host.Output("ERROR scanning for " + trapped + host.pattern() +
                                 "\n\n\n***Failed*** (Done 0. Skipped 0.)\n\n"));
  EXPECT_EQ(run.status, 1);
  const std::string fix = "Leave out that last backslash";
  const Outcome preview = RunTool(host.Preview(), {trapped});
  EXPECT_EQ(AsRunWouldPrint(preview.out), run.out);
  EXPECT_EQ(preview.status, 1);
  EXPECT_NE(preview.out.find("quotation mark"), std::string::npos) << preview.out;
  EXPECT_NE(preview.out.find(fix), std::string::npos) << preview.out;
  const std::size_t why = preview.out.find("Why: ");
  std::printf("the preview says: %s\n",
              preview.out.substr(why, preview.out.find('\r', why) - why).c_str());
  // A real run's report, then its undo given the folder so, alone or with
  // the report's name joined to it.
  const Outcome kept = RunOn(tree.root());
  ASSERT_EQ(kept.status, 0);
  testing::WriteFile(side.Path("report.txt"), kept.out);
  const Files renamed = tree.Files();
  for (const auto& arguments :
       {std::vector<std::string>{trapped, report}, {"--dry-run", trapped + " " + report}}) {
    const Outcome undo = RunTool(host.Undo(), arguments);
    EXPECT_EQ(undo.status, 1) << arguments.back();
    EXPECT_EQ(undo.out, "") << arguments.back();
    EXPECT_NE(undo.err.find("quotation mark"), std::string::npos) << undo.err;
    EXPECT_NE(undo.err.find(fix), std::string::npos) << undo.err;
  }
  EXPECT_EQ(tree.Files(), renamed);
}

// A file that another program holds open without sharing cannot be moved:
// a failed rename, reported as the run reports any.
TEST_F(EndToEndTest, FileInUseIsAFailedRename) {
  const char* holder = std::getenv("UNCLASH_HOLD_OPEN");
  if (!host.windows || holder == nullptr) GTEST_SKIP() << "Windows under Wine only";
  tree.File("a");
  tree.Dir("d");
  tree.File("d/a");
  tree.File("d/b");
  const Files before = tree.Files();
  TempTree scratch;
  const std::string marker = scratch.Path("opened");
  std::vector<std::string> words = {host.command[0], holder, host.Argument(tree.Path("d/a")),
                                    host.Argument(marker), "60000"};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  for (int i = 0; i < 300 && access(marker.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(access(marker.c_str(), F_OK), 0) << "the file was never held open";
  // The preview foresees it, with the system's words for it.
  const Outcome preview = RunTool(host.Preview(), {host.Argument(tree.root())});
  const Outcome outcome = RunOn(tree.root());
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(outcome.out,
            host.Output("\n\n*** Failed to rename: " + Printed("d/a") + "\n to " +
                        Printed("d/a_n0") + "\n\n\n\n***Failed*** (Done 0. Skipped 1.)\n\n"));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(tree.Files(), before);
  EXPECT_EQ(AsRunWouldPrint(preview.out), outcome.out) << preview.out;
  EXPECT_EQ(preview.status, 1);
  const std::string why = host.Output(
      ": another program has the file open and lets nobody rename it; close that program "
      "first\n");
  const std::size_t end = preview.out.find(why);
  ASSERT_NE(end, std::string::npos) << preview.out;
  const std::size_t line = preview.out.rfind("\nWhy: ", end);
  ASSERT_NE(line, std::string::npos) << preview.out;
  // The system's words come first.
  EXPECT_GT(end, line + 6) << preview.out;
  std::printf("the preview says: %s",
              preview.out.substr(line + 1, end + why.size() - line - 1).c_str());
}

// Where the file system ignores letter case, a name that differs only in
// case from an entry present is refused by the rename, never merged into it.
TEST_F(EndToEndTest, NamesDifferingInCaseOnlyAreDifferentNames) {
  tree.File("a.txt");
  tree.Dir("sub");
  tree.File("sub/A_n0.txt");
  tree.File("sub/a.txt");
  // Wine, and exFAT on Linux, ignore letter case.
  const bool caseInsensitive = access(tree.Path("SUB/A.TXT").c_str(), F_OK) == 0;
  const Outcome outcome = RunOn(tree.root());
  if (!host.windows && caseInsensitive) {
    // The preview says which entry takes the name.
    const Outcome preview = RunTool(host.Preview(), {tree.root()});
    EXPECT_NE(preview.out.find("\nWhy: File exists: the name differs only in letter case from "
                               "A_n0.txt, which this file system treats as the same\n"),
              std::string::npos)
        << preview.out;
    std::printf("this file system ignores letter case: the preview named the entry\n");
  }
  if (host.windows || caseInsensitive) {
    EXPECT_EQ(outcome.out, host.Output("\n\n*** Failed to rename: " + Printed("sub/a.txt") +
                                       "\n to " + Printed("sub/a_n0.txt") +
                                       "\n\n\n\n***Failed*** (Done 0. Skipped 2.)\n\n"));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(tree.Files().size(), 3u);
  } else {
    EXPECT_EQ(outcome.out, host.Output("Renamed a.txt to a_n0.txt\n\n\n(Done 1. Skipped 2.)\n\n"));
    EXPECT_EQ(outcome.status, 0);
  }
}

// The rest holds on the Linux host, where the suite can take away
// permissions, break the output and kill the tool.

// A tree whose every directory holds the same names, `base` with a number
// and ".txt": a run renames most of what it meets. Contents name the files'
// first places. Throws where the file system cannot hold such a name.
void CollidingTree(TempTree& tree, int directories, int files, const std::string& base = "f") {
  for (int d = 0; d < directories; ++d) {
    const std::string directory = "d" + std::to_string(d);
    tree.Dir(directory);
    for (int f = 0; f < files; ++f) tree.File(directory + "/" + base + std::to_string(f) + ".txt");
  }
}

// Runs the tool on a CollidingTree and checks that the run leaves nothing
// but the files it met, under their old or new names.
// Where `holdOpen`, every file is held open by this process during the run,
// as by the programs that use them.
void ExpectOnlyTheirFiles(const Host& host, const char* what, int directories, int files,
                          const std::string& base, bool holdOpen = false) {
  TempTree made;
  try {
    CollidingTree(made, directories, files, base);
  } catch (const std::exception&) {
    std::printf("SKIPPED (%s): this file system (%s) holds no such name: %s\n", what,
                made.root().c_str(), std::strerror(errno));
    return;
  }
  const auto before = testing::ByContent(made.FilesByPlace());
  std::vector<int> held;
  if (holdOpen) {
    for (const auto& [place, content] : made.FilesByPlace()) {
      const int file = open(made.Path(place.first + "/" + place.second).c_str(), O_RDONLY);
      if (file >= 0) held.push_back(file);
    }
    EXPECT_EQ(held.size(), static_cast<std::size_t>(directories * files)) << what;
  }
  const Outcome run = RunTool(host, {made.root()});
  struct Closer {
    std::vector<int>& files;
    ~Closer() {
      for (const int file : files) close(file);
    }
  } closer{held};
  EXPECT_EQ(run.status, 0) << what << "\n" << run.out;
  const auto after = made.FilesByPlace();
  EXPECT_EQ(after.size(), static_cast<std::size_t>(directories * files)) << what;
  for (const auto& [place, content] : after) {
    EXPECT_NE(content, "") << what << ": " << place.first << "/" << place.second;
  }
  EXPECT_EQ(
      testing::CheckRun(before, testing::ByContent(after), run.out, testing::ParseSummary(run.out)),
      "")
      << what;
}

// A complete run leaves nothing but the files it met, under their old or
// new names: no placeholder, no hidden copy that a FUSE file system keeps of
// a file still open.
TEST_F(EndToEndTest, CompleteRunsLeaveOnlyTheirFiles) {
  if (host.windows) GTEST_SKIP() << "Linux only";
  ExpectOnlyTheirFiles(host, "40 directories of 10 colliding files", 40, 10, "f");
  ExpectOnlyTheirFiles(host, "the same, every file held open", 40, 10, "f", true);
}

// The same where the new names are long (NTFS renames over an entry through
// a longer temporary name), and where they are long in bytes only: 89 CJK
// characters and a few letters, which exFAT and NTFS hold (they count
// UTF-16 units) and the others cannot take.
TEST_F(EndToEndTest, CompleteRunsWithLongNamesLeaveOnlyTheirFiles) {
  if (host.windows) GTEST_SKIP() << "Linux only";
  ExpectOnlyTheirFiles(host, "new names of 248 bytes", 10, 3, std::string(240, 'L'));
  std::string cjk;
  for (int k = 0; k < 89; ++k) cjk += "\xe6\xbc\xa2";
  ExpectOnlyTheirFiles(host, "names of 274 bytes, new names of 277 bytes, 99 UTF-16 units", 3, 1,
                       cjk + "ab");
}

TEST_F(EndToEndTest, LostOutputStopsTheRenamesAndFailsTheRun) {
  for (const std::string sink : {"full disk", "closed pipe"}) {
    TempTree one;
    CollidingTree(one, 3, 1);
    const auto before = one.Files();
    int out = -1;
    int pipeEnds[2] = {-1, -1};
    if (sink == "full disk") {
      out = open("/dev/full", O_WRONLY);
    } else {
      ASSERT_EQ(pipe(pipeEnds), 0);
      close(pipeEnds[0]);
      out = pipeEnds[1];
    }
    const Outcome outcome = RunTool(host, {host.Argument(one.root())}, out);
    close(out);
    EXPECT_EQ(outcome.status, 1) << sink;
    EXPECT_EQ(outcome.err, "") << sink;
    // d0/f0.txt keeps its name; d1/f0.txt is renamed and its line is lost;
    // d2/f0.txt is never touched.
    const auto after = one.Files();
    EXPECT_EQ(after.count("d1/f0_n0.txt"), 1u) << sink;
    EXPECT_EQ(after.count("d2/f0.txt"), 1u) << sink;
    EXPECT_EQ(after.size(), before.size()) << sink;
  }
}

// Permissions hold for an unprivileged user even though the suite runs as
// root: a directory it may not list, and one whose entries it may not rename.
TEST_F(EndToEndTest, PermissionsRefusedAreFailures) {
  if (host.windows) GTEST_SKIP() << "Linux only";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the tree to another user";
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  const auto handOver = [](TempTree& t) {
    for (const auto& [relative, content] : t.Files()) {
      ASSERT_EQ(lchown(t.Path(relative).c_str(), 65534, 65534), 0);
    }
  };
  {
    TempTree locked;
    locked.File("a");
    locked.Dir("locked");
    locked.File("locked/a");
    handOver(locked);
    ASSERT_EQ(chown(locked.root().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(locked.Path("locked").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(locked.Path("locked").c_str(), 0), 0);
    const Outcome preview = RunTool(host.Preview(), {locked.root()}, -1, asNobody);
    const Outcome outcome = RunTool(host, {locked.root()}, -1, asNobody);
    EXPECT_EQ(AsRunWouldPrint(preview.out), outcome.out);
    EXPECT_NE(preview.out.find("/*\nWhy: Permission denied\n"), std::string::npos) << preview.out;
    EXPECT_EQ(outcome.out, "ERROR scanning for " + locked.Path("locked") +
                               "/*\n\n\n***Failed*** (Done 0. Skipped 1.)\n\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "");
  }
  {
    TempTree frozen;
    frozen.File("a");
    frozen.Dir("frozen");
    frozen.File("frozen/a");
    frozen.File("frozen/b");
    handOver(frozen);
    ASSERT_EQ(chown(frozen.root().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(frozen.Path("frozen").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(frozen.Path("frozen").c_str(), 0555), 0);
    const Outcome preview = RunTool(host.Preview(), {frozen.root()}, -1, asNobody);
    const Outcome outcome = RunTool(host, {frozen.root()}, -1, asNobody);
    EXPECT_EQ(AsRunWouldPrint(preview.out), outcome.out);
    EXPECT_NE(preview.out.find("\nWhy: Permission denied: this user may not rename entries in "
                               "this directory\n"),
              std::string::npos)
        << preview.out;
    EXPECT_EQ(outcome.out, "\n\n*** Failed to rename: " + frozen.Path("frozen/a") + "\n to " +
                               frozen.Path("frozen/a_n0") +
                               "\n\n\n\n***Failed*** (Done 0. Skipped 1.)\n\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(frozen.Files().count("frozen/a"), 1u);
  }
}

// Out of memory at any moment of a run is a failure like any other: the
// failure summary, exit status 1, nothing on standard error, every line
// true and no file lost. The address space is limited a megabyte more in
// each round, from what the tool needs to start, until the run succeeds.
TEST_F(EndToEndTest, RunningOutOfMemoryFailsTheRunCleanly) {
  if (host.windows) GTEST_SKIP() << "Linux only";
#if defined(UNCLASH_SANITIZED)
  GTEST_SKIP() << "a sanitizer needs more address space than any limit leaves";
#else
  const auto limited = [](long bytes) {
    return std::vector<std::string>{"prlimit", "--as=" + std::to_string(bytes)};
  };
  constexpr long kMegabyte = 1 << 20;
  long limit = 4 * kMegabyte;
  while (RunTool(host, {tree.root()}, -1, limited(limit)).status != 0) {
    limit += kMegabyte;
    ASSERT_LT(limit, 512 * kMegabyte) << "the tool does not start under any limit";
  }
  int failed = 0;
  for (;; limit += kMegabyte) {
    TempTree big;
    CollidingTree(big, 2, 20000);
    const auto before = testing::ByContent(big.FilesByPlace());
    const Outcome outcome = RunTool(host, {big.root()}, -1, limited(limit));
    const testing::RunReport report = testing::ParseSummary(outcome.out);
    ASSERT_EQ(outcome.err, "") << limit;
    ASSERT_TRUE(report.done >= 0) << "no summary under " << limit << " bytes";
    ASSERT_EQ(outcome.status, report.succeeded ? 0 : 1) << limit;
    ASSERT_EQ(
        testing::CheckRun(before, testing::ByContent(big.FilesByPlace()), outcome.out, report), "")
        << limit;
    if (report.succeeded) break;
    ++failed;
  }
  std::printf("%d runs out of memory failed cleanly; the run succeeds with %ld MiB\n", failed,
              limit / kMegabyte);
  EXPECT_GT(failed, 0);
#endif
}

// Allocations that fail on the listers' threads, from any count on, while
// directories are slow to open so that listers run: the walk reads again
// whatever a lister could not, so the run prints and renames exactly what
// it does untroubled, exits 0, and writes nothing on standard error.
TEST_F(EndToEndTest, AllocationsThatFailOffTheWalksThreadChangeNothing) {
  if (host.windows) GTEST_SKIP() << "Linux only";
#if defined(UNCLASH_SANITIZED)
  GTEST_SKIP() << "a sanitizer's allocator cannot be replaced by a preloaded one";
#else
  const auto makeTree = [](TempTree& made) {
    CollidingTree(made, 40, 5);
    for (int d = 0; d < 40; ++d) {
      const std::string sub = "d" + std::to_string(d) + "/sub";
      made.Dir(sub);
      made.File(sub + "/f0.txt");
    }
  };
  const std::string report = tree.Path("report");
  const auto injected = [&](long failFrom) {
    return std::vector<std::string>{"env", std::string("LD_PRELOAD=") + UNCLASH_FAULT_SHIM,
                                    "UNCLASH_FAIL_OFF_MAIN=" + std::to_string(failFrom),
                                    "UNCLASH_SLOW_OPEN_US=500", "UNCLASH_FAULT_REPORT=" + report};
  };
  TempTree reference;
  makeTree(reference);
  const Outcome expected = RunTool(host, {reference.root()});
  ASSERT_EQ(expected.status, 0);
  long failedInAll = 0;
  long counts = 0;
  // Every count up to 48 (a lister's first directory takes fewer), then a
  // few beyond.
  std::vector<long> failFroms;
  for (long count = 0; count <= 48; ++count) failFroms.push_back(count);
  for (long count : {55L, 89L, 144L, 233L, 377L}) failFroms.push_back(count);
  for (const long failFrom : failFroms) {
    TempTree run;
    makeTree(run);
    const Outcome outcome = RunTool(host, {run.root()}, -1, injected(failFrom));
    EXPECT_EQ(outcome.err, "") << failFrom;
    EXPECT_EQ(outcome.status, 0) << failFrom;
    EXPECT_EQ(testing::ReplaceAll(outcome.out, run.root(), reference.root()), expected.out)
        << failFrom;
    EXPECT_EQ(run.Files(), reference.Files()) << failFrom;
    long attempted = 0;
    long failed = 0;
    ASSERT_EQ(std::sscanf(testing::ReadFile(report).c_str(), "%ld %ld", &attempted, &failed), 2);
    failedInAll += failed;
    if (failed > 0) ++counts;
  }
  std::printf("allocations failed off the main thread: %ld, in %ld runs of %zu\n", failedInAll,
              counts, failFroms.size());
  EXPECT_GT(failedInAll, 0) << "no lister ever allocated: the listers did not start";
#endif
}

// unclash-preview reads its command line as GNU tools do: --help and
// --version on standard output, "--" before a directory that starts with
// "-", anything else that starts with "-" a usage error on standard error,
// and exactly one directory. unclash itself takes its one argument as
// given: "--help" is a directory.
TEST_F(EndToEndTest, PreviewCommandLineFollowsTheUsualConventions) {
  if (host.windows) GTEST_SKIP() << "Linux only";
  tree.Dir("--help");
  tree.File("--help/a");
  tree.Dir("-d");
  tree.File("-d/b");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // its start
    std::string err;  // its start
  };
  const std::string walked = "\n\nPreview: (Done 0. Skipped 1.)\n\n";
  const Case cases[] = {
      {{"--help"}, 0, "Usage: unclash-preview [--] DIRECTORY\n", ""},
      {{"--version"}, 0, "unclash-preview (unclash) ", ""},
      {{"--", "--help"}, 0, walked, ""},
      {{"--", "-d"}, 0, walked, ""},
      {{"-x", "-d"}, 2, "", "unclash-preview: invalid option '-x'\nTry 'unclash-preview --help'"},
      {{"--frobnicate", "-d"}, 2, "", "unclash-preview: unrecognized option '--frobnicate'\n"},
      {{}, 2, "", "unclash-preview: missing directory\n"},
      {{"-d", "--help"}, 0, "Usage: ", ""},
      {{"--", "-d", "--help"}, 2, "", "unclash-preview: one directory only"},
  };
  const Files before = tree.Files();
  for (const Case& c : cases) {
    std::string words;
    for (const auto& word : c.arguments) words += " " + word;
    const Outcome outcome = RunTool(host.Preview(), c.arguments, -1, {}, tree.root());
    EXPECT_EQ(outcome.status, c.status) << words;
    EXPECT_EQ(outcome.out.substr(0, c.out.size()), c.out) << words;
    if (c.out.empty()) {
      EXPECT_EQ(outcome.out, "") << words;
    }
    EXPECT_EQ(outcome.err.substr(0, c.err.size()), c.err) << words;
    if (c.err.empty()) {
      EXPECT_EQ(outcome.err, "") << words;
    }
  }
  const Outcome tool = RunTool(host, {"--help"}, -1, {}, tree.root());
  EXPECT_EQ(tool.out, "\n\n(Done 0. Skipped 1.)\n\n");
  EXPECT_EQ(tree.Files(), before);
}

// After each failure it foresees, the preview says why: the system's own
// words, and what it knows beyond them. On Windows a new name of 257 UTF-16
// units is foreseen to fail, also where the system answers "not found" for
// it (Wine).
TEST_F(EndToEndTest, PreviewSaysWhyEachFailureHappens) {
  struct Case {
    const char* what;
    std::function<void(TempTree&)> make;
    std::string why;         // on Linux, the whole line
    std::string windowsWhy;  // on Windows, the line's end after the system's words
  };
  const std::string longest(252, 'x');
  const Case cases[] = {
      {"a name taken by a directory", testing::MakeCascadeExample,
       "Why: File exists: a directory has that name\n", ": a directory has that name\n"},
      {"a name longer than the file system takes",
       [&](TempTree& t) {
         t.File(longest + ".t");
         t.Dir("d");
         t.File("d/" + longest + ".t");
       },
       "Why: File name too long: longer than this file system's 255-byte limit\n",
       ": longer than this file system's limit of 255 UTF-16 units\n"},
  };
  for (const Case& c : cases) {
    TempTree made;
    c.make(made);
    const Outcome preview = RunTool(host.Preview(), {host.Argument(made.root())});
    const Outcome run = RunTool(host, {host.Argument(made.root())});
    EXPECT_EQ(AsRunWouldPrint(preview.out), run.out) << c.what;
    EXPECT_EQ(preview.status, run.status) << c.what;
    EXPECT_EQ(run.status, 1) << c.what;
    const std::string why = host.windows ? host.Output(c.windowsWhy) : c.why;
    const std::size_t line = preview.out.find(why);
    EXPECT_NE(line, std::string::npos) << preview.out;
    if (host.windows && line != std::string::npos) {
      const std::size_t start = preview.out.rfind("Why: ", line);
      std::printf("%s: %s\n", c.what,
                  preview.out.substr(start, line + why.size() - 2 - start).c_str());
    }
  }
  // The rest holds on Linux, where the suite can set attributes.
  if (host.windows) return;
  // Attributes that refuse a rename, where the file system keeps them: an
  // append-only directory, an immutable file.
  for (const bool onDirectory : {true, false}) {
    TempTree made;
    made.File("a");
    made.Dir("d");
    made.File("d/a");
    const std::string target = made.Path(onDirectory ? "d" : "d/a");
    const unsigned flag = onDirectory ? FS_APPEND_FL : FS_IMMUTABLE_FL;
    if (!testing::SetAttribute(target, flag, true)) {
      std::printf("SKIPPED: this file system (%s) takes no append-only or immutable attribute\n",
                  made.root().c_str());
      break;
    }
    const Outcome preview = RunTool(host.Preview(), {made.root()});
    const Outcome run = RunTool(host, {made.root()});
    EXPECT_TRUE(testing::SetAttribute(target, flag, false));
    EXPECT_EQ(AsRunWouldPrint(preview.out), run.out);
    EXPECT_EQ(preview.status, 1);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(preview.out.find(onDirectory ? "Why: Operation not permitted: the directory is "
                                             "append-only or immutable"
                                           : "Why: Operation not permitted: the file is "
                                             "append-only or immutable"),
              std::string::npos)
        << preview.out;
  }
  // A directory that cannot be listed: the system's words.
  const Outcome missing = RunTool(host.Preview(), {tree.Path("missing")});
  EXPECT_EQ(missing.out, "ERROR scanning for " + tree.Path("missing") +
                             "/*\nWhy: No such file or directory\n\n\nPreview: ***Failed*** "
                             "(Done 0. Skipped 0.)\n\n");
}

// On a terminal the preview shows its progress on standard error, and clears
// it before the summary; redirected, standard error stays empty.
// The preview's note, on a file system that does not tell whether a
// directory is append-only (most FUSE file systems).
constexpr const char* kUntoldNote = "unclash-preview: the file system does not tell whether ";

std::string WithoutUntoldNote(const std::string& err) {
  const std::size_t at = err.find(kUntoldNote);
  if (at == std::string::npos) return err;
  const std::size_t end = err.find('\n', at);
  return err.substr(0, at) + (end == std::string::npos ? "" : err.substr(end + 1));
}

// Where the file system does not tell whether a directory is append-only
// (FUSE layers such as bindfs and sshfs), the preview cannot foresee that
// refusal, and says so after its report; where it tells, it says nothing.
TEST_F(EndToEndTest, PreviewSaysWhereItCannotTellTheAttributes) {
  if (host.windows) GTEST_SKIP() << "Linux only";
  CollidingTree(tree, 2, 2);
  const bool told = testing::SetAttribute(tree.Path("d1"), FS_APPEND_FL, false);
  const Outcome preview = RunTool(host.Preview(), {tree.root()});
  EXPECT_EQ(preview.status, 0);
  if (told) {
    std::printf("this file system tells a directory's attributes: no note\n");
    EXPECT_EQ(preview.err, "");
  } else {
    std::printf("this file system does not tell a directory's attributes: the note\n");
    EXPECT_EQ(preview.err, std::string(kUntoldNote) + "the directory " + tree.Path("d1") +
                               " is append-only or immutable: if it is, the renames foreseen "
                               "there fail in the run.\n");
  }
}

TEST_F(EndToEndTest, PreviewShowsProgressOnATerminalOnly) {
  if (host.windows) GTEST_SKIP() << "Linux only";
  CollidingTree(tree, 3, 2);
  int terminal = -1;
  int side = -1;
  ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
  const Outcome shown = RunTool(host.Preview(), {tree.root()}, -1, {}, "", side);
  close(side);
  std::string screen;
  char buffer[4096];
  ssize_t got;
  while ((got = read(terminal, buffer, sizeof buffer)) > 0) {
    screen.append(buffer, static_cast<std::size_t>(got));
  }
  close(terminal);
  // What follows the summary where the file system does not tell every
  // attribute is not progress.
  screen = screen.substr(0, screen.find(kUntoldNote));
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(screen.find("\r"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\r1 directory, "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" files/s"), std::string::npos) << screen;
  // Cleared: the last thing on the line is blanks, back at its start.
  ASSERT_GE(screen.size(), 2u);
  EXPECT_EQ(screen.back(), '\r');
  EXPECT_EQ(screen.find_first_not_of(' ', screen.rfind('\r', screen.size() - 2) + 1),
            screen.size() - 1)
      << screen;
  const Outcome redirected = RunTool(host.Preview(), {tree.root()});
  EXPECT_EQ(WithoutUntoldNote(redirected.err), "");
  EXPECT_EQ(redirected.out, shown.out);
}

// What a terminal shows of `bytes` written to it: each line as left once
// every carriage return has sent the cursor back to its start and what came
// after has overwritten it, blanks at its end dropped.
std::string Screen(const std::string& bytes) {
  std::string screen;
  std::string line;
  std::size_t cursor = 0;
  const auto endLine = [&] {
    line.erase(line.find_last_not_of(' ') + 1);
    screen += line + "\n";
    line.clear();
    cursor = 0;
  };
  for (const char c : bytes) {
    if (c == '\r') {
      cursor = 0;
    } else if (c == '\n') {
      endLine();
    } else {
      if (cursor < line.size()) {
        line[cursor] = c;
      } else {
        line += c;
      }
      ++cursor;
    }
  }
  if (!line.empty()) endLine();
  return screen;
}

// Runs the preview with standard output and standard error on one
// pseudo-terminal, and returns what it wrote there.
std::string PreviewOnTerminal(const Host& host, const std::string& root) {
  int terminal = -1;
  int side = -1;
  if (openpty(&terminal, &side, nullptr, nullptr, nullptr) != 0) return "(no pseudo-terminal)";
  // Read while it writes: a terminal holds little.
  std::string bytes;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t got;
    while ((got = read(terminal, buffer, sizeof buffer)) > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
  });
  RunTool(host.Preview(), {root}, side, {}, "", side);
  close(side);
  reader.join();
  close(terminal);
  return bytes;
}

// Where standard output is the terminal that shows the progress, each line
// of the report starts a line of its own, the progress cleared off it: the
// screen shows the report as redirected, line for line. And its counts are
// in words: "1 directory", not "1 directories".
TEST_F(EndToEndTest, PreviewProgressNeverRunsIntoTheReport) {
  if (host.windows) GTEST_SKIP() << "Linux only";
  CollidingTree(tree, 4, 3);
  const Outcome redirected = RunTool(host.Preview(), {tree.root()});
  ASSERT_NE(redirected.out.find("Would rename "), std::string::npos) << redirected.out;
  const std::string bytes = PreviewOnTerminal(host, tree.root());
  EXPECT_NE(bytes.find(" files/s"), std::string::npos) << bytes;  // the progress was drawn
  EXPECT_EQ(WithoutUntoldNote(Screen(bytes)), redirected.out) << bytes;

  TempTree single;
  single.File("a");
  const std::string one = PreviewOnTerminal(host, single.root());
  EXPECT_NE(one.find("\r1 directory, 1 file, 0 renames and 0 failures foreseen, "),
            std::string::npos)
      << one;
}

// Three camera cards merged into one folder: after the summary, on standard
// error, the preview names every pair of names that would differ only in
// letter case or only in Unicode normalisation, with their directories, and
// every group of files of one directory whose shared stem would part; its
// standard output stays the run's. Names that are not UTF-8 are compared as
// bytes. A tree with none of these gets no warning.
TEST_F(EndToEndTest, PreviewWarnsWhatMergingIntoOneFolderMeets) {
  if (host.windows) GTEST_SKIP() << "Linux only";
  const std::string nfc = "Caf\xc3\xa9.jpg";
  const std::string nfd = "Cafe\xcc\x81.jpg";
  for (const std::string card : {"card1", "card2", "card3"}) {
    tree.Dir(card);
    tree.Dir(card + "/DCIM");
  }
  for (const char* name :
       {"IMG_0001.JPG", "IMG_0001.xmp", "IMG_0002.JPG", ".DS_Store", "Thumbs.db", "IMG_0003.JPG"}) {
    tree.File(std::string("card1/DCIM/") + name);
  }
  for (const char* name : {"IMG_0001.JPG", "IMG_0001.xmp", "IMG_0001.THM", ".DS_Store"}) {
    tree.File(std::string("card2/DCIM/") + name);
  }
  // The photo and its sidecar of card3 get the same counter: they stay paired.
  for (const char* name : {"IMG_0001.JPG", "IMG_0001.xmp", "IMG_0001_n0.JPG", "img_0002.jpg",
                           "Thumbs.db", "IMG_0003.JPG", "IMG_0003.JPG.xmp"}) {
    tree.File(std::string("card3/DCIM/") + name);
  }
  // Where the file system holds them (fusefat holds ASCII alone): the two
  // spellings of one name; and Latin-1, not UTF-8, whose two names differ
  // as bytes and are no pair.
  const auto made = [&](const std::vector<std::string>& names) {
    try {
      for (const std::string& name : names) tree.File(name);
      return true;
    } catch (const std::exception&) {
      std::printf("this file system (%s) holds no name %s: left out\n", tree.root().c_str(),
                  names.front().c_str());
      return false;
    }
  };
  const bool unicode = made({"card1/DCIM/" + nfc, "card2/DCIM/" + nfd});
  const bool latin1 = made({"card1/DCIM/caf\xe9.txt", "card3/DCIM/CAF\xc9.txt"});
  const std::string before = testing::Snapshot(tree);
  const Outcome preview = RunTool(host.Preview(), {tree.root()});
  EXPECT_EQ(testing::Snapshot(tree), before);
  const std::string dcim1 = tree.Path("card1/DCIM/");
  const std::string dcim2 = tree.Path("card2/DCIM/");
  const std::string dcim3 = tree.Path("card3/DCIM/");
  std::string pairs = unicode ? "Warning: 2 files" : "Warning: 1 file";
  pairs +=
      " would have a name that differs from another file's only\n"
      "in letter case, or only in Unicode normalisation (the same letters encoded two\n"
      "ways). FAT, exFAT, NTFS, macOS and most SMB shares take names that differ in\n"
      "letter case for one name, and macOS also those that differ in normalisation:\n"
      "merged into one folder there, only one file of each pair can stay.\n";
  if (unicode) pairs += "  " + dcim1 + nfc + "\n  " + dcim2 + nfd + "  (normalisation)\n";
  pairs += "  " + dcim1 + "IMG_0002.JPG\n  " + dcim3 + "img_0002.jpg  (letter case)\n";
  EXPECT_EQ(WithoutUntoldNote(preview.err),
            pairs +
                "\n"
                "Warning: 1 group of files of one directory that share a name before the\n"
                "dot would part: each file gets its own counter, so a photo and its sidecar\n"
                "files (.xmp, .THM) would no longer share a name, and a photo manager could\n"
                "pair the sidecars of one with another's photo.\n"
                "  " +
                dcim2 + "IMG_0001.JPG -> IMG_0001_n0.JPG\n  " + dcim2 +
                "IMG_0001.THM -> IMG_0001.THM\n  " + dcim2 + "IMG_0001.xmp -> IMG_0001_n0.xmp\n");
  const Outcome run = RunTool(host, {tree.root()});
  EXPECT_EQ(AsRunWouldPrint(preview.out), run.out);
  EXPECT_EQ(preview.status, 0);
  EXPECT_EQ(run.err, "");
  std::printf("camera cards%s%s: warned as foreseen\n", unicode ? ", Unicode pair" : "",
              latin1 ? ", Latin-1 names" : "");

  // None: unique names, collisions whose stems stay together, dotfiles.
  TempTree quiet;
  CollidingTree(quiet, 3, 2);
  quiet.File("d0/.DS_Store");
  quiet.File("d1/.DS_Store");
  quiet.File("d2/photo.JPG");
  quiet.File("d2/photo.xmp");
  quiet.File("photo.JPG");
  quiet.File("photo.xmp");
  const Outcome none = RunTool(host.Preview(), {quiet.root()});
  EXPECT_NE(none.out.find("Would rename " + quiet.Path("d2/photo.xmp")), std::string::npos)
      << none.out;
  EXPECT_EQ(WithoutUntoldNote(none.err), "");
}

// On random trees, among them trees whose run fails: the preview leaves the
// tree exactly as it was (names, types, contents, modification times), and
// tells line for line what the run then does, with the same exit status.
TEST_F(EndToEndTest, PreviewTellsWhatTheRunDoesAndTouchesNothing) {
  if (host.windows) GTEST_SKIP() << "Linux only";
  std::mt19937 random(4242);
  int lines = 0;
  int failedRuns = 0;
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    TempTree randomTree;
    if (round == 0) {
      testing::MakeCascadeExample(randomTree);
    } else {
      testing::MakeRandomTree(randomTree, random);
    }
    if (round % 4 == 1) {
      // A run that fails: the first candidates of ~/a.txt are directories.
      if (access(randomTree.Path("a.txt").c_str(), F_OK) != 0) randomTree.File("a.txt");
      randomTree.Dir("~");
      randomTree.File("~/a.txt");
      for (int k = 0; k < 10; ++k) randomTree.Dir("~/a_n" + std::to_string(k) + ".txt");
    }
    const std::string before = testing::Snapshot(randomTree);
    const Outcome preview = RunTool(host.Preview(), {randomTree.root()});
    ASSERT_EQ(testing::Snapshot(randomTree), before) << "round " << round;
    const Outcome run = RunTool(host, {randomTree.root()});
    ASSERT_EQ(AsRunWouldPrint(preview.out), run.out) << "round " << round << "\n" << preview.out;
    ASSERT_EQ(preview.status, run.status) << "round " << round;
    ASSERT_EQ(run.err, "") << "round " << round;
    // Standard error holds nothing but the warnings of what merging would meet.
    ASSERT_TRUE(WithoutUntoldNote(preview.err).empty() ||
                preview.err.compare(0, 9, "Warning: ") == 0)
        << "round " << round << "\n"
        << preview.err;
    lines += static_cast<int>(std::count(run.out.begin(), run.out.end(), '\n'));
    if (run.status != 0) ++failedRuns;
  }
  std::printf("preview and run agreed on %d trees, %d lines, %d failed runs among them\n", kRounds,
              lines, failedRuns);
  EXPECT_GT(failedRuns, 0);
}

// Whether the file system below `directory` refuses RENAME_NOREPLACE, so
// that the tool renames through its fallback there.
bool RefusesNoReplace(const std::string& directory) {
  const std::string probe = directory + "/.probe";
  testing::WriteFile(probe, "");
  const bool refused =
      renameat2(AT_FDCWD, probe.c_str(), AT_FDCWD, (probe + "2").c_str(), RENAME_NOREPLACE) != 0 &&
      errno == EINVAL;
  unlink(probe.c_str());
  unlink((probe + "2").c_str());
  return refused;
}

// Removes, in a tree where a rename through a link was cut short, the new
// name that the file gained beside its old one (from `before`, where it
// stood), as a user told of it would; returns how many there were. Every
// file's content is its own, so two places with one content are one file
// (some file systems, sshfs among them, show no link count).
// Renames a run may make ahead of its report, at most, where renames are slow.
constexpr int kRenamesAhead = 32;

int RemoveSecondNames(const TempTree& tree, const testing::Placement& before) {
  std::map<std::string, std::vector<testing::Place>> places;
  for (const auto& [place, content] : tree.FilesByPlace()) {
    if (!content.empty()) places[content].push_back(place);
  }
  int removed = 0;
  for (const auto& [content, named] : places) {
    const auto was = before.find(content);
    if (named.size() < 2 || was == before.end()) continue;
    for (const testing::Place& place : named) {
      if (place == was->second) continue;
      unlink(
          tree.Path(place.first.empty() ? place.second : place.first + "/" + place.second).c_str());
      ++removed;
    }
  }
  return removed;
}

// Killed at random moments of a rename-heavy run, the tool leaves every file
// once, under its old or its new name, and every line it printed true; a
// second run finishes the job. Where renames go through the fallback, a kill
// between its two steps may also leave an empty file at the new name, or,
// where it renames through a link, the file under both names; and where
// renames are slow enough to be made ahead of the report (a FUSE mount), up
// to kRenamesAhead of them may stand made without their line, each of those
// with its placeholder or second name.
TEST_F(EndToEndTest, KilledRunsLoseNothing) {
  if (host.windows) GTEST_SKIP() << "Linux only";
  std::mt19937 random(77);
  int killedMidway = 0;
  int placeholdersLeft = 0;
  int secondNamesLeft = 0;
  const bool fallback = RefusesNoReplace(tree.root());
  for (int round = 0; round < 12; ++round) {
    TempTree killed;
    CollidingTree(killed, 30, 40);
    const auto before = testing::ByContent(killed.FilesByPlace());
    char outName[] = "/tmp/unclash-killed-XXXXXX";
    const int out = mkstemp(outName);
    unlink(outName);
    std::string root = killed.root();
    std::vector<char*> argv = {host.command[0].data(), root.data(), nullptr};
    const pid_t child = fork();
    if (child == 0) {
      dup2(out, 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const std::string printed = Slurp(out);
    close(out);
    testing::RunReport report = testing::ParseSummary(printed);
    report.complete = WIFEXITED(status);
    report.unreported = fallback ? kRenamesAhead : 1;
    if (!report.complete) ++killedMidway;
    if (fallback && !report.complete) {
      const int second = RemoveSecondNames(killed, before);
      ASSERT_LE(second, report.unreported) << "round " << round;
      secondNamesLeft += second;
      // The empty placeholders, removed as a user told of them would.
      for (const auto& [place, content] : killed.FilesByPlace()) {
        if (!content.empty()) continue;
        const std::string name =
            place.first.empty() ? place.second : place.first + "/" + place.second;
        ASSERT_EQ(unlink(killed.Path(name).c_str()), 0);
        ++placeholdersLeft;
      }
    }
    const auto after = testing::ByContent(killed.FilesByPlace());
    ASSERT_EQ(testing::CheckRun(before, after, printed, report), "") << "round " << round;
    const Outcome second = RunOn(killed.root());
    EXPECT_EQ(second.status, 0) << "round " << round;
    ASSERT_EQ(testing::CheckRun(after, testing::ByContent(killed.FilesByPlace()), second.out,
                                testing::ParseSummary(second.out)),
              "")
        << "round " << round;
  }
  std::printf("killed %d of 12 runs before they finished%s\n", killedMidway,
              fallback ? (", through the rename fallback, leaving " +
                          std::to_string(placeholdersLeft) + " empty placeholders and " +
                          std::to_string(secondNamesLeft) + " files under two names")
                             .c_str()
                       : "");
  EXPECT_GT(killedMidway, 0);
}

// Another thread creates the very names the tool is about to give, as fast
// as it can, all through the run: whoever wins, nothing is replaced, and
// what the tool says of the rival's files (it may meet and rename them too)
// is as true as what it says of its own.
TEST_F(EndToEndTest, RaceForTheNewNamesReplacesNothing) {
  if (host.windows) GTEST_SKIP() << "Linux only";
  int lost = 0;
  for (int round = 0; round < 3; ++round) {
    TempTree raced;
    CollidingTree(raced, 20, 30);
    auto before = testing::ByContent(raced.FilesByPlace());
    std::atomic<bool> running{true};
    std::vector<testing::Place> created;
    std::thread rival([&] {
      // In directory dK, the tool gives f.txt the variant numbered K-1.
      for (int sweep = 0; running; ++sweep) {
        for (int d = 1 + sweep % 2; d < 20 && running; d += 2) {
          for (int f = 0; f < 30; ++f) {
            const testing::Place place{"d" + std::to_string(d), "f" + std::to_string(f) + "_n" +
                                                                    std::to_string(d - 1) + ".txt"};
            const std::string path = raced.Path(place.first + "/" + place.second);
            const int made = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            if (made < 0) continue;
            const std::string content = "theirs " + path;
            if (write(made, content.data(), content.size()) ==
                static_cast<ssize_t>(content.size())) {
              created.push_back(place);
            }
            close(made);
          }
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 2));
    const Outcome outcome = RunOn(raced.root());
    running = false;
    rival.join();
    // The rival's files count as if they had been there from the start.
    for (const auto& place : created) {
      before["theirs " + raced.Path(place.first + "/" + place.second)] = place;
    }
    testing::RunReport report = testing::ParseSummary(outcome.out);
    EXPECT_EQ(outcome.status, report.succeeded ? 0 : 1);
    if (outcome.out.find("*** Failed to rename") != std::string::npos) ++lost;
    // Files created after their directory was listed were never reached:
    // the totals and the uniqueness of names are not for this run to keep.
    report.succeeded = false;
    EXPECT_EQ(
        testing::CheckRun(before, testing::ByContent(raced.FilesByPlace()), outcome.out, report),
        "")
        << "round " << round;
  }
  std::printf("the rival took a name first in %d of 3 runs\n", lost);
}

}  // namespace
}  // namespace unclash
