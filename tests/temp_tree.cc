// The parts of the test support that need a POSIX system: temporary trees
// on the real file system and what is made in them.
#include <dirent.h>
#include <fcntl.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "app/console_report.h"
#include "renamer/candidate_name.h"
#include "renamer/directory_walk.h"
#include "renamer/sorted_names.h"
#include "renamer/unique_name.h"
#include "test_support.h"

namespace unclash::testing {

namespace {

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Removes `name` in the directory `parent` with everything below it, by
// descriptor, so that trees deeper than any path can hold go too.
void RemoveAt(int parent, const char* name) {
  // Removing the entry as a non-directory first takes files and links in one call, and never
  // follows a link.
  if (unlinkat(parent, name, 0) == 0) return;
  // O_NOFOLLOW keeps a link from being entered, so only the entry itself is ever removed, never
  // what it points to.
  const int directory = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) {
    // Perhaps a directory its owner may not read: let the test's user in.
    if (fchmodat(parent, name, 0700, 0) != 0) return;
    const int retry = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (retry < 0) return;
    close(retry);
    // Starts over from the unlinkat, so the now-readable directory goes through the normal path
    // below.
    RemoveAt(parent, name);
    return;
  }
  // Removing entries needs write and search permission on the directory, and listing it needs read
  // permission.
  fchmod(directory, 0700);
  // fdopendir takes over the descriptor it is given, and closedir closes it. A duplicate is passed
  // so `directory` stays open for the unlinkat calls on its children.
  if (DIR* stream = fdopendir(dup(directory))) {
    // Names are gathered in full before anything is removed, so the listing is not read while it
    // changes.
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(stream)) {
      const std::string child = entry->d_name;
      if (child != "." && child != "..") names.push_back(child);
    }
    closedir(stream);
    for (const auto& child : names) RemoveAt(directory, child.c_str());
  }
  close(directory);
  // The directory is empty by now unless a child could not be removed, in which case this fails
  // silently too.
  unlinkat(parent, name, AT_REMOVEDIR);
}

// AT_FDCWD makes a relative path resolve from the working directory, while an absolute one is used
// as given.
void RemoveAll(const std::string& path) { RemoveAt(AT_FDCWD, path.c_str()); }

using Visit = std::function<void(const std::string& relative, const std::string& path,
                                 const struct stat& status)>;

// Calls `visit` for every entry below `root`/`relative`, in byte order,
// with its lstat(); enters directories, never links.
void VisitBelow(const std::string& root, const std::string& relative, const Visit& visit) {
  const std::string path = relative.empty() ? root : root + "/" + relative;
  DIR* stream = opendir(path.c_str());
  if (stream == nullptr) return;
  // std::set orders std::string by unsigned bytes, so entries are visited in the same order
  // whatever order readdir returns.
  std::set<std::string> names;
  while (struct dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(stream);
  for (const auto& name : names) {
    const std::string childRelative = relative.empty() ? name : relative + "/" + name;
    const std::string child = root + "/" + childRelative;
    struct stat status;
    // An entry that vanished or cannot be examined is skipped.
    if (lstat(child.c_str(), &status) != 0) continue;
    visit(childRelative, child, status);
    // The test is on lstat's result, so a link to a directory is reported but not entered.
    if (S_ISDIR(status.st_mode)) VisitBelow(root, childRelative, visit);
  }
}

std::string LinkTarget(const std::string& path) {
  char target[4096];
  // readlink writes no terminating NUL. The returned length sizes the string, and a failure (-1)
  // gives an empty target.
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  return std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
}

}  // namespace

TempTree::TempTree() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when set and non-empty. For example, with TMPDIR=/var/t, mkdtemp replaces
  // the six X's in place and creates /var/t/unclash-test-<6 characters>.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/unclash-test-XXXXXX";
  Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  root_ = pattern;
}

TempTree::~TempTree() { RemoveAll(root_); }

std::string TempTree::Path(const std::string& relative) const {
  return relative.empty() ? root_ : root_ + "/" + relative;
}

// The content is the relative path itself, so files made this way have distinct contents, as
// run_invariants needs in order to follow them.
void TempTree::File(const std::string& relative) { File(relative, relative); }

void TempTree::File(const std::string& relative, const std::string& content) {
  WriteFile(Path(relative), content);
}

void TempTree::Dir(const std::string& relative) {
  // Throws if the directory exists or its parent does not.
  Check(mkdir(Path(relative).c_str(), 0755) == 0, "mkdir " + relative);
}

void TempTree::Symlink(const std::string& relative, const std::string& target) {
  // The target is stored as given and never checked, so dangling links are allowed.
  Check(symlink(target.c_str(), Path(relative).c_str()) == 0, "symlink " + relative);
}

std::map<std::string, std::string> TempTree::Files() const {
  std::map<std::string, std::string> files;
  VisitBelow(root_, "",
             [&](const std::string& relative, const std::string& path, const struct stat& status) {
               // Directories are not files here. Links that resolve to a directory are left out
               // like directories, while dangling links and links to files are recorded by their
               // target, as "->" followed by the target.
               if (S_ISDIR(status.st_mode)) return;
               if (S_ISLNK(status.st_mode)) {
                 struct stat resolved;
                 if (stat(path.c_str(), &resolved) == 0 && S_ISDIR(resolved.st_mode)) return;
                 files[relative] = "->" + LinkTarget(path);
               } else if (S_ISREG(status.st_mode)) {
                 files[relative] = ReadFile(path);
               } else {
                 files[relative] = "<special>";
               }
             });
  return files;
}

