/*
 * Reads one directory into a DirectoryListing. The directory is opened through its parent's
 * handle, or through the platform for the root, then listed into a splitter that sends each name
 * to the file set or to a fresh subdirectory set. It is then identified, and both sets are sorted.
 * The subdirectory set is put into the listing only after every step has succeeded.
 */
#include "renamer/directory_listing.h"

#include <utility>

namespace unclash {

namespace {

// Sorts a listing into the files and the subdirectories of the directory.
class ListingSplitter : public EntrySink {
 public:
  ListingSplitter(SortedNames& files, SortedNames& directories)
      : files_(files), directories_(directories) {}

  void AddEntry(std::string_view name, bool isDirectory) override {
    // Counts every entry reported, "." and ".." included, before the split.
    ++count;
    if (!isDirectory) {
      files_.Add(name);
    } else if (name != "." && name != "..") {
      directories_.Add(name);
    }
  }

  std::size_t count = 0;

 private:
  SortedNames& files_;
  SortedNames& directories_;
};

}  // namespace

Status ReadListing(Platform& platform, Directory* parent, std::string_view name,
                   const std::string& path, DirectoryListing& listing) noexcept {
  try {
    std::unique_ptr<Directory> opened;
    Status status = parent != nullptr ? parent->OpenSubdirectory(name, path, opened)
                                      : platform.OpenDirectory(path, opened);
    if (!status.ok()) return status;
    listing.directory = std::move(opened);
    auto subdirectories = std::make_shared<SortedNames>();
    ListingSplitter splitter(listing.files, *subdirectories);
    status = listing.directory->List(splitter);
    if (!status.ok()) return status;
    // A name set that reports itself incomplete becomes an out-of-memory failure rather than a
    // partial listing.
    if (listing.files.Incomplete() || subdirectories->Incomplete()) {
      return Status::OutOfMemory(path);
    }
    status = listing.directory->Identify(listing.id);
    if (!status.ok()) return status;
    listing.entries = splitter.count;
    listing.files.Sort();
    subdirectories->Sort();
    listing.subdirectories = std::move(subdirectories);
    return Status();
  } catch (...) {
    return Status::OutOfMemory(path);
  }
}

}  // namespace unclash
