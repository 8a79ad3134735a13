#include "files/history_scan/history_scan.h"

#include "common/os/files.h"
#include "common/text/text.h"
#include "files/history_scan/gitignore_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace brackmoor::files {

namespace {

namespace os = common::os;

constexpr std::array<std::string_view, 22> kAlwaysSkipped = {
    ".git",    ".ssh",   ".aws",   ".kube",   ".azure",  ".codex",       ".npmrc",       ".netrc",
    ".claude", ".pypirc", ".git-credentials", ".next", ".venv", ".cache", "venv", "target", "node_modules",
    "__pycache__", "credentials.json", "secrets.json", "id_rsa", "id_ed25519"};
constexpr std::array<std::string_view, 5> kKeySuffixes = {".pem", ".key", ".p12", ".pfx", ".keystore"};
constexpr std::array<std::string_view, 4> kBuildOutput = {"build", "dist", "release", "vendor"};
// Tried in this order; each must be followed by a line break and a Base64 line.
constexpr std::array<std::string_view, 5> kKeyMarkers = {
    "-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN EC PRIVATE KEY-----",
    "-----BEGIN OPENSSH PRIVATE KEY-----", "-----BEGIN ENCRYPTED PRIVATE KEY-----"};
constexpr std::size_t kMinKeyLine = 32;

bool is_base64_byte(unsigned char c) { return std::isalnum(c) != 0 || c == '+' || c == '/' || c == '='; }

bool key_block_at(std::string_view bytes, std::size_t after_marker) {
  std::size_t at = after_marker;
  if (at < bytes.size() && bytes[at] == '\n') {
    ++at;
  } else if (at + 1 < bytes.size() && bytes[at] == '\r' && bytes[at + 1] == '\n') {
    at += 2;
  } else {
    return false;
  }
  if (at >= bytes.size()) return false;
  std::size_t end = bytes.find_first_of("\r\n", at);
  if (end == std::string_view::npos) end = bytes.size();
  if (end - at < kMinKeyLine) return false;
  return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(end),
                     [](char c) { return is_base64_byte(static_cast<unsigned char>(c)); });
}

/// The rules of one .gitignore file and the folder (a "/"-ended prefix, or
/// empty for the project folder) they are rooted at.
struct RulesInForce {
  std::shared_ptr<const GitignoreRules> rules;
  std::string base;
};

class Walk {
 public:
  Walk(const ScanLimits& limits, const ScanClock& clock) : limits_(limits), clock_(clock), start_(clock()) {}

  ScanResult take() { return std::move(result_); }

  void folder(const os::UniqueFd& fd, const std::string& prefix, std::vector<RulesInForce>& rules, int depth) {
    if (depth > kMaxScanDepth || out_of_time()) return incomplete();
    const std::size_t inherited = rules.size();
    if (!add_gitignore(fd, prefix, rules)) return incomplete();
    std::optional<std::vector<std::string>> names = list(fd);
    if (names) visit(fd, prefix, *names, rules, depth);
    rules.resize(inherited);
  }

 private:
  void incomplete() { result_.complete = false; }

  bool out_of_time() const { return clock_() - start_ > std::chrono::seconds(limits_.max_seconds); }

  bool at_limit() const {
    return result_.files.size() >= limits_.max_files || total_ >= limits_.max_total_bytes || out_of_time();
  }

