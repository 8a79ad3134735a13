// Reading one page of a stored tool result. The file is checked before and
// after it is opened, read within a bound, and the record is verified
// against the id and chat asked for and against the count and digest written
// with it before any of its text is handed out.
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "records/tool_evidence/tool_evidence_files.h"
#include "records/tool_evidence/tool_evidence_store.h"
#include "records/tool_evidence/utf16_window.h"

#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace brackmoor::records {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Anything but a regular file is refused: a FIFO or a device could block the
// read or never end.
bool acceptable_evidence_stat(const struct stat& st) {
  // A file of exactly the limit still passes. The same rule judges the name before the open and
  // the descriptor after it.
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kToolEvidenceFileLimit;
}

// Works relative to the folder's descriptor, so replacing the folder's path meanwhile does not
// redirect it. Any failure is returned as a storage error, and no partial bytes are handed out.
common::Result<std::string> read_evidence_bytes(int dir_fd, const std::string& name) {
  struct stat before {};
  if (::fstatat(dir_fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(common::CoreError::storage(common::os::describe_errno(errno)));
  }
  if (!acceptable_evidence_stat(before))
    return std::unexpected(common::CoreError::storage(std::string(kInvalidToolEvidenceFileText)));

  // O_NOFOLLOW refuses a link put in place since the check, and O_NONBLOCK keeps the open from
  // waiting on a FIFO that has no writer.
  common::os::UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::unexpected(common::CoreError::storage(common::os::describe_errno(errno)));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0)
    return std::unexpected(common::CoreError::storage(common::os::describe_errno(errno)));
  // The name may have been given to another file between the two calls; what the descriptor refers
  // to can no longer change.
  if (!acceptable_evidence_stat(opened))
    return std::unexpected(common::CoreError::storage(std::string(kInvalidOpenedToolEvidenceFileText)));

  // One byte past the limit tells a file that grew after the checks.
  constexpr std::size_t kReadCap = kToolEvidenceFileLimit + 1;
  std::string bytes;
  // One byte more than the size seen lets an unchanged file finish without growing the buffer: 100
  // bytes get a buffer of 101, the first read can fill 100, and the next asks for one byte and
  // gets 0, the end.
  bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(before.st_size) + 1, kReadCap));
  std::size_t filled = 0;
  while (filled < kReadCap) {
    // Reached when the file is longer than it was at the check. The buffer must have room before
    // each read, since a read of zero bytes would return 0 and pass for the end of the file.
    if (filled == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kReadCap));
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::CoreError::storage(common::os::describe_errno(errno)));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  file.reset();
  if (filled > kToolEvidenceFileLimit)
    return std::unexpected(common::CoreError::storage(std::string(kToolEvidenceReadLimitText)));
  return bytes;
}

// A missing member, one that is not a string and one with another value all answer false.
bool evidence_string_is(const bj::object& record, std::string_view key, std::string_view expected) {
  const bj::value* value = record.if_contains(key);
  return value != nullptr && value->is_string() && std::string_view(value->get_string()) == expected;
}

// "characters" counts only when it is a non-negative integer.
std::optional<std::uint64_t> recorded_characters(const bj::object& record) {
  const bj::value* value = record.if_contains("characters");
  if (value == nullptr) return std::nullopt;
  // Boost.JSON holds signed and unsigned integers as different kinds, so both are asked for. With
  // no usable count the caller skips its comparison.
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

bj::value copy_or_null(const bj::object& record, std::string_view key) {
  const bj::value* value = record.if_contains(key);
  return value != nullptr ? *value : bj::value(nullptr);
}

}  // namespace

// The lock is held until return, covering the shared folder_entry_synced flag as well as the file
// work. The id's form is checked before it becomes part of a file name, and the first check that
// fails decides the error. Offset and limit count UTF-16 units, not bytes.
common::Result<ToolEvidencePage> read_tool_evidence(ToolEvidenceStore& store, std::string_view id,
                                                    std::string_view chat_id, std::optional<std::int64_t> offset,
                                                    std::optional<std::int64_t> limit) {
  auto held = store.lock_.take();
  if (!held) return std::unexpected(held.error());
  auto folder = ensure_tool_evidence_directory(store.folder_, (**held).folder_entry_synced);
  if (!folder) return std::unexpected(folder.error());
  auto path = tool_evidence_path(store.folder_, id);
  if (!path) return std::unexpected(path.error());

  auto bytes = read_evidence_bytes(folder->get(), path->filename().string());
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = common::json::parse(*bytes);
  if (!parsed) return std::unexpected(common::CoreError::storage(parsed.error().display()));
  // Frees the raw bytes before the checks, so a large record is not held both raw and parsed.
  bytes->clear();
  bytes->shrink_to_fit();

  // Static, so that the reference below binds to an existing object and nothing is copied. A
  // record that is not a JSON object counts as having no members and fails the id check.
  static const bj::object kNoMembers;
  const bj::object& record = parsed->is_object() ? parsed->get_object() : kNoMembers;
  if (!evidence_string_is(record, "id", id))
    return std::unexpected(common::CoreError::storage(std::string(kToolEvidenceIdMismatchText)));
  if (!evidence_string_is(record, "chatId", chat_id)) {
    return std::unexpected(common::CoreError::storage(std::string(kToolEvidenceOtherChatText)));
  }
  const bj::value* text_value = record.if_contains("text");
  if (text_value == nullptr || !text_value->is_string()) {
    return std::unexpected(common::CoreError::storage(std::string(kInvalidToolEvidenceTextText)));
  }
  // A view into the parsed record, which must therefore outlive every use of it below.
  const std::string_view text = text_value->get_string();
  // An é is two bytes but one unit, and an emoji beyond the basic plane is four bytes and two
  // units.
  const std::uint64_t total = measure_utf16(text, 0).units;
  if (auto recorded = recorded_characters(record); recorded && *recorded != total) {
    return std::unexpected(common::CoreError::storage(std::string(kToolEvidenceCountMismatchText)));
  }
  if (const bj::value* digest = record.if_contains("sha256"); digest != nullptr && digest->is_string()) {
    if (std::string_view(digest->get_string()) != common::crypto::sha256_hex(text)) {
      return std::unexpected(common::CoreError::storage(std::string(kToolEvidenceIntegrityText)));
    }
  }

  // A missing or negative offset starts at 0. A limit of 0 or less becomes 1, so a page always
  // moves forward, and a larger one is cut to kToolEvidenceMaxPage.
  const std::int64_t start = offset && *offset > 0 ? *offset : 0;
  const std::int64_t count =
      limit ? std::clamp(*limit, std::int64_t{1}, kToolEvidenceMaxPage) : kToolEvidenceDefaultPage;
  ToolEvidencePage page;
  page.id = std::string(id);
  page.tool = copy_or_null(record, "tool");
  page.at = copy_or_null(record, "at");
  page.offset = start;
  // start + count saturates; a start past every text has no next page.
  const std::int64_t next = start > std::numeric_limits<std::int64_t>::max() - count
                                ? std::numeric_limits<std::int64_t>::max()
                                : start + count;
  // Set only while text remains: with 250 units and a limit of 100, offset 100 gives 200, while
  // offset 200 gives 300 and so no next page.
  if (static_cast<std::uint64_t>(next) < total) page.next_offset = next;
  page.total_characters = total;
  const bj::value* truncated = record.if_contains("truncated");
  page.truncated_at_storage = truncated != nullptr && truncated->is_bool() && truncated->get_bool();
  // Copied into a string of its own, because the parsed record ends with this function.
  page.content = std::string(utf16_window(text, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(count)));
  return page;
}

}  // namespace brackmoor::records
