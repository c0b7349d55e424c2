#include "app/preview_platform.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/linux_platform.h"
#include "test_support.h"

namespace unclash {
namespace {

using Files = std::map<std::string, std::string>;

class NullSink : public EntrySink {
 public:
  void AddEntry(std::string_view, bool) override {}
};

// Predicted renames touch nothing, and what they predict counts for the
// renames predicted after them in the same directory, until the next
// listing.
TEST(PreviewPlatformTest, PredictsRenamesAndRemembersThemInTheirDirectory) {
  testing::TempTree tree;
  tree.File("a");
  tree.File("c");
  tree.Dir("sub");
  tree.Symlink("dangling", "nowhere");
  const Files before = tree.Files();
  LinuxPlatform native;
  PreviewPlatform preview(native);
  const std::string root = tree.root();
  EXPECT_TRUE(preview.RenameNoReplace(root, "a", "b"));
  EXPECT_FALSE(preview.RenameNoReplace(root, "c", "b")) << "taken by the prediction before";
  EXPECT_TRUE(preview.RenameNoReplace(root, "c", "a")) << "freed by the prediction before";
  for (const char* taken : {"sub", "dangling"}) {
    EXPECT_FALSE(preview.RenameNoReplace(root, "c", taken)) << taken;
  }
  EXPECT_FALSE(preview.RenameNoReplace(root, "c", std::string(300, 'x'))) << "too long";
  DirectoryId id;
  NullSink sink;
  ASSERT_TRUE(preview.ListDirectory(root, id, sink));
  EXPECT_TRUE(preview.RenameNoReplace(root, "c", "b")) << "forgotten after a listing";
  EXPECT_EQ(tree.Files(), before);
}

}  // namespace
}  // namespace unclash
