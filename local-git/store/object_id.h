// Git object ids: the SHA-1 of an object's header and payload.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "local-git/store/local_git_error.h"

namespace brackmoor::local_git {

/// A SHA-1 object id; ids compare bytewise.
struct ObjectId {
  std::array<std::uint8_t, 20> bytes{};  ///< the digest

  /// The 20 bytes as they stand in a tree entry.
  std::string_view raw() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  auto operator<=>(const ObjectId&) const = default;
};

/// The SHA-1 of `bytes` as an id.
ObjectId compute_object_id(std::string_view bytes);
/// The id as 40 lower-case hexadecimal digits (its display form too).
std::string object_id_hex(const ObjectId& id);
/// The text form followed by a line feed: a ref file's content.
std::string object_id_line(const ObjectId& id);
/// Exactly 40 hexadecimal digits of either case.
std::expected<ObjectId, LocalGitError> parse_object_id(std::string_view text);
/// An id from the 20 raw bytes of a tree entry (`raw` must hold 20 bytes).
ObjectId object_id_from_raw(std::string_view raw);

}  // namespace brackmoor::local_git
