// Whole-file replacement through an owned file beside the target: write,
// fsync, rename, fsync the folder. At every instant the target holds its old
// or its new complete content.
#include "common/async/guarded.h"
#include "common/os/files.h"
#include "common/os/owned_file.h"
#include "common/text/ids.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <vector>

namespace brackmoor::common::os {

namespace {

std::string fresh_temp_name() { return text::new_uuid_v4() + ".tmp"; }

// Giving back the space of a large replaced file takes the file system a
// while, and a save should not wait for it. A replaced backup is therefore
// held open (O_PATH: no read, no side effect of opening a device) across the
// rename that replaces it, and the last reference goes on a thread of its
// own once the write is done, so the space is returned after the save, not
// beside its last flush of the folder.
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
    pending_.lock()->push_back(std::move(held));
    ready_.notify_one();
  }

  [[noreturn]] void run() {
    std::vector<UniqueFd> taken;
    for (;;) {
      {
        auto pending = pending_.lock();
        pending.wait(ready_, [](const std::vector<UniqueFd>& now) { return !now.empty(); });
        taken.swap(*pending);
      }
      taken.clear();
    }
  }

  common::async::Guarded<std::vector<UniqueFd>> pending_;
  std::condition_variable ready_;  ///< with `pending_`: a descriptor waits
};

