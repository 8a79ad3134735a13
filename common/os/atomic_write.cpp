// Whole-file replacement: temp file beside the target, write, fsync, rename,
// fsync the folder. At every instant the target holds its old or its new
// complete content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/os/files.h"
#include "common/text/ids.h"

namespace brackmoor::common::os {

namespace {

enum class Publish { Replace, NoReplace };

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
};

bool is_single_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string fresh_temp_name() { return text::new_uuid_v4() + ".tmp"; }

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

// Removes `name` only while it is still the file we created: someone may
// have replaced it since, and that file is not ours to delete.
void remove_if_ours(int dir_fd, const std::string& name, const Identity& ours) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (st.st_dev != ours.dev || st.st_ino != ours.ino) return;
  ::unlinkat(dir_fd, name.c_str(), 0);
}

// A file created O_EXCL in `dir_fd` that removes itself unless kept.
class TempFile {
 public:
  TempFile(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (created_ && !kept_) remove_if_ours(dir_fd_, name_, identity_);
  }

  std::expected<void, std::error_code> create(mode_t mode) {
    int fd = ::openat(dir_fd_, name_.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC,
                      mode);
    if (fd < 0) return std::unexpected(last_error());
    fd_.reset(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Without its identity the file cannot be removed safely; do it now by name.
      auto error = last_error();
      ::unlinkat(dir_fd_, name_.c_str(), 0);
      return std::unexpected(error);
    }
    identity_ = {st.st_dev, st.st_ino};
    created_ = true;
    // The caller's mode exactly, whatever the umask took away.
    if ((st.st_mode & 07777) != (mode & 07777) && ::fchmod(fd, mode) != 0) return std::unexpected(last_error());
    return {};
  }

  std::expected<void, std::error_code> write_and_sync(std::string_view bytes) {
    if (auto written = write(bytes); !written) return written;
    return sync_and_close();
  }

  /// Writes each piece `content` hands over and counts the bytes.
  std::expected<void, std::error_code> write_and_sync(const ContentSource& content, std::size_t& size) {
    const ContentWriter piece = [&](std::string_view bytes) {
      size += bytes.size();
      return write(bytes);
    };
    if (auto written = content(piece); !written) return written;
    return sync_and_close();
  }

  // A large file's pages are sent to the disk while the rest is still being
  // written, each time another kWritebackStep bytes are in, so the fsync at
  // the end waits for the last step rather than for the whole file.
  std::expected<void, std::error_code> write(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t step = std::min(bytes.size(), kWritebackStep - (written_ - sent_));
      if (auto written = write_all(fd_.get(), bytes.substr(0, step)); !written) return written;
      bytes.remove_prefix(step);
      written_ += step;
      if (written_ - sent_ == kWritebackStep) {
        // Only a hint: the fsync at the end is what makes the file durable.
        (void)::sync_file_range(fd_.get(), static_cast<off_t>(sent_), static_cast<off_t>(kWritebackStep),
                                SYNC_FILE_RANGE_WRITE);
        sent_ = written_;
      }
    }
    return {};
  }

  std::expected<void, std::error_code> sync_and_close() {
    if (auto synced = sync_fd(fd_.get()); !synced) return synced;
    fd_.reset();
    return {};
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  const Identity& identity() const { return identity_; }
  void keep() { kept_ = true; }

 private:
  static constexpr std::size_t kWritebackStep = std::size_t{1} << 20;

  int dir_fd_;
  std::string name_;
  UniqueFd fd_;
  std::size_t written_ = 0;  // bytes written so far
  std::size_t sent_ = 0;     // bytes whose writeback was started
  Identity identity_;
  bool created_ = false;
  bool kept_ = false;
};

// Giving back the space of a large replaced file takes the file system a
// while, and a save should not wait for it. A replaced backup is therefore
// held open (O_PATH: no read, no side effect of opening a device) across the
// rename that replaces it, and the last reference goes on a thread of its
// own, so the space is returned after the save.
class DeferredRelease {
 public:
  static void hand_over(UniqueFd held) {
    if (!held) return;
    // Never destroyed: the thread may outlive static destruction at exit.
    static DeferredRelease* const releaser = new DeferredRelease();
    releaser->push(std::move(held));
  }

 private:
  DeferredRelease() { std::thread([this] { run(); }).detach(); }

