// UUID text forms: four accepted on reading, one written.
#include "remote/wire/uuid.h"

#include "common/crypto/crypto.h"
#include "common/text/hex.h"

#include <cstring>
#include <functional>
#include <span>

namespace brackmoor::remote {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Nine characters, which with the 36 of the hyphenated form make the length of 45 that parse()
// looks for.
constexpr std::string_view kUrnPrefix = "urn:uuid:";

// Reads 32 hex digits from `text`, skipping the hyphens of the 8-4-4-4-12
// grouping when `hyphenated`.
std::optional<Uuid> read_digits(std::string_view text, bool hyphenated) {
  // The text is indexed without bounds checks, so the caller must pass exactly 32 characters, or
  // exactly 36 when `hyphenated`.
  Uuid id;
  std::size_t at = 0;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    // `i` counts bytes, not characters: 4, 2, 2, 2 and 6 bytes give the groups of 8, 4, 4, 4 and
    // 12 digits.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
    const int high = common::text::hex_value(text[at]);
    const int low = common::text::hex_value(text[at + 1]);
    // Checked before the shift, since a negative value marks a character that is no hex digit. A
    // hyphen in the wrong place is refused here too.
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
    at += 2;
  }
  return id;
}

std::string write_digits(const Uuid& id, bool hyphenated) {
  std::string out;
  out.reserve(hyphenated ? 36 : 32);
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += kHexDigits[id.bytes[i] >> 4];
    out += kHexDigits[id.bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The length alone picks the form, as the four lengths differ. This also guarantees read_digits
  // the exact size it relies on.
  switch (text.size()) {
    case 32:
      return read_digits(text, false);
    case 36:
      return read_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      // Drops both braces: 38 characters less 2 leave the hyphenated 36.
      return read_digits(text.substr(1, 36), true);
    case 45:
      if (!text.starts_with(kUrnPrefix)) return std::nullopt;
      return read_digits(text.substr(kUrnPrefix.size()), true);
    default:
      return std::nullopt;
  }
}

Uuid Uuid::random_v4() {
  Uuid id;
  common::crypto::random_bytes(std::span<std::uint8_t>(id.bytes));
  // Keeps the low four random bits and fixes the high four, so 0xa7 becomes 0x47.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10, so 0xff becomes 0xbf.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

bool Uuid::is_nil() const noexcept {
  for (const std::uint8_t byte : bytes) {
    if (byte != 0) return false;
  }
  return true;
}

std::string Uuid::hyphenated() const { return write_digits(*this, true); }

std::string Uuid::simple() const { return write_digits(*this, false); }

std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  // Hashes the 16 raw bytes as a string. Equal ids have equal bytes, so the hash agrees with the
  // defaulted comparison, as unordered containers require.
  const std::string_view bytes(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  return std::hash<std::string_view>{}(bytes);
}

}  // namespace brackmoor::remote