// A reference to the file `name` names now, if any, for DeferredRelease.
UniqueFd hold_replaced(int dir_fd, const std::string& name) {
  return UniqueFd(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// Where hard links are not supported, the backup is a fresh copy made the
// same way as the target: temp file, write, fsync, rename.
std::expected<void, std::error_code> copy_to_backup(int dir_fd, const std::string& name,
                                                    const std::string& backup_name, UniqueFd& replaced) {
  int source_fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (source_fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_error());
  }
  UniqueFd source(source_fd);
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(error_of(EINVAL));

  OwnedFileOptions owned;
  owned.mode = st.st_mode & 07777;
  owned.temp_name = fresh_temp_name;
  auto copy = OwnedFile::create(dir_fd, owned);
  if (!copy) return std::unexpected(copy.error());
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(source.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    if (auto written = copy->write(std::string_view(buffer, static_cast<std::size_t>(n))); !written) {
      return written;
    }
  }
  replaced = hold_replaced(dir_fd, backup_name);
  // Once renamed the backup is in place; the folder is flushed again after
  // the target's own rename, and that flush reports its failure.
  if (auto published = copy->publish(backup_name, PublishMode::Replace); !published && !copy->published()) {
    return std::unexpected(published.error().error);
  }
  return {};
}

// The old file gains a second name, which then replaces the backup in one
// rename: a crash leaves either the earlier backup or the whole old file.
// The backup it replaces stays held in `replaced`.
// The second name is a temporary one, so the old file (when a regular one)
// is held meanwhile and a sweep leaves that name alone; a file that cannot
// be opened or locked at once for the hold is linked all the same.
std::expected<void, std::error_code> keep_backup(int dir_fd, const std::string& name,
                                                 const std::string& backup_name, UniqueFd& replaced) {
  const std::string link_name = fresh_temp_name();
  UniqueFd held;
  if (struct stat target {}; ::fstatat(dir_fd, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(target.st_mode)) {
    held.reset(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // The hold is optional: a file someone holds exclusively (a sweep in
    // its instant, another program's lock) is linked unheld, never waited for.
    while (held && ::flock(held.get(), LOCK_SH | LOCK_NB) != 0 && errno == EINTR) {
    }
  }
  if (::linkat(dir_fd, name.c_str(), dir_fd, link_name.c_str(), 0) != 0) {
    int error = errno;
    if (error == ENOENT) return {};  // nothing to keep yet
    if (error == EPERM || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP) {
      return copy_to_backup(dir_fd, name, backup_name, replaced);
    }
    return std::unexpected(error_of(error));
  }
  struct stat st {};
  if (::fstatat(dir_fd, link_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    auto error = last_error();
    ::unlinkat(dir_fd, link_name.c_str(), 0);
    return std::unexpected(error);
  }
  const ObjectKey linked = object_key_of(st);
  replaced = hold_replaced(dir_fd, backup_name);
  if (::renameat(dir_fd, link_name.c_str(), dir_fd, backup_name.c_str()) != 0) {
    auto error = last_error();
    remove_if_key(dir_fd, link_name, linked);
    return std::unexpected(error);
  }
  // rename() between two names of one file does nothing and keeps both.
  remove_if_key(dir_fd, link_name, linked);
  return {};
}

// Where `name` stands after `temp` was renamed onto it.
void look_up_placement(int dir_fd, const std::string& name, const ObjectKey& ours, std::uint64_t size,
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
  const bool same = S_ISREG(st.st_mode) && object_key_of(st) == ours && static_cast<std::uint64_t>(st.st_size) == size;
  report.placement = same ? Placement::Placed : Placement::Replaced;
}

// `report`, when given, learns where the target stands afterwards.
std::expected<void, std::error_code> write_and_publish(const fs::path& target,
                                                       const ContentSource& content,
                                                       const AtomicWriteOptions& options,
                                                       PublishMode how,
                                                       ReplaceResult* report = nullptr) {
  const std::string name = target.filename().string();
  if (!is_single_name(name)) return std::unexpected(error_of(EINVAL));
  const std::string temp_name = options.temp_name.empty() ? fresh_temp_name() : options.temp_name;
  if (!is_single_name(temp_name) || temp_name == name) return std::unexpected(error_of(EINVAL));
  const bool with_backup = how == PublishMode::Replace && !options.backup_name.empty();
  if (with_backup && (!is_single_name(options.backup_name) || options.backup_name == name ||
                      options.backup_name == temp_name)) {
    return std::unexpected(error_of(EINVAL));
  }

  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  auto dir = open_directory(folder);
  if (!dir) return std::unexpected(dir.error());

  // The backup that this write replaces, let go once the write is done.
  struct HeldUntilDone {
    UniqueFd fd;
    HeldUntilDone() = default;
    HeldUntilDone(const HeldUntilDone&) = delete;
    HeldUntilDone& operator=(const HeldUntilDone&) = delete;
    ~HeldUntilDone() { DeferredRelease::hand_over(std::move(fd)); }
  } replaced_backup;
  OwnedFileOptions owned;
  owned.mode = options.mode;
  owned.temp_name = [&temp_name] { return temp_name; };
  // The caller's check comes first; the backup is kept only once the new
  // content is whole, flushed and allowed.
  owned.before_publish = [&](int dir_fd, const std::string& target_name) -> std::error_code {
    if (options.before_publish) {
      if (auto refused = options.before_publish(dir_fd, target_name)) return refused;
    }
    if (with_backup) {
      if (auto kept = keep_backup(dir_fd, target_name, options.backup_name, replaced_backup.fd); !kept) {
        return kept.error();
      }
    }
    return {};
  };
  auto file = OwnedFile::create(dir->get(), owned);
  if (!file) return std::unexpected(file.error());
  if (auto written = content([&file](std::string_view piece) { return file->write(piece); }); !written) {
    return written;
  }
  auto published = file->publish(name, how);
  if (!file->published()) return std::unexpected(published.error().error);
  if (report) look_up_placement(dir->get(), name, file->key(), file->size(), *report);
  if (!published) return std::unexpected(published.error().error);
  return {};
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
  report.written = write_and_publish(target, content, options, PublishMode::Replace, &report);
  return report;
}

std::expected<void, std::error_code> write_file_atomically(const fs::path& target,
                                                           std::string_view bytes,
                                                           const AtomicWriteOptions& options) {
  return write_and_publish(target, whole_content(bytes), options, PublishMode::Replace);
}

std::expected<void, std::error_code> write_file_exclusive(const fs::path& target,
                                                          std::string_view bytes,
                                                          const AtomicWriteOptions& options) {
  return write_and_publish(target, whole_content(bytes), options, PublishMode::NoReplace);
}

std::expected<void, WriteAtError> write_file_at(int dir_fd, const std::string& name,
                                                std::string_view bytes,
                                                const WriteAtOptions& options) {
  auto fail = [](WriteAtStep step, std::error_code error) {
    return std::unexpected(WriteAtError{step, error});
  };
  if (!is_single_name(name) || !options.temp_name) return fail(WriteAtStep::Create, error_of(EINVAL));
  OwnedFileOptions owned;
  owned.mode = options.mode;
  // A temporary name equal to the target is as unusable as one that is not
  // a plain name: the empty name makes the create refuse it.
  owned.temp_name = [&] {
    std::string temp_name = options.temp_name();
    return temp_name == name ? std::string() : temp_name;
  };
  owned.attempts = std::max(options.attempts, 1);
  owned.before_publish = options.before_publish;
  auto file = OwnedFile::create(dir_fd, owned);
  if (!file) return fail(WriteAtStep::Create, file.error());
  if (auto written = file->write(bytes); !written) return fail(WriteAtStep::Write, written.error());
  return file->publish(name, options.replace ? PublishMode::Replace : PublishMode::NoReplace, options.flush);
}

std::expected<void, std::error_code> sync_directory(const fs::path& path) {
  auto dir = open_directory(path);
  if (!dir) return std::unexpected(dir.error());
  return sync_fd(dir->get());
}

}  // namespace brackmoor::common::os
