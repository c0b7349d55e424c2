// A report's text held a piece at a time where the report's file can give
// its bytes again: a replay reads the text from start to end, holding the
// piece it is at and letting go of what it has passed, so that a long
// report takes little memory beside the walk.
#ifndef UNCLASH_RENAMER_REPORT_WINDOW_H_
#define UNCLASH_RENAMER_REPORT_WINDOW_H_

#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace unclash {

class ReportWindow {
 public:
  // `text` holds the bytes of `file` as read, all of them; without a file
  // (a report read from standard input, or not as printed), all of the
  // text stays held.
  ReportWindow(std::string& text, ReportFile* file);

  // Makes [start, end) of the text (as much of it as there is) hold the
  // file's bytes, reading them again where they were let go of. False
  // where the file no longer gives them.
  bool Hold(std::size_t start, std::size_t end);
  bool HoldAll() { return Hold(0, text_.size()); }

  // Lets go of the text before `offset`, a piece of a quarter megabyte or
  // more at a time.
  void LetGo(std::size_t offset);
  void LetGoAll() { LetGo(text_.size()); }

 private:
  std::string& text_;
  ReportFile* const file_;
  // The bytes held: [from_, to_).
  std::size_t from_ = 0;
  std::size_t to_ = 0;
};

}  // namespace unclash

#endif  // UNCLASH_RENAMER_REPORT_WINDOW_H_
