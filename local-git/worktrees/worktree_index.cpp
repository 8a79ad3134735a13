#include "local-git/worktrees/worktree_index.h"

#include <algorithm>
#include <cstdint>

#include "common/crypto/crypto.h"
#include "local-git/store/object_batch.h"
#include "local-git/store/relative_files.h"

namespace brackmoor::local_git {

namespace worktree_index_detail {
constexpr std::string_view kSignature = "DIRC";
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kRegularMode = 0100644;
constexpr std::uint32_t kExecutableMode = 0100755;
constexpr std::size_t kMaxNameInFlags = 0xFFF;
constexpr std::size_t kEntryFixedBytes = 62;
constexpr std::string_view kIndexName = "index";
constexpr std::string_view kLockIndexContext = "lock worktree index";
constexpr std::string_view kIndexClaimPrefix = ".brackmoor-claim-index-";
constexpr std::string_view kBlobKind = "blob";

void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void append_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}
}  // namespace worktree_index_detail

std::expected<std::string, LocalGitError> build_worktree_index(int objects_fd, const TreeFiles& files) {
  using namespace worktree_index_detail;
  std::string index(kSignature);
  append_u32(index, kVersion);
  append_u32(index, static_cast<std::uint32_t>(files.size()));
  // The blobs are the commit's and so already stored; only a missing one is
  // written again, all of them made durable together.
  ObjectBatch batch(objects_fd);
  for (const auto& [path, file] : files) {
    auto blob = batch.add(kBlobKind, file.content);
    if (!blob) return std::unexpected(blob.error());
    // ctime, mtime, device, inode: zero, so that git compares the content.
    for (int field = 0; field < 6; ++field) append_u32(index, 0);
    append_u32(index, file.executable ? kExecutableMode : kRegularMode);
    append_u32(index, 0);  // user id
    append_u32(index, 0);  // group id
    append_u32(index, static_cast<std::uint32_t>(file.content.size() & 0xFFFFFFFFU));
    index.append(blob->raw());
    append_u16(index, static_cast<std::uint16_t>(std::min(path.size(), kMaxNameInFlags)));
    index.append(path);
    // At least one NUL, up to the entry's next multiple of eight bytes.
    const std::size_t padding = 8 - (kEntryFixedBytes + path.size()) % 8;
    index.append(padding, '\0');
  }
  if (auto committed = batch.commit(); !committed) return std::unexpected(committed.error());
  common::crypto::Sha1 checksum;
  checksum.update(index);
  const auto digest = checksum.finish();
  index.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return index;
}

std::expected<void, LocalGitError> write_worktree_index(const LocalRepository& repository, int admin_fd,
                                                        std::string_view index) {
  using namespace worktree_index_detail;
  // The mark lies in the repository folder, where git in the checkout never looks.
  const LockClaim claim{.dir_fd = repository.repository_fd(),
                        .name = std::string(kIndexClaimPrefix) + repository.branch()};
  auto written = write_through_lock_file(admin_fd, kIndexName, index, claim);
  if (written) return {};
  if (written.error().at_lock) return std::unexpected(io_error_context(kLockIndexContext, written.error().error));
  return std::unexpected(written.error().error);
}

}  // namespace brackmoor::local_git
