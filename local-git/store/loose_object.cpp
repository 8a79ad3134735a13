/*
 * Maps an object id to its file and turns that file's compressed bytes back into a checked kind
 * and payload. read_object opens the fan-out folder, reads the file under a size cap and hands the
 * bytes to decode_object, which inflates them, takes the header apart and compares first the
 * declared size and then the hash. An object is returned only when its content hashes to the id
 * asked for. The batch writer uses the same decoder to compare a file already in the store with
 * the object it is adding.
 */
#include "local-git/store/loose_object.h"

#include <fmt/format.h>

#include "common/text/text.h"
#include "local-git/store/relative_files.h"
#include "local-git/store/zlib_stream.h"

namespace brackmoor::local_git {

namespace {
constexpr std::string_view kCompressedTooLargeText = "compressed Git object exceeds the maximum size";
constexpr std::string_view kObjectMissingText = "object {}";
constexpr std::string_view kNoNulText = "object header has no NUL terminator";
constexpr std::string_view kHeaderTooLongText = "object header is too long";
constexpr std::string_view kHeaderNotAsciiText = "object header is not ASCII";
constexpr std::string_view kHeaderMalformedText = "object header is malformed";
constexpr std::string_view kBadTypeOrSizeText = "object header has an invalid type or size";
constexpr std::string_view kBadSizeText = "object size is invalid";
constexpr std::string_view kSizeMismatchText = "object size does not match its payload";
constexpr std::string_view kDecompressedTooLargeText = "decompressed Git object exceeds the maximum size";
constexpr std::string_view kBytesMismatchText = "object bytes do not match ID {}";
constexpr std::string_view kTreeTooLargeText = "tree object exceeds the size limit";
constexpr std::string_view kCommitTooLargeText = "commit object exceeds the size limit";
constexpr std::size_t kMaxObjectHeader = 64;

// Accepts only the plain spelling that the writer produces: "0" and "120" pass, while "", "007"
// and "+5" do not.
bool is_decimal_size(std::string_view digits) {
  if (digits.empty()) return false;
  if (digits.size() > 1 && digits.front() == '0') return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

bool is_object_kind(std::string_view kind) { return kind == "blob" || kind == "tree" || kind == "commit"; }

ObjectPath object_path(const ObjectId& id) {
  std::string hex = object_id_hex(id);
  return {hex.substr(0, 2), hex.substr(2)};
}

std::expected<StoredObject, LocalGitError> decode_object(std::string_view stored,
                                                         const ObjectId& expected) {
  using E = LocalGitError;
  auto corrupt = [](std::string_view text) { return std::unexpected(E::corrupt(std::string(text))); };
  // Checked before inflating, so that an oversized file costs no decompression.
  if (stored.size() > kMaxStoredObject) {
    return std::unexpected(E::limit_exceeded(std::string(kCompressedTooLargeText)));
  }
  auto inflated = inflate_object(stored, kInflateCap);
  if (!inflated) return std::unexpected(inflated.error());
  const std::string_view data(*inflated);
  const std::size_t nul = data.find('\0');
  if (nul == std::string_view::npos) return corrupt(kNoNulText);
  if (nul > kMaxObjectHeader) return corrupt(kHeaderTooLongText);
  const std::string_view header = data.substr(0, nul);
  if (!common::text::is_valid_utf8(header)) return corrupt(kHeaderNotAsciiText);
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos) return corrupt(kHeaderMalformedText);
  const std::string_view kind = header.substr(0, space);
  const std::string_view digits = header.substr(space + 1);
  if (!is_object_kind(kind) || !is_decimal_size(digits)) return corrupt(kBadTypeOrSizeText);
  // The text is all digits by now, but the number can still be too big: 18446744073709551616 is
  // one more than 64 bits hold.
  const auto size = common::text::parse_u64(digits);
  if (!size) return corrupt(kBadSizeText);
  const std::string_view payload = data.substr(nul + 1);
  if (*size != payload.size()) return corrupt(kSizeMismatchText);
  if (*size > kMaxObjectPayload) {
    return std::unexpected(E::limit_exceeded(std::string(kDecompressedTooLargeText)));
  }
  // The id covers header and payload together, so the hash runs over data, not over payload.
  if (compute_object_id(data) != expected) {
    return std::unexpected(
        E::corrupt(fmt::format(fmt::runtime(kBytesMismatchText), object_id_hex(expected))));
  }
  // The limits per kind come after the hash: an intact but oversized tree is reported as over the
  // limit, a damaged one as corrupt.
  if (kind == "tree" && payload.size() > kMaxTreePayload) {
    return std::unexpected(E::limit_exceeded(std::string(kTreeTooLargeText)));
  }
  if (kind == "commit" && payload.size() > kMaxCommitPayload) {
    return std::unexpected(E::limit_exceeded(std::string(kCommitTooLargeText)));
  }
  // kind is a view into *inflated. Braces evaluate left to right, so it is copied before the
  // string is moved away; the views data, header, kind and payload must not be used after this
  // line.
  StoredObject object{std::string(kind), std::move(*inflated)};
  // For "blob 5", a NUL and "hello", nul is 6, so 7 bytes go and "hello" stays.
  object.payload.erase(0, nul + 1);
  return object;
}

std::expected<StoredObject, LocalGitError> read_object(int objects_fd, const ObjectId& id) {
  const ObjectPath path = object_path(id);
  // A missing fan-out folder stays an Io not-found error.
  auto folder = open_directory_at(objects_fd, path.folder, false);
  if (!folder) return std::unexpected(folder.error());
  auto stored = read_file_at(folder->get(), path.file, kMaxStoredObject);
  if (!stored) return std::unexpected(stored.error());
  // A missing file becomes NotFound, unlike a missing folder, so a caller asking whether an object
  // exists has to test for both.
  if (!*stored) {
    return std::unexpected(LocalGitError::not_found(
        fmt::format(fmt::runtime(kObjectMissingText), object_id_hex(id))));
  }
  return decode_object(**stored, id);
}

}  // namespace brackmoor::local_git