  void push(UniqueFd held) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(held));
    }
    ready_.notify_one();
  }

  [[noreturn]] void run() {
    std::vector<UniqueFd> taken;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !pending_.empty(); });
        taken.swap(pending_);
      }
      taken.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<UniqueFd> pending_;
};

// A reference to the file `name` names now, if any, for DeferredRelease.
UniqueFd hold_replaced(int dir_fd, const std::string& name) {
  return UniqueFd(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// Where hard links are not supported, the backup is a fresh copy made the
// same way as the target: temp file, write, fsync, rename.
std::expected<void, std::error_code> copy_to_backup(int dir_fd, const std::string& name,
                                                    const std::string& backup_name) {
  int source_fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (source_fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_error());
  }
  UniqueFd source(source_fd);
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(error_of(EINVAL));

  TempFile copy(dir_fd, fresh_temp_name());
  if (auto created = copy.create(st.st_mode & 07777); !created) return created;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(source.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    if (auto written = write_all(copy.fd(), std::string_view(buffer, static_cast<std::size_t>(n)));
        !written) {
      return written;
    }
  }
  if (auto synced = copy.write_and_sync({}); !synced) return synced;
  UniqueFd replaced = hold_replaced(dir_fd, backup_name);
  if (::renameat(dir_fd, copy.name().c_str(), dir_fd, backup_name.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  copy.keep();
  DeferredRelease::hand_over(std::move(replaced));
  return {};
}

// The old file gains a second name, which then replaces the backup in one
// rename: a crash leaves either the earlier backup or the whole old file.
std::expected<void, std::error_code> keep_backup(int dir_fd, const std::string& name,
                                                 const std::string& backup_name) {
  const std::string link_name = fresh_temp_name();
  if (::linkat(dir_fd, name.c_str(), dir_fd, link_name.c_str(), 0) != 0) {
    int error = errno;
    if (error == ENOENT) return {};  // nothing to keep yet
    if (error == EPERM || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP) {
      return copy_to_backup(dir_fd, name, backup_name);
    }
    return std::unexpected(error_of(error));
  }
  struct stat st {};
  if (::fstatat(dir_fd, link_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    auto error = last_error();
    ::unlinkat(dir_fd, link_name.c_str(), 0);
    return std::unexpected(error);
  }
  const Identity linked{st.st_dev, st.st_ino};
  UniqueFd replaced = hold_replaced(dir_fd, backup_name);
  if (::renameat(dir_fd, link_name.c_str(), dir_fd, backup_name.c_str()) != 0) {
    auto error = last_error();
    remove_if_ours(dir_fd, link_name, linked);
    return std::unexpected(error);
  }
  DeferredRelease::hand_over(std::move(replaced));
  // rename() between two names of one file does nothing and keeps both.
  remove_if_ours(dir_fd, link_name, linked);
  return {};
}

std::expected<void, std::error_code> publish(int dir_fd, const std::string& from,
                                             const std::string& to, Publish how) {
  if (how == Publish::Replace) {
    if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) != 0) {
      return std::unexpected(last_error());
    }
    return {};
  }
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
  // A file system without RENAME_NOREPLACE: link() refuses an existing name too.
  if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) {
    return std::unexpected(last_error());
  }
  ::unlinkat(dir_fd, from.c_str(), 0);
  return {};
}

// Where `name` stands after `temp` was renamed onto it.
void look_up_placement(int dir_fd, const std::string& name, const Identity& ours, std::size_t size,
                       ReplaceResult& report) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      report.placement = Placement::Missing;
    } else {
      report.placement = Placement::Unknown;
      report.check_error = last_error();
    }
    return;
  }
  const bool same = S_ISREG(st.st_mode) && st.st_dev == ours.dev && st.st_ino == ours.ino &&
                    static_cast<std::uint64_t>(st.st_size) == size;
  report.placement = same ? Placement::Placed : Placement::Replaced;
}

