/*
 * Checks that BuildCandidate puts "_n" and the counter in lowercase hex before the last dot of a
 * name, or at its end when there is no dot.
 */
#include "renamer/candidate_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace unclash {
namespace {

TEST(BuildCandidateTest, InsertsMarkerAndHexCounterBeforeLastDot) {
  struct Case {
    const char* oldName;
    std::uint64_t counter;
    const char* expected;
  };
  // A leading dot counts as the last dot, so ".profile" gives "_n0.profile", and 16 gives "10" as
  // hex.
  const Case cases[] = {
      {"photo.jpg", 0, "photo_n0.jpg"},
      {"photo.jpg", 9, "photo_n9.jpg"},
      {"photo.jpg", 10, "photo_na.jpg"},
      {"photo.jpg", 15, "photo_nf.jpg"},
      {"photo.jpg", 16, "photo_n10.jpg"},
      {"photo.jpg", 0x7fffffff, "photo_n7fffffff.jpg"},
      {"Makefile", 0, "Makefile_n0"},
      {".profile", 0, "_n0.profile"},
      {"archive.tar.gz", 0, "archive.tar_n0.gz"},
      {"notes.", 0, "notes_n0."},
      {"...", 1, ".._n1."},
      {"", 0, "_n0"},
      {"\xff\x80.%s", 171, "\xff\x80_nab.%s"},
  };
  // The buffer starts non-empty and is reused across cases, so each result must replace its
  // contents rather than append to them.
  std::string candidate = "left over";
  for (const Case& c : cases) {
    BuildCandidate(c.oldName, c.counter, candidate);
    EXPECT_EQ(candidate, c.expected) << c.oldName << " " << c.counter;
  }
}

}  // namespace
}  // namespace unclash
