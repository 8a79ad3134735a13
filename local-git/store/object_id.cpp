/*
 * Converts ids between raw bytes, 40-digit hexadecimal text and the SHA-1 of an object's bytes;
 * parsing text checks its input, while the raw form leaves the length to the caller.
 */
#include "local-git/store/object_id.h"

#include <cstring>

#include "common/crypto/crypto.h"

namespace brackmoor::local_git {

namespace {
constexpr std::string_view kBadObjectIdText = "object ID must be exactly 40 hexadecimal characters";

int object_id_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// The bytes must be the whole object, header and NUL included; a payload hashed alone gives a
// different id.
ObjectId compute_object_id(std::string_view bytes) { return ObjectId{common::crypto::sha1(bytes)}; }

std::string object_id_hex(const ObjectId& id) { return common::crypto::to_hex(id.bytes); }

std::string object_id_line(const ObjectId& id) { return object_id_hex(id) + "\n"; }

std::expected<ObjectId, LocalGitError> parse_object_id(std::string_view text) {
  ObjectId id;
  // Checked first, so that the loop's indices, which run up to 39, stay inside the text.
  if (text.size() != 40) return std::unexpected(LocalGitError::invalid_input(std::string(kBadObjectIdText)));
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    const int high = object_id_nibble(text[2 * i]);
    const int low = object_id_nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::unexpected(LocalGitError::invalid_input(std::string(kBadObjectIdText)));
    }
    // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
    id.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

ObjectId object_id_from_raw(std::string_view raw) {
  ObjectId id;
  std::memcpy(id.bytes.data(), raw.data(), id.bytes.size());
  return id;
}

}  // namespace brackmoor::local_git
