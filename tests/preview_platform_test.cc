#include "renamer/preview_platform.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/linux_platform.h"
#include "test_support.h"

namespace unclash {
namespace {

using Files = std::map<std::string, std::string>;

// Predicted renames touch nothing, and what they predict counts for the
// renames predicted after them in the same directory, for as long as it is
// held.
TEST(PreviewPlatformTest, PredictsRenamesAndRemembersThemInTheirDirectory) {
  testing::TempTree tree;
  tree.File("a");
  tree.File("c");
  tree.Dir("sub");
  tree.Symlink("dangling", "nowhere");
  const Files before = tree.Files();
  LinuxPlatform native;
  PreviewPlatform preview(native);
  std::unique_ptr<Directory> root;
  ASSERT_TRUE(preview.OpenDirectory(tree.root(), root).ok());
  EXPECT_TRUE(root->Rename("a", "b").ok());
  EXPECT_FALSE(root->Rename("c", "b").ok()) << "taken by the prediction before";
  EXPECT_TRUE(root->Rename("c", "a").ok()) << "freed by the prediction before";
  for (const char* taken : {"sub", "dangling"}) {
    EXPECT_FALSE(root->Rename("c", taken).ok()) << taken;
  }
  EXPECT_FALSE(root->Rename("c", std::string(300, 'x')).ok()) << "too long";
  std::unique_ptr<Directory> again;
  ASSERT_TRUE(preview.OpenDirectory(tree.root(), again).ok());
  EXPECT_TRUE(again->Rename("c", "b").ok()) << "another hold knows nothing of those";
  std::unique_ptr<Directory> sub;
  ASSERT_TRUE(root->OpenSubdirectory("sub", tree.Path("sub"), sub).ok());
  EXPECT_TRUE(sub->Rename("x", "y").ok());
  EXPECT_EQ(tree.Files(), before);
}

}  // namespace
}  // namespace unclash