// `report`, when given, learns where the target stands afterwards.
std::expected<void, std::error_code> write_and_publish(const fs::path& target,
                                                       const ContentSource& content,
                                                       const AtomicWriteOptions& options,
                                                       Publish how,
                                                       ReplaceResult* report = nullptr) {
  const std::string name = target.filename().string();
  if (!is_single_name(name)) return std::unexpected(error_of(EINVAL));
  std::string temp_name = options.temp_name.empty() ? fresh_temp_name() : options.temp_name;
  if (!is_single_name(temp_name) || temp_name == name) return std::unexpected(error_of(EINVAL));
  const bool with_backup = how == Publish::Replace && !options.backup_name.empty();
  if (with_backup && (!is_single_name(options.backup_name) || options.backup_name == name ||
                      options.backup_name == temp_name)) {
    return std::unexpected(error_of(EINVAL));
  }

  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  auto dir = open_directory(folder);
  if (!dir) return std::unexpected(dir.error());

  TempFile temp(dir->get(), std::move(temp_name));
  if (auto created = temp.create(options.mode); !created) return created;
  std::size_t size = 0;
  if (auto written = temp.write_and_sync(content, size); !written) return written;
  if (options.before_publish) {
    if (auto refused = options.before_publish(dir->get(), name)) return std::unexpected(refused);
  }
  if (with_backup) {
    if (auto kept = keep_backup(dir->get(), name, options.backup_name); !kept) return kept;
  }
  if (auto published = publish(dir->get(), temp.name(), name, how); !published) {
    return published;
  }
  temp.keep();
  auto synced = sync_fd(dir->get());
  if (report) look_up_placement(dir->get(), name, temp.identity(), size, *report);
  return synced;
}

}  // namespace

ContentSource whole_content(std::string_view bytes) {
  return [bytes](const ContentWriter& write) { return write(bytes); };
}

ReplaceResult write_file_replacing(const fs::path& target, std::string_view bytes,
                                   const AtomicWriteOptions& options) {
  return write_file_replacing(target, whole_content(bytes), options);
}

ReplaceResult write_file_replacing(const fs::path& target, const ContentSource& content,
                                   const AtomicWriteOptions& options) {
  ReplaceResult report;
  report.written = write_and_publish(target, content, options, Publish::Replace, &report);
  return report;
}

std::expected<void, std::error_code> write_file_atomically(const fs::path& target,
                                                           std::string_view bytes,
                                                           const AtomicWriteOptions& options) {
  return write_and_publish(target, whole_content(bytes), options, Publish::Replace);
}

std::expected<void, std::error_code> write_file_exclusive(const fs::path& target,
                                                          std::string_view bytes,
                                                          const AtomicWriteOptions& options) {
  return write_and_publish(target, whole_content(bytes), options, Publish::NoReplace);
}

std::expected<void, WriteAtError> write_file_at(int dir_fd, const std::string& name,
                                                std::string_view bytes,
                                                const WriteAtOptions& options) {
  auto fail = [](WriteAtStep step, std::error_code error) {
    return std::unexpected(WriteAtError{step, error});
  };
  if (!is_single_name(name) || !options.temp_name) return fail(WriteAtStep::Create, error_of(EINVAL));
  std::optional<TempFile> temp;
  std::error_code last = error_of(EEXIST);
  for (int attempt = 0; attempt < std::max(options.attempts, 1); ++attempt) {
    std::string temp_name = options.temp_name();
    if (!is_single_name(temp_name) || temp_name == name) {
      return fail(WriteAtStep::Create, error_of(EINVAL));
    }
    temp.emplace(dir_fd, std::move(temp_name));
    auto created = temp->create(options.mode);
    if (created) break;
    last = created.error();
    temp.reset();
    if (last.value() != EEXIST) break;
  }
  if (!temp) return fail(WriteAtStep::Create, last);
  if (auto written = temp->write(bytes); !written) return fail(WriteAtStep::Write, written.error());
  if (options.flush) {
    if (auto synced = temp->sync_and_close(); !synced) return fail(WriteAtStep::Flush, synced.error());
  }
  if (options.before_publish) {
    if (auto refused = options.before_publish(dir_fd, name)) return fail(WriteAtStep::Publish, refused);
  }
  const Publish how = options.replace ? Publish::Replace : Publish::NoReplace;
  if (auto published = publish(dir_fd, temp->name(), name, how); !published) {
    return fail(WriteAtStep::Publish, published.error());
  }
  temp->keep();
  if (!options.flush) return {};
  if (auto synced = sync_fd(dir_fd); !synced) return fail(WriteAtStep::FlushFolder, synced.error());
  return {};
}

std::expected<void, std::error_code> sync_directory(const fs::path& path) {
  auto dir = open_directory(path);
  if (!dir) return std::unexpected(dir.error());
  return sync_fd(dir->get());
}

}  // namespace brackmoor::common::os
