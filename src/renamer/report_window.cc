#include "renamer/report_window.h"

#include <algorithm>
#include <cstdint>

namespace unclash {

namespace {

// Bytes read ahead of what is asked for, and let go of at least at once.
constexpr std::size_t kPiece = std::size_t{1} << 18;
// What is let go of ends on a multiple of this, in memory: a whole number
// of the system's pages, so that none is kept half let go of.
constexpr std::uintptr_t kPageMost = std::uintptr_t{1} << 16;

}  // namespace

ReportWindow::ReportWindow(std::string& text, ReportFile* file)
    : text_(text), file_(file), to_(text.size()) {}

bool ReportWindow::Hold(std::size_t start, std::size_t end) {
  end = std::min(end, text_.size());
  start = std::min(start, end);
  if (file_ == nullptr || (start >= from_ && end <= to_)) return true;
  if (start < from_ || start > to_) {
    // Another place than where the piece held goes on: held from there.
    LetGo(to_);
    from_ = to_ = start;
  }
  const std::size_t upTo = std::min(text_.size(), std::max(end, to_ + kPiece));
  if (!file_->ReadAt(to_, &text_[to_], upTo - to_).ok()) return false;
  to_ = upTo;
  return true;
}

void ReportWindow::LetGo(std::size_t offset) {
  if (file_ == nullptr) return;
  offset = std::min(offset, to_);
  if (offset < to_ && offset < from_ + kPiece) return;
  if (offset < to_) {
    // Where the memory of the text starts a piece of kPageMost.
    const auto at = reinterpret_cast<std::uintptr_t>(text_.data());
    const std::uintptr_t aligned = (at + offset) / kPageMost * kPageMost;
    if (aligned <= at + from_) return;
    offset = static_cast<std::size_t>(aligned - at);
  }
  if (offset > from_) file_->LetGo(&text_[from_], offset - from_);
  from_ = std::max(from_, offset);
  if (from_ == to_) from_ = to_ = offset;
}

}  // namespace unclash