  // A folder's own .gitignore; false leaves the whole folder out.
  bool add_gitignore(const os::UniqueFd& fd, const std::string& prefix, std::vector<RulesInForce>& rules) {
    struct stat info {};
    if (::fstatat(fd.get(), ".gitignore", &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return false;
    std::optional<std::string> text = read_file(fd, ".gitignore");
    if (!text || !common::text::is_valid_utf8(*text)) return false;
    std::optional<GitignoreRules> parsed = GitignoreRules::parse(*text);
    if (!parsed) return false;
    rules.push_back({std::make_shared<const GitignoreRules>(std::move(*parsed)), prefix});
    return true;
  }

  // At most kMaxScanFolderEntries names; a listing cut short or an unreadable
  // entry lowers complete, a folder that cannot be listed gives none.
  std::optional<std::vector<std::string>> list(const os::UniqueFd& fd) {
    const int copy = ::dup(fd.get());
    if (copy < 0) return incomplete(), std::nullopt;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
    if (!dir) {
      ::close(copy);
      return incomplete(), std::nullopt;
    }
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) incomplete();
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (names.size() == kMaxScanFolderEntries) {
        incomplete();
        break;
      }
      names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void visit(const os::UniqueFd& fd, const std::string& prefix, const std::vector<std::string>& names,
             std::vector<RulesInForce>& rules, int depth) {
    for (const std::string& name : names) {
      if (at_limit()) return incomplete();
      if (!common::text::is_valid_utf8(name)) {
        incomplete();
        continue;
      }
      if (is_skipped_scan_name(name, limits_.include_build_output)) continue;
      struct stat info {};
      if (::fstatat(fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        incomplete();
        continue;
      }
      const bool is_directory = S_ISDIR(info.st_mode);
      const std::string path = prefix + name;
      // An ignored entry is left out before its kind is judged, so an
      // ignored link or FIFO never makes the capture partial.
      if (is_ignored(path, is_directory, rules)) continue;
      if (is_directory) {
        const int child = ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          incomplete();
          continue;
        }
        folder(os::UniqueFd(child), path + "/", rules, depth + 1);
        continue;
      }
      if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > limits_.max_file_bytes) {
        incomplete();
        continue;
      }
      bool executable = false;
      std::optional<std::string> content = read_file(fd, name, &executable);
      if (!content) {
        incomplete();
        continue;
      }
      if (total_ + content->size() > limits_.max_total_bytes) return incomplete();
      if (contains_private_key_block(*content)) continue;
      total_ += content->size();
      result_.files.emplace(path, ScannedFile{.content = std::move(*content), .executable = executable});
    }
  }

  static bool is_ignored(const std::string& path, bool is_directory, const std::vector<RulesInForce>& rules) {
    bool ignored = false;
    for (const RulesInForce& in_force : rules) {
      const std::string_view relative = std::string_view(path).substr(in_force.base.size());
      if (std::optional<bool> decided = in_force.rules->decide(relative, is_directory)) ignored = *decided;
    }
    return ignored;
  }

  // A regular file opened without following a link or waiting on a FIFO,
  // read whole within the file limit; one that grew past it is refused.
  std::optional<std::string> read_file(const os::UniqueFd& fd, const std::string& name, bool* executable = nullptr) {
    os::UniqueFd file(::openat(fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (executable) *executable = (info.st_mode & S_IXUSR) != 0;
    return read_bounded(file.get(), static_cast<std::uint64_t>(info.st_size));
  }

  // Reads into room for the size the file had plus one byte, so a file that
  // grew shows as more and the whole read costs no copy.
  std::optional<std::string> read_bounded(int file, std::uint64_t expected) const {
    std::string content;
    std::size_t length = 0;
    std::size_t room = static_cast<std::size_t>(std::min(expected, limits_.max_file_bytes)) + 1;
    for (;;) {
      if (length == room) room = static_cast<std::size_t>(std::min<std::uint64_t>(room * 2, limits_.max_file_bytes + 1));
      ssize_t count = 0;
      content.resize_and_overwrite(room, [&](char* data, std::size_t) {
        count = ::read(file, data + length, room - length);
        return length + static_cast<std::size_t>(std::max<ssize_t>(count, 0));
      });
      if (count < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (count == 0) break;
      length += static_cast<std::size_t>(count);
      if (length > limits_.max_file_bytes) return std::nullopt;
    }
    content.resize(length);
    return content;
  }

  const ScanLimits& limits_;
  const ScanClock& clock_;
  std::chrono::steady_clock::time_point start_;
  ScanResult result_;
  std::uint64_t total_ = 0;
};

}  // namespace

bool is_skipped_scan_name(std::string_view name, bool include_build_output) {
  if (name.size() < 4) return false;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (std::find(kAlwaysSkipped.begin(), kAlwaysSkipped.end(), lower) != kAlwaysSkipped.end()) return true;
  if (lower.starts_with(".env")) return true;
  for (std::string_view suffix : kKeySuffixes) {
    if (lower.ends_with(suffix)) return true;
  }
  return !include_build_output && std::find(kBuildOutput.begin(), kBuildOutput.end(), lower) != kBuildOutput.end();
}

bool contains_private_key_block(std::string_view bytes) {
  for (std::string_view marker : kKeyMarkers) {
    for (std::size_t at = bytes.find(marker); at != std::string_view::npos; at = bytes.find(marker, at + 1)) {
      if (key_block_at(bytes, at + marker.size())) return true;
    }
  }
  return false;
}

ScanResult scan_history_tree(std::string_view root, const ScanLimits& limits, const ScanClock& clock) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(root), error);
  if (error) return ScanResult{.files = {}, .complete = false};
  auto fd = os::open_directory(canonical);
  Walk walk(limits, clock);
  if (!fd) return ScanResult{.files = {}, .complete = false};
  std::vector<RulesInForce> rules;
  walk.folder(*fd, "", rules, 0);
  return walk.take();
}

ScanResult scan_history_tree(std::string_view root, const ScanLimits& limits) {
  const ScanClock steady = [] { return std::chrono::steady_clock::now(); };
  return scan_history_tree(root, limits, steady);
}

}  // namespace brackmoor::files
