// A new file under a private temporary name: created exclusively, written,
// flushed, published by a rename or discarded, and removed only while its
// name still leads to it.
#include "common/os/owned_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <string>
#include <vector>

namespace brackmoor::common::os {

namespace {

// A large file's pages are sent to the disk while the rest is still being
// written, each time another step of this many bytes is in, so the fsync at
// the end waits for the last step rather than for the whole file.
constexpr std::uint64_t kOwnedWritebackStep = std::uint64_t{1} << 20;

// How often a name taken by a sweep before its hold is made again.
constexpr int kLostNameRetries = 4;

std::expected<void, std::error_code> owned_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The rename onto `to`; without replacing, a file system that lacks
// RENAME_NOREPLACE gets link(), which refuses an existing name too, and the
// temporary name is then dropped while it is still ours.
std::expected<void, std::error_code> owned_rename(int dir_fd, const std::string& from, const std::string& to,
                                                  PublishMode mode, const ObjectKey& key) {
  if (mode == PublishMode::Replace) {
    if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
  if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return std::unexpected(last_error());
  remove_if_key(dir_fd, from, key);
  return {};
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 8-4-4-4-12 lower-case hexadecimal digits of a version 4 UUID (its
// variant 8, 9, a or b), as new_uuid_v4 writes them.
bool is_uuid_v4_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// Decimal digits as std::to_string writes a positive number: no leading zero.
bool is_number_text(std::string_view text) {
  return !text.empty() && text.front() != '0' &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the writers put before a UUID, besides nothing and "{name}.": the
// private storage's (services/storage, media/attachments) and the model
// directory's cache.
constexpr std::array<std::string_view, 2> kUuidPrefixes{".brackmoor-private-", "model-directory-"};

constexpr std::size_t kUuidSize = 36;
// A process id is at most 4194304 (the kernel's largest pid_max).
constexpr std::size_t kMostProcessDigits = 7;
// Nanoseconds since the epoch have 19 digits from 2001 to 2286.
constexpr std::size_t kNanosecondDigits = 19;

// Takes the file `name` if it is a regular file no writer holds: opened
// without following a link, locked exclusively without waiting, removed
// while the name still leads to the locked file.
bool remove_if_unheld(int dir_fd, const char* name) noexcept {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return remove_if_key(dir_fd, name, object_key_of(st));
}

std::size_t sweep_folder(int dir_fd, const NameTest& ours, int depth, const NameTest& passed_over) noexcept {
  // A description of its own: a duplicate would share the caller's reading
  // position in the folder, and a second sweep would start at its end.
  UniqueFd listed(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return 0;
  DIR* dir = ::fdopendir(listed.get());
  if (dir == nullptr) return 0;
  listed.release();
  std::vector<std::string> files;
  std::vector<std::string> folders;
  try {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
      }
      if (type == DT_REG && ours(name)) files.emplace_back(name);
      if (type == DT_DIR && depth > 0 && !(passed_over && passed_over(name))) folders.emplace_back(name);
    }
  } catch (...) {
    // A name source that throws, or no memory for the names: what was
    // gathered is still swept.
  }
  ::closedir(dir);
  std::size_t removed = 0;
  for (const std::string& name : files) removed += remove_if_unheld(dir_fd, name.c_str()) ? 1 : 0;
  for (const std::string& name : folders) {
    UniqueFd below(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below) removed += sweep_folder(below.get(), ours, depth - 1, passed_over);
  }
  return removed;
}

// A new file under `name` in the folder, never through a link and never
// over anything there (EEXIST), held (hold_for_writing) before it has its
// name where the file system makes unnamed files (O_TMPFILE, then linked by
// its /proc/self/fd entry), so that no sweep ever finds the name unheld.
// Elsewhere it is made by name with O_EXCL and not yet held.
std::expected<UniqueFd, std::error_code> create_held(int dir_fd, const std::string& name, mode_t mode,
                                                      bool& held_before_named) {
  held_before_named = false;
  UniqueFd unnamed(::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (unnamed && hold_for_writing(unnamed.get())) {
    const std::string entry = "/proc/self/fd/" + std::to_string(unnamed.get());
    if (::linkat(AT_FDCWD, entry.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      held_before_named = true;
      return unnamed;
    }
    if (errno == EEXIST) return std::unexpected(last_error());
  }
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

}  // namespace

bool hold_for_writing(int fd) noexcept {
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool is_temporary_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  if (stem.size() >= kUuidSize && is_uuid_v4_text(stem.substr(stem.size() - kUuidSize))) {
    const std::string_view prefix = stem.substr(0, stem.size() - kUuidSize);
    return prefix.empty() || prefix.ends_with('.') ||
           std::find(kUuidPrefixes.begin(), kUuidPrefixes.end(), prefix) != kUuidPrefixes.end();
  }
  // "{name}.{process}-{nanoseconds since the epoch}"
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view tail = stem.substr(dot + 1);
  const std::size_t dash = tail.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view process = tail.substr(0, dash);
  const std::string_view nanoseconds = tail.substr(dash + 1);
  return process.size() <= kMostProcessDigits && is_number_text(process) &&
         nanoseconds.size() == kNanosecondDigits && is_number_text(nanoseconds);
}

std::size_t remove_unheld_files(int dir_fd, const NameTest& ours) noexcept {
  if (!ours) return 0;
  return sweep_folder(dir_fd, ours, 0, {});
}

std::size_t remove_unheld_files_below(const fs::path& root, const NameTest& ours, int depth,
                                      const NameTest& passed_over) noexcept {
  if (!ours) return 0;
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  return sweep_folder(dir.get(), ours, depth, passed_over);
}

bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool remove_if_key(int dir_fd, const std::string& name, const ObjectKey& key) noexcept {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (object_key_of(st) != key) return false;
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

std::expected<void, std::error_code> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

std::expected<OwnedFile, std::error_code> OwnedFile::create(int dir_fd, const OwnedFileOptions& options) {
  if (!options.temp_name || options.attempts < 1) return std::unexpected(error_of(EINVAL));
  UniqueFd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return std::unexpected(last_error());
  const mode_t mode = options.mode & 07777;
  // Names a sweep took in the instant before their hold: tried again, as
  // many times as a sweep could plausibly come between.
  int lost = 0;
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    std::string name = options.temp_name();
    if (!is_single_name(name)) return std::unexpected(error_of(EINVAL));
    bool held_before_named = false;
    auto created = create_held(dir.get(), name, mode, held_before_named);
    if (!created) {
      if (created.error() == error_of(EEXIST)) continue;
      return std::unexpected(created.error());
    }
    UniqueFd fd = std::move(*created);
    struct stat st {};
    // Without its key the file cannot be told from whatever may take its
    // name later, so it is left where it is rather than removed blindly.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    // Made by name, the file is held just after: a sweep that found the
    // name in between may have taken it, and the attempt is then made again.
    if (!held_before_named && hold_for_writing(fd.get())) {
      struct stat now {};
      if (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || object_key_of(now) != object_key_of(st)) {
        if (++lost <= kLostNameRetries) --attempt;
        continue;
      }
    }
    OwnedFile file(std::move(dir), std::move(fd), std::move(name), object_key_of(st), options.before_publish,
                   options.before_discard);
    // The caller's mode exactly, whatever the umask took away.
    if ((st.st_mode & 07777) != mode && ::fchmod(file.fd(), mode) != 0) {
      auto error = last_error();
      file.discard();
      return std::unexpected(error);
    }
    return file;
  }
  return std::unexpected(error_of(EEXIST));
}

OwnedFile::OwnedFile(UniqueFd dir, UniqueFd fd, std::string temp_name, ObjectKey key,
                     std::function<std::error_code(int, const std::string&)> before_publish,
                     std::function<void(int, const std::string&)> before_discard)
    : dir_(std::move(dir)),
      fd_(std::move(fd)),
      temp_name_(std::move(temp_name)),
      key_(key),
      before_publish_(std::move(before_publish)),
      before_discard_(std::move(before_discard)),
      state_(State::Pending) {}

OwnedFile::OwnedFile(OwnedFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)),
      temp_name_(std::move(other.temp_name_)),
      key_(other.key_),
      before_publish_(std::move(other.before_publish_)),
      before_discard_(std::move(other.before_discard_)),
      written_(other.written_),
      sent_(other.sent_),
      state_(std::exchange(other.state_, State::Empty)),
      failure_(other.failure_) {}

OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
  if (this == &other) return *this;
  discard();
  dir_ = std::move(other.dir_);
  fd_ = std::move(other.fd_);
  temp_name_ = std::move(other.temp_name_);
  key_ = other.key_;
  before_publish_ = std::move(other.before_publish_);
  before_discard_ = std::move(other.before_discard_);
  written_ = other.written_;
  sent_ = other.sent_;
  state_ = std::exchange(other.state_, State::Empty);
  failure_ = other.failure_;
  return *this;
}

OwnedFile::~OwnedFile() { discard(); }

std::expected<void, std::error_code> OwnedFile::write(std::string_view piece) {
  if (state_ != State::Pending) return std::unexpected(failure_ ? failure_ : error_of(EBADF));
  while (!piece.empty()) {
    const auto step =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), kOwnedWritebackStep - (written_ - sent_)));
    if (auto written = owned_write_all(fd_.get(), piece.substr(0, step)); !written) {
      failure_ = written.error();
      discard();
      return written;
    }
    piece.remove_prefix(step);
    written_ += step;
    if (written_ - sent_ == kOwnedWritebackStep) {
      // Only a hint: the fsync at publishing is what makes the file durable.
      (void)::sync_file_range(fd_.get(), static_cast<off_t>(sent_), static_cast<off_t>(kOwnedWritebackStep),
                              SYNC_FILE_RANGE_WRITE);
      sent_ = written_;
    }
  }
  return {};
}

std::expected<bool, std::error_code> OwnedFile::temp_name_is_ours() const {
  struct stat st {};
  if (::fstatat(dir_.get(), temp_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(last_error());
  }
  return object_key_of(st) == key_;
}

std::expected<void, WriteAtError> OwnedFile::publish(const std::string& name, PublishMode mode, bool flush) {
  if (state_ != State::Pending) {
    if (failure_) return std::unexpected(WriteAtError{WriteAtStep::Write, failure_});
    return std::unexpected(WriteAtError{WriteAtStep::Publish, error_of(EBADF)});
  }
  auto fail = [this](WriteAtStep step, std::error_code error) {
    discard();
    return std::unexpected(WriteAtError{step, error});
  };
  if (!is_single_name(name) || name == temp_name_) return fail(WriteAtStep::Publish, error_of(EINVAL));
  if (flush) {
    if (auto synced = sync_fd(fd_.get()); !synced) return fail(WriteAtStep::Flush, synced.error());
  }
  if (before_publish_) {
    if (auto refused = before_publish_(dir_.get(), name)) return fail(WriteAtStep::Publish, refused);
  }
  // Whatever has taken the temporary name since is not renamed onto the
  // target in this file's place.
  auto ours = temp_name_is_ours();
  if (!ours) return fail(WriteAtStep::Publish, ours.error());
  if (!*ours) return fail(WriteAtStep::Publish, error_of(ENOENT));
  if (auto renamed = owned_rename(dir_.get(), temp_name_, name, mode, key_); !renamed) {
    return fail(WriteAtStep::Publish, renamed.error());
  }
  state_ = State::Published;
  if (!flush) return {};
  if (auto synced = sync_fd(dir_.get()); !synced) {
    return std::unexpected(WriteAtError{WriteAtStep::FlushFolder, synced.error()});
  }
  return {};
}

void OwnedFile::discard() noexcept {
  if (state_ != State::Pending) return;
  state_ = State::Discarded;
  if (before_discard_) {
    try {
      before_discard_(dir_.get(), temp_name_);
    } catch (...) {
      // A hook that fails changes nothing about what is removed.
    }
  }
  remove_if_key(dir_.get(), temp_name_, key_);
  fd_.reset();
}

}  // namespace brackmoor::common::os