std::map<std::pair<std::string, std::string>, std::string> TempTree::FilesByPlace() const {
  std::map<std::pair<std::string, std::string>, std::string> files;
  for (const auto& [relative, content] : Files()) {
    // The split is at the last slash: "P/S/q" becomes ("P/S", "q"), and "a" becomes ("", "a").
    const auto slash = relative.rfind('/');
    if (slash == std::string::npos) {
      files[{"", relative}] = content;
    } else {
      files[{relative.substr(0, slash), relative.substr(slash + 1)}] = content;
    }
  }
  return files;
}

void MakeRandomTree(TempTree& tree, std::mt19937& random) {
  // Names that collide, dotted names, names that are numbered variants of
  // others, and letter case.
  static const char* const kFileNames[] = {"a.txt",    "a",           "a_n0.txt", "a_n1.txt",
                                           "a_n0",     "x.",          ".x",       "_n0.x",
                                           "b.tar.gz", "b.tar_n0.gz", "A.TXT",    "a_n10.txt"};
  // Directory names, some of them a candidate a file will be offered.
  static const char* const kDirectoryNames[] = {"d", "a_n0.txt", "a_n0", "e", "a_n1.txt", "..."};
  std::vector<std::string> directories = {""};
  int made = 0;
  // Zero to five attempts, each under a directory already made, so directories can nest. A
  // repeated path is skipped, so fewer may be made.
  const int directoryCount = static_cast<int>(random() % 6);
  for (int i = 0; i < directoryCount; ++i) {
    const std::string& parent = directories[random() % directories.size()];
    const std::string relative =
        (parent.empty() ? "" : parent + "/") + kDirectoryNames[random() % 6];
    if (std::count(directories.begin(), directories.end(), relative) != 0) continue;
    tree.Dir(relative);
    directories.push_back(relative);
  }
  // Directory paths start out taken, so a file never lands on a directory's path, and a name drawn
  // twice in one directory is skipped.
  std::set<std::string> taken(directories.begin(), directories.end());
  for (const auto& directory : directories) {
    const std::string prefix = directory.empty() ? "" : directory + "/";
    const int files = static_cast<int>(random() % 6);
    for (int i = 0; i < files; ++i) {
      const std::string path = prefix + kFileNames[random() % 12];
      if (!taken.insert(path).second) continue;
      // Of the eight outcomes, one makes a dangling link, one makes a link to the root, and six
      // make a regular file. `made` keeps contents and link targets distinct. Draws come in a
      // fixed order, so equal generator states give equal trees.
      switch (random() % 8) {
        case 0:  // a dangling link, unique by its target
          tree.Symlink(path, "nowhere-" + std::to_string(made++));
          break;
        case 1:  // a link back to the root: never walked twice
          tree.Symlink(path, tree.root());
          break;
        default:
          tree.File(path, "content-" + std::to_string(made++));
      }
    }
  }
}

std::string Snapshot(const TempTree& tree) {
  std::string out;
  VisitBelow(tree.root(), "",
             [&](const std::string& relative, const std::string& path, const struct stat& status) {
               // Mode and modification time, to the nanosecond, are included for every entry,
               // directories too, so comparing two snapshots also shows a directory whose entries
               // were renamed.
               out += relative + " " + std::to_string(status.st_mode) + " " +
                      std::to_string(status.st_mtim.tv_sec) + "." +
                      std::to_string(status.st_mtim.tv_nsec);
               if (S_ISLNK(status.st_mode)) {
                 out += " ->" + LinkTarget(path);
               } else if (S_ISREG(status.st_mode)) {
                 out += " " + ReadFile(path);
               }
               out += "\n";
             });
  return out;
}

void MakeCollisionExample(TempTree& tree, const std::string& secondInSub2) {
  tree.File("a.txt");
  tree.File("b");
  tree.Dir("sub1");
  tree.File("sub1/a.txt");
  tree.File("sub1/a_n0.txt");
  tree.Dir("sub2");
  tree.File("sub2/a.txt");
  tree.File("sub2/" + secondInSub2);
}

std::map<std::string, std::string> CollisionExampleAfter(const std::string& secondInSub2) {
  return {{"a.txt", "a.txt"},
          {"b", "b"},
          {"sub1/a_n0.txt", "sub1/a_n0.txt"},
          {"sub1/a_n1.txt", "sub1/a.txt"},
          {"sub2/" + secondInSub2, "sub2/" + secondInSub2},
          {"sub2/a_n2.txt", "sub2/a.txt"}};
}

void MakeCascadeExample(TempTree& tree) {
  tree.File("k");
  tree.Dir("P");
  tree.File("P/k");
  tree.File("P/m");
  // A directory in P named k_n0, next to the file P/k.
  tree.Dir("P/k_n0");
  tree.Dir("P/S");
  tree.File("P/S/q");
  tree.Dir("Q");
  tree.File("Q/q");
}

bool SetAttribute(const std::string& path, unsigned flag, bool on) {
#if defined(__linux__)
  // O_NOFOLLOW makes a link fail here instead of reaching its target. O_NONBLOCK keeps the open
  // from waiting on special files.
  const int opened = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return false;
  int flags = 0;
  bool done = ioctl(opened, FS_IOC_GETFLAGS, &flags) == 0;
  // Read, change one bit, write back: the inode's other flags are kept. The write is tried only if
  // the read worked, and either failure returns false.
  flags = on ? (flags | static_cast<int>(flag)) : (flags & ~static_cast<int>(flag));
  done = done && ioctl(opened, FS_IOC_SETFLAGS, &flags) == 0;
  close(opened);
  return done;
#else
  (void)path;
  (void)flag;
  (void)on;
  return false;
#endif
}

}  // namespace unclash::testing
