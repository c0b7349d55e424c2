#include "renamer/merge_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/unicode.h"

namespace unclash {
namespace {

// A file as the walk settles it: its directory, its name before the run and
// after it.
struct Settled {
  std::string directory;
  std::string oldName;
  std::string finalName;
};

// Feeds `files` to a check as a walk would, the registry claiming each
// final name in turn.
void Walk(MergeCheck& check, const std::vector<Settled>& files) {
  NameRegistry registry;
  std::string directory;
  for (std::size_t k = 0; k < files.size(); ++k) {
    const Settled& file = files[k];
    if (k == 0 || file.directory != directory) {
      directory = file.directory;
      check.Entered(directory);
    }
    ASSERT_TRUE(registry.Claim(file.finalName)) << file.finalName;
    check.Settled(file.oldName, file.finalName);
  }
  check.Finish(registry);
}

// A file that keeps its name.
Settled Kept(const std::string& directory, const std::string& name) {
  return {directory, name, name};
}

// Which names after the run one folder of FAT, exFAT, NTFS or macOS takes
// for one name: letter case folded by the Unicode library, not only that
// of ASCII; normalisation; and bytes that are not UTF-8 as they are.
TEST(MergeCheckTest, PairsNamesThatDifferOnlyInCaseOrNormalisation) {
  const auto keys = NewUnicodeKeys();
  ASSERT_NE(keys, nullptr);
  struct Case {
    const char* what;
    std::string first;
    std::string second;
    bool pair;
    bool letterCase;
  };
  const Case cases[] = {
      {"ASCII letter case", "IMG_0002.JPG", "img_0002.jpg", true, true},
      {"precomposed and decomposed", "Caf\xc3\xa9.jpg", "Cafe\xcc\x81.jpg", true, false},
      {"both at once", "caf\xc3\xa9.jpg", "CAFE\xcc\x81.jpg", true, true},
      {"a Greek capital and its small letter", "\xce\xa3.txt", "\xcf\x83.txt", true, true},
      // The Kelvin sign folds to an ASCII k: the fast path for ASCII and
      // the library must give one key.
      {"the Kelvin sign and k", "\xe2\x84\xaa.txt", "k.txt", true, true},
      {"sharp s and SS, folded in full",
       "stra\xc3\x9f"
       "e",
       "STRASSE", true, true},
      {"ASCII capitals of every word of a long name", "ABCDEFGHIJKLMNOPQRSTUVWXYZ.JPG",
       "abcdefghijklmnopqrstuvwxyz.jpg", true, true},
      // The bytes beside the capitals, 0x20 from others: no letters.
      {"@ and `", "x@.txt", "x`.txt", false, false},
      {"[ and {", "x[.txt", "x{.txt", false, false},
      {"not UTF-8: bytes", "caf\xe9.txt", "CAF\xc9.txt", false, false},
      {"not UTF-8, ASCII part in another case",
       "\xff"
       "A",
       "\xff"
       "a",
       false, false},
      {"different letters", "a.txt", "b.txt", false, false},
      {"a letter and its accented one", "e.txt", "\xc3\xa9.txt", false, false},
  };
  for (const Case& c : cases) {
    MergeCheck check(keys.get(), HashKey{1, 2});
    Walk(check, {Kept("/t/a", "other"), Kept("/t/a", c.first), Kept("/t/b", "x.txt"),
                 Kept("/t/b/c", c.second)});
    ASSERT_EQ(check.pairs(), c.pair ? 1u : 0u) << c.what;
    ASSERT_EQ(check.shownPairs().size(), check.pairs()) << c.what;
    if (!c.pair) continue;
    const MergeCheck::NamePair& pair = check.shownPairs()[0];
    EXPECT_EQ(pair.firstDirectory, "/t/a") << c.what;
    EXPECT_EQ(pair.firstName, c.first) << c.what;
    EXPECT_EQ(pair.secondDirectory, "/t/b/c") << c.what;
    EXPECT_EQ(pair.secondName, c.second) << c.what;
    EXPECT_EQ(pair.letterCase, c.letterCase) << c.what;
  }
}

// On a large tree: each pair counted once per name beyond the first of its
// key, whatever the table grew through meanwhile; the first few shown, each
// with its directories; no pair among names that merely look alike.
TEST(MergeCheckTest, CountsEveryPairOfALargeTreeAndShowsTheFirst) {
  const auto keys = NewUnicodeKeys();
  MergeCheck check(keys.get(), HashKey{3, 4});
  std::vector<Settled> files;
  for (int d = 0; d < 400; ++d) {
    const std::string directory = "/t/d" + std::to_string(d);
    for (int f = 0; f < 500; ++f) {
      files.push_back(Kept(directory, "f" + std::to_string(d) + "_" + std::to_string(f) + ".jpg"));
    }
  }
  // Three spellings of one name late in the walk, and seven more pairs.
  files.push_back(Kept("/t/e", "Photo.JPG"));
  files.push_back(Kept("/t/e/f", "PHOTO.jpg"));
  files.push_back(Kept("/t/e/g", "photo.jpg"));
  for (int k = 0; k < 7; ++k) files.push_back(Kept("/t/h", "F0_" + std::to_string(k) + ".JPG"));
  Walk(check, files);
  EXPECT_EQ(check.pairs(), 9u);
  ASSERT_EQ(check.shownPairs().size(), MergeCheck::kShown);
  const MergeCheck::NamePair& first = check.shownPairs()[0];
  EXPECT_EQ(first.firstDirectory + "/" + first.firstName, "/t/e/Photo.JPG");
  EXPECT_EQ(first.secondDirectory + "/" + first.secondName, "/t/e/f/PHOTO.jpg");
  const MergeCheck::NamePair& second = check.shownPairs()[1];
  EXPECT_EQ(second.firstDirectory + "/" + second.firstName, "/t/e/Photo.JPG");
  EXPECT_EQ(second.secondDirectory + "/" + second.secondName, "/t/e/g/photo.jpg");
  const MergeCheck::NamePair& third = check.shownPairs()[2];
  EXPECT_EQ(third.firstDirectory + "/" + third.firstName, "/t/d0/f0_0.jpg");
  EXPECT_EQ(third.secondDirectory + "/" + third.secondName, "/t/h/F0_0.JPG");
}

// Files of one directory that share a stem before the run part when their
// stems differ after it; a stem whose files all take one counter, or none,
// stays; files of different directories, dotfiles and names without a dot
// share no stem.
TEST(MergeCheckTest, FindsTheStemsThatPart) {
  MergeCheck check(nullptr, HashKey{});
  Walk(check, {
                  Kept("/c1", "IMG_1.JPG"),
                  Kept("/c1", "IMG_1.xmp"),
                  {"/c2", ".DS_Store", "_n0.DS_Store"},
                  {"/c2", "IMG_1.JPG", "IMG_1_n0.JPG"},
                  Kept("/c2", "IMG_1.THM"),
                  {"/c2", "IMG_1.xmp", "IMG_1_n0.xmp"},
                  Kept("/c2", "IMG_1.a.b"),  // stem IMG_1.a, between the others
                  {"/c2", "Makefile", "Makefile_n0"},
                  {"/c3", "IMG_1.JPG", "IMG_1_n1.JPG"},
                  {"/c3", "IMG_1.xmp", "IMG_1_n1.xmp"},
                  {"/c3", "IMG_2.JPG", "IMG_2_n0.JPG"},
                  Kept("/c3/d", "IMG_2.xmp"),
                  Kept("/c4", "x."),
                  {"/c4", "x.txt", "x_n0.txt"},
              });
  EXPECT_EQ(check.partedStems(), 2u);
  ASSERT_EQ(check.shownStems().size(), 2u);
  EXPECT_EQ(check.shownStems()[0].directory, "/c2");
  const std::vector<std::pair<std::string, std::string>> c2 = {
      {"IMG_1.JPG", "IMG_1_n0.JPG"}, {"IMG_1.THM", "IMG_1.THM"}, {"IMG_1.xmp", "IMG_1_n0.xmp"}};
  EXPECT_EQ(check.shownStems()[0].files, c2);
  EXPECT_EQ(check.shownStems()[1].directory, "/c4");
  EXPECT_EQ(check.pairs(), 0u);
}

// A directory whose names fill several of the batches the check takes in
// turn: the files of a stem that parts are found, and shown by their
// names, however far apart they were told.
TEST(MergeCheckTest, FindsTheStemsThatPartInADirectoryOfManyBatches) {
  MergeCheck check(nullptr, HashKey{});
  std::vector<Settled> files = {Kept("/big", "IMG_1.JPG"), {"/big", "IMG_2.JPG", "IMG_2_n0.JPG"}};
  for (int k = 0; k < 20000; ++k) {
    files.push_back(Kept("/big", "a_rather_long_file_name_" + std::to_string(k) + ".txt"));
  }
  files.push_back({"/big", "IMG_1.xmp", "IMG_1_n0.xmp"});
  files.push_back(Kept("/big", "IMG_2.xmp"));
  files.push_back(Kept("/next", "IMG_1.THM"));
  Walk(check, files);
  EXPECT_EQ(check.partedStems(), 2u);
  ASSERT_EQ(check.shownStems().size(), 2u);
  const std::vector<std::pair<std::string, std::string>> first = {{"IMG_1.JPG", "IMG_1.JPG"},
                                                                  {"IMG_1.xmp", "IMG_1_n0.xmp"}};
  const std::vector<std::pair<std::string, std::string>> second = {{"IMG_2.JPG", "IMG_2_n0.JPG"},
                                                                   {"IMG_2.xmp", "IMG_2.xmp"}};
  EXPECT_EQ(check.shownStems()[0].directory, "/big");
  EXPECT_EQ(check.shownStems()[0].files, first);
  EXPECT_EQ(check.shownStems()[1].directory, "/big");
  EXPECT_EQ(check.shownStems()[1].files, second);
}

}  // namespace
}  // namespace unclash
