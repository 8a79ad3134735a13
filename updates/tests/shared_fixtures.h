// Fixtures made by the independent publisher once per test program and kept
// beside it: every test of the program runs as its own process, and starting
// the publisher (python, openssl) for each was most of the program's time.
// The folder is named by the publisher's own text, so a changed publisher
// starts a fresh one; the publisher is deterministic (Ed25519 signatures
// are), so a stored answer is the answer it would give again.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/testing/source_file.h"
#include "release_tool.h"
#include "test_support.h"
#include "updates/digests.h"

namespace brackmoor::updates::testing {

/// The program's fixture folder: beside the test program, named by the
/// publisher's text; made on first use.
inline const fs::path& shared_fixture_folder() {
  static const fs::path folder = [] {
    const std::string tool = read_file(common::testing::source_file("updates/tests/release_tool.py"));
    std::error_code ec;
    fs::path base = fs::read_symlink("/proc/self/exe", ec);
    base = ec ? fs::temp_directory_path() : base.parent_path();
    const fs::path path = base / "updates_tests-fixtures" / sha256_hex(tool).substr(0, 16);
    fs::create_directories(path / "signed");
    return path;
  }();
  return folder;
}

/// Holds an exclusive flock(2) on the fixture folder's lock file, so that
/// one process makes a shared fixture while the others wait for it.
class FixtureLock {
 public:
  FixtureLock() {
    fd_ = ::open((shared_fixture_folder() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open the fixture lock");
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) throw std::runtime_error("cannot lock the fixtures");
    }
  }
  FixtureLock(const FixtureLock&) = delete;
  FixtureLock& operator=(const FixtureLock&) = delete;
  ~FixtureLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

/// The publisher's key pair (key.pem, public.pem), made with the openssl
/// program once per test program.
inline const fs::path& publisher_keys() {
  static const fs::path keys = [] {
    const fs::path folder = shared_fixture_folder() / "keys";
    FixtureLock lock;
    if (!fs::exists(folder / "public.pem")) {
      // Made aside and renamed, so a process killed half-way leaves no
      // half-made pair under the name.
      std::string pattern = (shared_fixture_folder() / ".keys-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      release_tool({"keygen", pattern});
      fs::remove_all(folder);
      fs::rename(pattern, folder);
    }
    return folder;
  }();
  return keys;
}

/// The publisher's signed array for the JSON array of manifests
/// `manifests`, signed with publisher_keys(); each distinct input is signed
/// by the publisher once and its answer kept.
inline std::string publisher_signed(const std::string& manifests) {
  const fs::path answer = shared_fixture_folder() / "signed" / (sha256_hex(manifests) + ".json");
  if (!fs::exists(answer)) {
    TempDir dir;
    write_file(dir / "in.json", manifests);
    release_tool({"sign", (publisher_keys() / "key.pem").string(), (dir / "in.json").string(),
                  (dir / "out.json").string()});
    // Published whole by a rename within the folder: a reader sees the old
    // name absent or the complete answer.
    const fs::path temporary = answer.string() + "." + std::to_string(::getpid()) + ".tmp";
    fs::copy_file(dir / "out.json", temporary, fs::copy_options::overwrite_existing);
    fs::rename(temporary, answer);
  }
  return read_file(answer);
}

}  // namespace brackmoor::updates::testing
