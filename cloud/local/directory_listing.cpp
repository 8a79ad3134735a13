// Folder listings by getdents64, each record checked.
#include "cloud/local/directory_listing.h"

#include "cloud/local/local_failures.h"
#include "common/os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace brackmoor::cloud::local {

namespace {

using common::os::UniqueFd;

// What one getdents64 call may answer.
constexpr std::size_t kListingBuffer = 65'536;
// struct linux_dirent64: d_ino (8 bytes), d_off (8), d_reclen (2), d_type
// (1), then the name with its NUL; records are padded to 8 bytes.
constexpr std::size_t kRecordInode = 0;
// d_ino and d_off take 8 bytes each, so the length sits at 8 + 8 = 16, the type at 16 + 2 = 18 and
// the name at 18 + 1 = 19.
constexpr std::size_t kRecordLength = 16;
constexpr std::size_t kRecordType = 18;
constexpr std::size_t kRecordName = 19;
constexpr std::size_t kRecordAlignment = 8;
// The header, a one-byte name and its NUL, padded.
constexpr std::size_t kSmallestRecord = 24;

// Copies the bytes out because a field may lie at an address not aligned for T. There is no bounds
// check: the caller makes sure that `at` plus the size of T stays inside the record.
template <typename T>
T listing_field(std::span<const std::byte> record, std::size_t at) {
  T value{};
  std::memcpy(&value, record.data() + at, sizeof value);
  return value;
}

// Fills the types the file system did not report with what lstat says
// now; an entry gone since keeps DT_UNKNOWN.
void listing_fill_unknown_types(int dir_fd, std::vector<DirectoryEntry>& entries) {
  for (DirectoryEntry& entry : entries) {
    if (entry.type != DT_UNKNOWN) continue;
    struct stat st {};
    // Not following links gives a symbolic link its own type, DT_LNK, rather than that of its
    // target.
    if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.type = static_cast<std::uint8_t>(IFTODT(st.st_mode));
    }
  }
}

}  // namespace

// An entry still at DT_UNKNOWN counts as no directory.
bool listed_as_directory(const DirectoryEntry& entry) { return entry.type == DT_DIR; }

namespace detail {

bool parse_directory_records(std::span<const std::byte> answer, std::vector<DirectoryEntry>& into) {
  // Records collect here first, so a malformed one late in the answer leaves `into` untouched.
  std::vector<DirectoryEntry> parsed;
  while (!answer.empty()) {
    // Tested before the length is read, since that field ends at byte 18 and must lie inside the
    // answer.
    if (answer.size() < kSmallestRecord) return false;
    const auto length = listing_field<std::uint16_t>(answer, kRecordLength);
    // With 56 bytes left, a length of 32 passes and leaves 24. 20 is too small, 28 is not a
    // multiple of 8, and 64 runs past the end. A length of 0 fails the first test, which keeps the
    // loop from standing still.
    if (length < kSmallestRecord || length % kRecordAlignment != 0 || length > answer.size()) return false;
    const std::span<const std::byte> record = answer.first(length);
    const auto* name = reinterpret_cast<const char*>(record.data() + kRecordName);
    // The search ends with the record: one of 24 bytes has 24 - 19 = 5 bytes for the name, its NUL
    // and padding.
    const void* end = std::memchr(name, '\0', length - kRecordName);
    if (end == nullptr) return false;
    const std::string_view text(name, static_cast<std::size_t>(static_cast<const char*>(end) - name));
    if (text.empty() || text.find('/') != std::string_view::npos) return false;
    parsed.push_back(DirectoryEntry{std::string(text), listing_field<std::uint64_t>(record, kRecordInode),
                                    listing_field<std::uint8_t>(record, kRecordType)});
    answer = answer.subspan(length);
  }
  into.insert(into.end(), std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
  return true;
}

}  // namespace detail

std::expected<std::vector<DirectoryEntry>, CloudError> list_directory_entries(int dir_fd) {
  // A duplicated descriptor would share the caller's read position; opening "." gives a separate
  // one.
  UniqueFd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return detail::refuse(CloudErrorKind::SecureStorageFailed);
  std::vector<DirectoryEntry> entries;
  while (true) {
    // Zeroed and aligned afresh for every call.
    const auto buffer = std::make_unique<std::uint64_t[]>(kListingBuffer / sizeof(std::uint64_t));
    const long got = ::syscall(SYS_getdents64, folder.get(), buffer.get(), kListingBuffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return detail::refuse(CloudErrorKind::SecureStorageFailed);
    }
    if (got == 0) break;
    if (static_cast<std::size_t>(got) > kListingBuffer) return detail::refuse(CloudErrorKind::SecureStorageFailed);
    const std::span<const std::byte> answer(reinterpret_cast<const std::byte*>(buffer.get()),
                                            static_cast<std::size_t>(got));
    if (!detail::parse_directory_records(answer, entries)) return detail::refuse(CloudErrorKind::SecureStorageFailed);
  }
  // Runs after the last read and through the same opened folder, so the names are looked up where
  // they were listed.
  listing_fill_unknown_types(folder.get(), entries);
  return entries;
}

std::expected<bool, CloudError> directory_is_empty(int dir_fd) {
  auto entries = list_directory_entries(dir_fd);
  if (!entries) return std::unexpected(entries.error());
  // Entries may come in any order, so the dot names are skipped by name, not by position. A
  // listing of ".", "item" and ".." answers false at "item".
  for (const DirectoryEntry& entry : *entries) {
    if (entry.name != "." && entry.name != "..") return false;
  }
  return true;
}

}  // namespace brackmoor::cloud::local
