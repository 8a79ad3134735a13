// A JSON reply parsed as its body arrives, so that the body is never held
// whole beside its parsed value.
#pragma once

#include "common/json/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::providers {

/// Gives the value, or the fault, that common::json::parse gives for the
/// joined chunks, however the body is cut. The chunks go on to the piece
/// parser cut only outside strings and at least eleven bytes past the "u" of
/// a "\u" escape: Boost's reader names a fault inside a string after how much
/// of the string is at hand (a surrogate pair is read ahead only when its
/// bytes are), so a piece that ended there could name it otherwise. What
/// cannot be cut yet (an open string, an escape just read) is held until it
/// can.
class JsonBodyParser {
 public:
  /// The value's memory comes from `storage` (the default resource when empty).
  explicit JsonBodyParser(boost::json::storage_ptr storage = {})
      : parser_(common::json::ParseOptions{.storage = std::move(storage)}) {}
  JsonBodyParser(const JsonBodyParser&) = delete;
  JsonBodyParser& operator=(const JsonBodyParser&) = delete;

  /// Reads the next chunk of the body.
  void write(std::string_view chunk);
  /// The value once the last chunk was written.
  std::expected<boost::json::value, common::json::ParseError> finish();

 private:
  /// Where the held text and `chunk` joined may be cut: every byte before it
  /// can be parsed now.
  std::size_t cut_in(std::string_view chunk);

  common::json::PieceParser parser_;
  std::string held_;           // bytes read but not yet handed to the parser
  std::uint64_t held_at_ = 0;  // where held_ starts in the body
  bool in_string_ = false;
  bool escaped_ = false;                    // the last byte read was a string's backslash
  std::uint64_t string_at_ = 0;             // where the open string's quote is
  std::optional<std::uint64_t> escape_at_;  // the last "\u" escape's "u"
};

}  // namespace brackmoor::providers
