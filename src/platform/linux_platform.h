// The Linux host: directory listing with getdents64, renames with
// renameat2(RENAME_NOREPLACE) relative to the directory that was listed,
// and, on file systems that refuse the flag, a fallback that cannot replace
// anything either.
#ifndef UNCLASH_PLATFORM_LINUX_PLATFORM_H_
#define UNCLASH_PLATFORM_LINUX_PLATFORM_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace unclash {

class LinuxPlatform : public Platform {
 public:
  // Keeps the descriptor the listing was read through, after the listing is
  // closed, for the renames and look-ups in that directory that follow.
  bool ListDirectory(const std::string& directory, DirectoryId& id, EntrySink& sink) override;
  // Any number of listings may be read at once, each through its own
  // descriptor, which `kept` holds until the walk enters the directory.
  bool ListsAhead() const override { return true; }
  bool ListAhead(const std::string& directory, DirectoryId& id, EntrySink& sink,
                 std::unique_ptr<ListedDirectory>& kept) override;
  void EnterListing(const std::string& directory, std::unique_ptr<ListedDirectory> kept) override;

  // Renames relative to the descriptor kept by the last listing when
  // `directory` is the directory listed last, so that the renames land in
  // the very directory that was listed even if another one has been put at
  // its path since. A rename in any other directory opens it by path (and
  // keeps that descriptor for the renames that follow there).
  //
  // A new name longer than the directory's file system allows is refused
  // before anything is called. Where the file system refuses
  // RENAME_NOREPLACE (EINVAL, ENOSYS: FAT, exFAT, many FUSE file systems),
  // the new name is first claimed by creating an empty placeholder with
  // O_CREAT|O_EXCL, which fails on any existing entry (a dangling link
  // included), and the old name is then renamed over that placeholder,
  // checked to be still the one this call created (only an entry put there
  // in the instant between that check and the rename would be replaced:
  // the one race left where the flag is refused). What a failed rename may
  // leave behind: nothing, except that a process killed between the two
  // steps, or a placeholder that could not be removed after a refused
  // rename, leaves an empty file under the new name; the old file is never
  // touched by a failure.
  bool RenameNoReplace(const std::string& directory, std::string_view oldName,
                       std::string_view newName) override;
  // Both ask through the same handle as the renames, with the same limit on
  // the length of names.
  EntryLookup LookUpEntry(const std::string& directory, std::string_view name) override;
  bool MayRenameIn(const std::string& directory) override;
  bool Write(std::string_view text) override;

  LinuxPlatform() = default;
  ~LinuxPlatform() override;
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

 protected:
  // The system calls below, one each, so that a test can make one of them
  // fail the way a given file system would and forward the rest. Each
  // returns what the call returns and leaves errno as the call set it.
  virtual long GetDents64(int directory, char* buffer, std::size_t size);
  virtual int RenameAt2NoReplace(int directory, const char* oldName, const char* newName);
  // openat(O_CREAT | O_EXCL | O_NOFOLLOW): a new descriptor, or -1.
  virtual int CreateExclusive(int directory, const char* name);
  // A plain renameat, which replaces what stands at `newName`.
  virtual int RenameAt(int directory, const char* oldName, const char* newName);
  virtual int Unlink(int directory, const char* name);
  // The longest name the directory's file system takes, in bytes; -1 when
  // it does not tell.
  virtual long NameLimit(int directory);

 private:
  // Makes `descriptor` (now owned) the handle for `directory`.
  void KeepDirectoryHandle(int descriptor, const std::string& directory);
  // The handle renames and look-ups in `directory` go through: the one the
  // last listing kept when it listed `directory`, else opened by path. -1
  // when it cannot be opened.
  int DirectoryHandle(const std::string& directory);
  void CloseDirectoryHandle();
  // Whether `name` is no longer than the names of the handle's file system.
  bool NameFits(std::string_view name);
  bool RenameThroughPlaceholder(int handle, const char* from, const char* to);

  int handle_ = -1;
  std::string handlePath_;
  long nameLimit_ = 0;  // of handle_'s file system; 0 until asked
};

}  // namespace unclash

#endif  // UNCLASH_PLATFORM_LINUX_PLATFORM_H_
