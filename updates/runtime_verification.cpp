/*
 * Proves files on disk against recorded sizes and SHA-256 digests. For a folder, a recursive walk
 * first collects the files, their names are then compared with the records as a set, and only when
 * the sets agree is content hashed, so a stray or absent file is reported without hashing
 * anything. The agent program has its own single-file check, which also looks at the execute
 * permission. The first mismatch ends either check.
 */
#include "updates/runtime_verification.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "updates/digests.h"
#include "updates/payload_paths.h"
#include "updates/real_directory.h"

namespace brackmoor::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotExactMatch = "directory does not exactly match signed inventory";
constexpr std::string_view kAgentNotVerified = "agent is not a verified regular executable";

// Splits a path into its components and drops empty ones. "/opt/app/" yields "/", "opt", "app" and
// an empty last name for the trailing slash; if that were kept, the prefix comparison in the walk
// would fail for every file below such a root.
std::vector<fs::path> names_of(const fs::path& path) {
  std::vector<fs::path> names;
  for (const fs::path& component : path) {
    if (!component.empty()) names.push_back(component);
  }
  return names;
}

}  // namespace

// root stays fixed through the recursion while folder descends, and one list is shared, so the
// file limit counts the whole tree. After an error, list keeps what was appended before it.
std::expected<void, UpdateError> check_safe_relative_path(const fs::path& root,
                                                          const fs::path& folder,
                                                          std::vector<PayloadFile>& list) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(UpdateError::io(ec));
  const std::vector<fs::path> root_names = names_of(root);
  // A failed increment turns the iterator into the end iterator, which leaves the loop as if the
  // folder were finished; the test of ec after the loop tells the two apart.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    // The status is taken without following links, so a link to a folder is refused rather than
    // walked.
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (ec) return std::unexpected(UpdateError::io(ec));
    if (fs::is_symlink(status)) {
      return std::unexpected(UpdateError::invalid_metadata("symlinks are not accepted in payload"));
    }
    if (fs::is_directory(status)) {
      if (auto ok = check_safe_relative_path(root, entry, list); !ok) return ok;
      continue;
    }
    const std::vector<fs::path> entry_names = names_of(entry);
    if (entry_names.size() <= root_names.size() ||
        !std::equal(root_names.begin(), root_names.end(), entry_names.begin())) {
      return std::unexpected(UpdateError::invalid_metadata("payload escaped root"));
    }
    fs::path relative;
    for (std::size_t i = root_names.size(); i < entry_names.size(); ++i) relative /= entry_names[i];
    auto texts = joined_relative_path_text(relative, PathWalk::Payload);
    if (!texts) return std::unexpected(texts.error());
    std::string joined = std::move(*texts);
    if (!is_safe_payload_path(joined, kRuntimeGroups)) {
      return std::unexpected(UpdateError::invalid_metadata("unsafe path: " + joined));
    }
    // Tested before appending: the 4,096th file is still listed and the 4,097th is refused.
    if (list.size() >= kMaxPayloadFiles) {
      return std::unexpected(UpdateError::invalid_metadata("too many payload files"));
    }
    list.push_back(PayloadFile{std::move(joined), entry});
  }
  if (ec) return std::unexpected(UpdateError::io(ec));
  return {};
}

std::expected<void, UpdateError> verify_directory_against_records(const fs::path& folder,
                                                                  const FileRecordMap& files) {
  if (auto ok = check_real_directory_chain(folder); !ok) return ok;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(UpdateError::io_errno(errno));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(UpdateError::invalid_metadata("payload root must be a real directory"));
  }
  std::vector<PayloadFile> found;
  if (auto ok = check_safe_relative_path(folder, folder, found); !ok) return ok;
  // Directory order is unspecified; sorting makes the first file reported as wrong the same on
  // every run.
  std::sort(found.begin(), found.end(),
            [](const PayloadFile& a, const PayloadFile& b) { return a.relative < b.relative; });
  // Equal counts, with every found path recorded, leave no record without its file. Three files
  // against three records still fail below if one name differs.
  if (found.size() != files.size()) {
    return std::unexpected(UpdateError::invalid_metadata(std::string(kNotExactMatch)));
  }
  for (const PayloadFile& file : found) {
    if (!files.contains(file.relative)) {
      return std::unexpected(UpdateError::invalid_metadata(std::string(kNotExactMatch)));
    }
  }
  for (const PayloadFile& file : found) {
    const FileRecord& record = files.at(file.relative);
    if (::lstat(file.path.c_str(), &st) != 0) return std::unexpected(UpdateError::io_errno(errno));
    // The cheap comparison of type and size comes before the digest, so a file of the wrong length
    // is never read.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != record.bytes) {
      return std::unexpected(
          UpdateError::invalid_metadata("file size/type/mode mismatch: " + file.relative));
    }
    auto digest = hash_regular_file(file.path);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != record.sha256) {
      return std::unexpected(UpdateError::invalid_metadata("file hash mismatch: " + file.relative));
    }
  }
  return {};
}

std::expected<void, UpdateError> verify_agent_file(const fs::path& path, const FileRecord& record) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(UpdateError::io_errno(errno));
  // The disk's owner execute bit and the record's mark must both be set: mode 0644 fails here,
  // before any hashing, while 0755 goes on. S_ISREG on an lstat result also rules out links.
  const bool plausible = S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0 && record.executable &&
                         static_cast<std::uint64_t>(st.st_size) == record.bytes;
  if (!plausible)
    return std::unexpected(UpdateError::invalid_metadata(std::string(kAgentNotVerified)));
  auto digest = hash_regular_file(path);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != record.sha256) {
    return std::unexpected(UpdateError::invalid_metadata(std::string(kAgentNotVerified)));
  }
  return {};
}

}  // namespace brackmoor::updates
