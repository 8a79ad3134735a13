#include "common/text/base64.h"

#include <array>

namespace brackmoor::common::text {
namespace {

constexpr std::string_view kInvalidBase64 = "invalid base64";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

/// Above the 24 data bits of a group of four.
constexpr std::uint32_t kBadBits = 0xFF000000;

/// Per position in a group of four, each character's six bits already in
/// place; a character outside the alphabet gives kBadBits.
constexpr std::array<std::array<std::uint32_t, 256>, 4> make_shifted_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (std::size_t position = 0; position < 4; ++position) {
    for (std::size_t c = 0; c < 256; ++c) {
      const std::uint8_t value = kDecode[c];
      tables[position][c] = value == kNotInAlphabet ? kBadBits : std::uint32_t{value} << (18 - 6 * position);
    }
  }
  return tables;
}
constexpr std::array<std::array<std::uint32_t, 256>, 4> kShifted = make_shifted_tables();

std::unexpected<std::string> invalid() { return std::unexpected(std::string(kInvalidBase64)); }

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(kAlphabet[(group >> 6) & 0x3F]);
    out.push_back(kAlphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.append("==");
  } else if (rest == 2) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[(group >> 12) & 0x3F]);
    out.push_back(kAlphabet[(group >> 6) & 0x3F]);
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  return text.size() / 4 * 3 - padding;
}

bool base64_decode_to(std::string_view text, std::span<std::uint8_t> out) {
  const auto size = base64_decoded_size(text);
  if (!size || *size != out.size()) return false;
  if (text.empty()) return true;
  const std::size_t padding = text.size() / 4 * 3 - *size;
  // Everything before the padding must be alphabet: this also refuses "="
  // anywhere else and a third "=".
  const std::string_view body = text.substr(0, text.size() - padding);
  const std::size_t whole = body.size() / 4;
  const std::size_t tail = body.size() % 4;
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  std::uint8_t* written = out.data();
  // Whole groups without a branch each: a character outside the alphabet
  // sets a bit above the 24 data bits, and the bits of a run are looked at
  // once at its end.
  std::uint32_t seen = 0;
  for (std::size_t group = 0; group < whole; ++group, in += 4, written += 3) {
    const std::uint32_t bits = kShifted[0][in[0]] | kShifted[1][in[1]] | kShifted[2][in[2]] | kShifted[3][in[3]];
    seen |= bits;
    written[0] = static_cast<std::uint8_t>(bits >> 16);
    written[1] = static_cast<std::uint8_t>(bits >> 8);
    written[2] = static_cast<std::uint8_t>(bits);
  }
  if ((seen & kBadBits) != 0) return false;
  if (tail != 0) {
    std::array<std::uint8_t, 3> values{};
    for (std::size_t n = 0; n < tail; ++n) {
      values[n] = kDecode[in[n]];
      if (values[n] == kNotInAlphabet) return false;
    }
    const std::uint32_t bits = (std::uint32_t{values[0]} << 18) | (std::uint32_t{values[1]} << 12) |
                               (tail > 2 ? std::uint32_t{values[2]} << 6 : 0);
    written[0] = static_cast<std::uint8_t>(bits >> 16);
    if (tail > 2) written[1] = static_cast<std::uint8_t>(bits >> 8);
    // The bits of the last character that no output byte takes must be zero,
    // so every byte string has exactly one encoding.
    if ((tail == 2 && (values[1] & 0x0F) != 0) || (tail == 3 && (values[2] & 0x03) != 0)) return false;
  }
  return true;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  const auto size = base64_decoded_size(text);
  if (!size) return invalid();
  std::vector<std::uint8_t> out(*size);
  if (!base64_decode_to(text, out)) return invalid();
  return out;
}

}  // namespace brackmoor::common::text
