// What the local-file layer's tests share: real folders under a scratch
// folder, the objects another program could put there, and changes made
// from a second thread.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/local/file_identity.h"
#include "cloud/local/local_steps.h"
#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brackmoor::cloud::local::testing {

namespace fs = std::filesystem;
using common::os::testing::mode_of;
using common::os::testing::read_plain;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

/// "ok", or the error's sentence: one text to compare in a table.
template <typename T>
std::string outcome_of(const std::expected<T, CloudError>& result) {
  return result ? std::string("ok") : fmt_cloud_error(result.error());
}

inline const std::string kIdentityChanged = "Local file identity or project scope changed.";
inline const std::string kStorageFailed = "The secure storage host failed.";
inline const std::string kOperationFailed = "The cloud storage operation failed.";
inline const std::string kRegularFileRequired = "Publish requires a regular file up to 25 MB.";
inline const std::string kWorkingDirectoryLink = "The cloud working directory cannot be a symbolic link.";

/// Whether the result is an Io whose object is not there.
template <typename T>
bool is_not_found(const std::expected<T, CloudError>& result) {
  return !result && result.error().is_not_found();
}

/// The identity lstat gives, as the layer records it.
inline FileIdentity identity_at(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), std::nullopt};
}

inline void make_folder(const fs::path& path) { fs::create_directories(path); }

inline void make_link(const fs::path& target, const fs::path& link) { fs::create_symlink(target, link); }

inline void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

/// A bound Unix socket's file at `path`.
inline void make_socket_file(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

/// The names in a folder, sorted ("." and ".." left out).
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

/// The names in a folder that begin with `prefix`.
inline std::vector<std::string> names_starting(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> names;
  for (const std::string& name : names_in(folder)) {
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

/// Runs `change` on a thread of its own and waits until it is done: what
/// another program does between two steps of the layer.
inline void change_from_other_thread(const std::function<void()>& change) {
  std::thread other(change);
  other.join();
}

/// Moves the object at `path` to `away` and puts a file with `bytes` in its
/// place: the swap another program makes.
inline void swap_in_file(const fs::path& path, const fs::path& away, std::string_view bytes) {
  fs::rename(path, away);
  write_plain(path, bytes);
}

#ifdef BRACKMOOR_FAULT_INJECTION
/// A hook that, each time the layer reaches `step` (about `only`, when one
/// is given), runs `change` on another thread with the step's name and lets
/// the layer go on once it is done.
inline LocalStepHook change_at(LocalStep step, std::function<void(const std::string& name)> change,
                               std::string only = {}) {
  return [step, change = std::move(change), only = std::move(only)](LocalStep reached, std::string_view name) {
    if (reached != step || (!only.empty() && name != only)) return;
    const std::string named(name);
    change_from_other_thread([&] { change(named); });
  };
}
#endif

}  // namespace brackmoor::cloud::local::testing
