// The one layer through which a new file comes into being beside its target:
// a private temporary name, created exclusively in an opened folder, written,
// flushed and published by a rename, or discarded. The temporary name is
// removed only while it still names the file this layer made, so an object
// someone else put there is never deleted. Every temporary file is held by a
// shared flock(2) for as long as its writer has it open, so a sweep can tell
// a live write's file (held) from one a killed writer left (free).
#pragma once

#include "common/os/files.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace brackmoor::common::os {

/// Which file an entry is: its device and inode.
struct ObjectKey {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const ObjectKey&, const ObjectKey&) = default;
};

/// The key of what `st` describes.
inline ObjectKey object_key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

/// True for one plain name inside a folder: not empty, no "/", not "." or "..".
bool is_single_name(std::string_view name);

/// Removes `name` from the folder `dir_fd` only while fstatat (not following
/// a link) gives `key`: whatever else has taken the name since is left alone.
/// True when it removed the name.
bool remove_if_key(int dir_fd, const std::string& name, const ObjectKey& key) noexcept;

/// Takes a shared flock on the open file `fd`, the mark of a live writer.
/// False where the file system has no such locks; the file is then never
/// taken by remove_unheld_files either, which needs the exclusive lock.
bool hold_for_writing(int fd) noexcept;

/// True for the names this system's writers give their temporary files, and
/// only those: "{uuid}.tmp", "{name}.{uuid}.tmp" (the name may be empty),
/// ".brackmoor-private-{uuid}.tmp" and "model-directory-{uuid}.tmp", the
/// UUID a lower-case version 4 one, or "{name}.{process}-{nanoseconds}.tmp"
/// with the 19 digits of nanoseconds since the epoch.
bool is_temporary_file_name(std::string_view name);

/// A test of one name in a folder: which files a sweep may take, which
/// folders it passes over.
using NameTest = std::function<bool(std::string_view name)>;

/// Removes from the folder `dir_fd` every regular file whose name `ours`
/// accepts and that no live writer holds: it is opened (never through a
/// link), locked exclusively without waiting, and removed while locked and
/// only while its name still leads to it. A file held by a writer, in this
/// process or another, is left alone; so is anything that is not a regular
/// file. The number of files removed.
std::size_t remove_unheld_files(int dir_fd, const NameTest& ours) noexcept;

/// remove_unheld_files in the folder `root` and in every real folder below
/// it down to `depth` levels (links are never followed), except the folders
/// whose name `passed_over` accepts (at any level) and what lies below them:
/// the folders of other programs, and those whose owners sweep them. A
/// folder that cannot be opened or listed is passed over too.
std::size_t remove_unheld_files_below(const fs::path& root, const NameTest& ours, int depth,
                                      const NameTest& passed_over = {}) noexcept;

/// Whether publishing may rename over a name that is already taken.
enum class PublishMode {
  NoReplace,  ///< renameat2 with RENAME_NOREPLACE: a taken name gives EEXIST
  Replace,    ///< rename over an existing target
};

/// How an owned file is created and what may happen between its steps.
struct OwnedFileOptions {
  /// Exact mode of the new file, whatever the umask.
  mode_t mode = 0600;
  /// Names the temporary file of one attempt; called once per attempt. Each
  /// name must be one plain name (no "/", not "." or "..").
  std::function<std::string()> temp_name;
  /// Attempts at a temporary name; a taken name moves to the next one, and
  /// EEXIST is returned after the last.
  int attempts = 1;
  /// Called by publish once the file is written (and flushed, when it
  /// flushes), before the temporary name is checked and renamed, with the
  /// folder and the target's name: an error it answers stops the publish at
  /// the Publish step and the file is discarded.
  std::function<std::error_code(int dir_fd, const std::string& name)> before_publish;
  /// Called by discard before it looks the temporary name up to remove it,
  /// with the folder and the temporary name. Lets a test put another object
  /// under that name in the meantime and see that it stays.
  std::function<void(int dir_fd, const std::string& temp_name)> before_discard;
};

