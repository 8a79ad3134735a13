#include "common/text/base64.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
/// Sixteen characters at a time into twelve bytes while at least `minimum`
/// characters are left, so that each 16-byte store stays inside `out`;
/// false on a character outside the alphabet. Moves `in` and `out` on.
__attribute__((target("ssse3"))) bool decode_blocks(const unsigned char*& in, std::size_t& left,
                                                    std::uint8_t*& out) {
  constexpr std::size_t kMinimum = 24;
  const __m128i upper_base = _mm_set1_epi8('A'), lower_base = _mm_set1_epi8('a'), digit_base = _mm_set1_epi8('0');
  const __m128i letters = _mm_set1_epi8(25), digits = _mm_set1_epi8(9);
  const __m128i plus = _mm_set1_epi8('+'), slash = _mm_set1_epi8('/');
  const __m128i pairs = _mm_set1_epi32(0x01400140), quads = _mm_set1_epi32(0x00011000);
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  // x <= limit, unsigned, byte by byte.
  auto at_most = [](__m128i x, __m128i limit) { return _mm_cmpeq_epi8(_mm_min_epu8(x, limit), x); };
  while (left >= kMinimum) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i upper = at_most(_mm_sub_epi8(c, upper_base), letters);
    const __m128i lower = at_most(_mm_sub_epi8(c, lower_base), letters);
    const __m128i digit = at_most(_mm_sub_epi8(c, digit_base), digits);
    const __m128i is_plus = _mm_cmpeq_epi8(c, plus);
    const __m128i is_slash = _mm_cmpeq_epi8(c, slash);
    const __m128i valid = _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(is_plus, is_slash)));
    if (_mm_movemask_epi8(valid) != 0xFFFF) return false;
    // What to add to each character to get its six bits.
    const __m128i shift = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(upper, _mm_set1_epi8(-'A')), _mm_and_si128(lower, _mm_set1_epi8(26 - 'a'))),
        _mm_or_si128(_mm_and_si128(digit, _mm_set1_epi8(52 - '0')),
                     _mm_or_si128(_mm_and_si128(is_plus, _mm_set1_epi8(62 - '+')),
                                  _mm_and_si128(is_slash, _mm_set1_epi8(63 - '/')))));
    const __m128i values = _mm_add_epi8(c, shift);
    // Two characters into twelve bits, two of those into 24, then the three
    // bytes of each group in order.
    const __m128i joined = _mm_madd_epi16(_mm_maddubs_epi16(values, pairs), quads);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(joined, order));
    in += 16;
    left -= 16;
    out += 12;
  }
  return true;
}
#endif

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
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  std::uint8_t* written = out.data();
  std::size_t whole = body.size() / 4;
  const std::size_t tail = body.size() % 4;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("ssse3")) {
    std::size_t left = whole * 4;
    if (!decode_blocks(in, left, written)) return false;
    whole = left / 4;
  }
#endif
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
