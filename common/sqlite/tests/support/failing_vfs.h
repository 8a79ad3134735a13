// A SQLite VFS for tests that fails chosen writes on demand: registered
// under its own name, it passes everything to the default VFS and its files
// until it is told to fail the writes to the write-ahead log or every sync.
// A connection opened with OpenOptions::vfs set to its name then sees
// COMMIT fail with SQLite's I/O error.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace brackmoor::common::sqlite::testing {

/// Which operation the VFS fails.
enum class VfsFault {
  None,      ///< pass everything through
  WalWrite,  ///< every write to a write-ahead log file (SQLITE_IOERR_WRITE)
  Sync,      ///< every sync of any file (SQLITE_IOERR_FSYNC)
};

/// The registered VFS; unregistered when destroyed (after every connection
/// that uses it is closed).
class FailingVfs {
 public:
  /// Registers the VFS as `name` over the default VFS (not as the default).
  explicit FailingVfs(std::string name);
  FailingVfs(const FailingVfs&) = delete;
  FailingVfs& operator=(const FailingVfs&) = delete;
  ~FailingVfs();

  /// The name to open connections with.
  const std::string& name() const { return name_; }
  /// Fails `fault` from now on (None stops failing).
  void fail(VfsFault fault) { fault_.store(fault); }
  /// How many operations were failed so far.
  int failures() const { return failures_.load(); }

  struct Shim;

 private:
  friend struct Shim;
  std::string name_;
  std::atomic<VfsFault> fault_{VfsFault::None};
  std::atomic<int> failures_{0};
  std::unique_ptr<Shim> shim_;
};

}  // namespace brackmoor::common::sqlite::testing