/// A new file under a private temporary name in an opened folder, until it
/// is published under its real name or discarded. Move-only; destroying one
/// that was not published discards it.
///
/// Every failure of write, and of publish before its rename, discards the
/// file. A writer killed before it publishes leaves its temporary name
/// behind, no longer held, so folders that hold such names are cleared by
/// their owners with remove_unheld_files when they are opened.
class OwnedFile {
 public:
  /// Creates the file in the folder `dir_fd` (which is duplicated and kept;
  /// the caller's descriptor stays the caller's) new under each name
  /// `options.temp_name` gives, never over an entry there and never through
  /// a link (as O_CREAT|O_EXCL|O_NOFOLLOW), close-on-exec, given exactly
  /// `options.mode`, its key read by fstat at once. EINVAL without a name
  /// source, for a name that is not one plain name, or for no attempts.
  /// The file is held (hold_for_writing) until the object is destroyed:
  /// from before it has its name (O_TMPFILE, then a link) where the file
  /// system allows, else from just after, a name a sweep took in between
  /// being made again.
  static std::expected<OwnedFile, std::error_code> create(int dir_fd, const OwnedFileOptions& options);

  OwnedFile(OwnedFile&& other) noexcept;
  OwnedFile& operator=(OwnedFile&& other) noexcept;
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile();

  /// The open file (read and write); -1 once discarded. It stays open after
  /// publish, until the object is destroyed.
  int fd() const { return fd_.get(); }
  /// The opened folder the file lies in.
  int dir_fd() const { return dir_.get(); }
  /// The temporary name the file was created under.
  const std::string& temp_name() const { return temp_name_; }
  /// The file's device and inode, read right after it was created.
  const ObjectKey& key() const { return key_; }
  /// The bytes written so far.
  std::uint64_t size() const { return written_; }
  /// True once publish has renamed the file onto its name.
  bool published() const { return state_ == State::Published; }

  /// Appends all of `piece` (interrupted and short writes continued). Only
  /// before publish (else EBADF); a failure discards the file, and every
  /// later write and the publish answer that first failure again.
  std::expected<void, std::error_code> write(std::string_view piece);

  /// Makes the file `name` in the folder: fsync of the file (when `flush`),
  /// the before_publish check, proof that the temporary name still maps to
  /// this file (ENOENT when it does not), the rename (EEXIST: `name` is taken
  /// and `mode` is NoReplace), and fsync of the folder (when `flush`). A
  /// failure up to the rename discards the file. A FlushFolder failure is
  /// reported although the file is already in place under `name`.
  std::expected<void, WriteAtError> publish(const std::string& name, PublishMode mode, bool flush = true);

  /// Removes the temporary name while fstatat (not following a link) still
  /// gives this file's key, and closes the file. Idempotent; nothing after
  /// publish.
  void discard() noexcept;

 private:
  enum class State { Empty, Pending, Published, Discarded };

  OwnedFile(UniqueFd dir, UniqueFd fd, std::string temp_name, ObjectKey key,
            std::function<std::error_code(int, const std::string&)> before_publish,
            std::function<void(int, const std::string&)> before_discard);

  /// True while `temp_name_` names this file (an lstat-like look-up).
  std::expected<bool, std::error_code> temp_name_is_ours() const;

  UniqueFd dir_;
  UniqueFd fd_;
  std::string temp_name_;
  ObjectKey key_;
  std::function<std::error_code(int, const std::string&)> before_publish_;
  std::function<void(int, const std::string&)> before_discard_;
  std::uint64_t written_ = 0;  // bytes written so far
  std::uint64_t sent_ = 0;     // bytes whose writeback was started
  State state_ = State::Empty;
  std::error_code failure_;  // the write that discarded the file
};

}  // namespace brackmoor::common::os
