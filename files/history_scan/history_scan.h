// The source capture of local history: a project folder walked by
// descriptors, honouring the .gitignore files inside it, leaving out
// version-control, dependency, build and cache folders, credential files and
// files that hold a private key, within limits of size, count, depth and
// time. It only reads, never fails, and says whether anything was left out
// for a reason other than those exclusions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace brackmoor::files {

/// The bounds of one scan.
struct ScanLimits {
  std::uint64_t max_file_bytes = 0;   ///< largest file read (a .gitignore too)
  std::uint64_t max_total_bytes = 0;  ///< largest sum of the taken files
  std::uint64_t max_files = 0;        ///< most files taken
  std::uint64_t max_seconds = 0;      ///< time budget from the scan's start
  bool include_build_output = false;  ///< walk build, dist, release and vendor too
};

/// One taken file.
struct ScannedFile {
  std::string content;      ///< its bytes
  bool executable = false;  ///< its owner execute bit is set
};

/// What a scan took, by "/"-joined path below the project folder.
struct ScanResult {
  std::map<std::string, ScannedFile> files;
  /// False when something was left out for a reason other than the skip
  /// list, a .gitignore rule or the private-key detector.
  bool complete = true;
};

/// The scan's clock; tests hand in their own.
using ScanClock = std::function<std::chrono::steady_clock::time_point()>;

/// Most entries of one folder looked at.
inline constexpr std::size_t kMaxScanFolderEntries = 10'000;
/// Deepest folder walked; the project folder is depth 0.
inline constexpr int kMaxScanDepth = 64;

/// Scans the project folder `root` (made canonical first; a folder that
/// cannot be gives no files, incomplete).
ScanResult scan_history_tree(std::string_view root, const ScanLimits& limits, const ScanClock& clock);
/// The same on the steady clock.
ScanResult scan_history_tree(std::string_view root, const ScanLimits& limits);

/// True when `name` is never captured: version control, dependencies,
/// caches, credentials and keys, and build output unless it is included.
bool is_skipped_scan_name(std::string_view name, bool include_build_output);

/// True when `bytes` hold the begin marker of an unencrypted PKCS #8, RSA,
/// EC, OpenSSH or encrypted PKCS #8 private key followed at once by a line
/// break and a line of at least 32 Base64 characters.
bool contains_private_key_block(std::string_view bytes);

}  // namespace brackmoor::files
