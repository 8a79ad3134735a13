// Sixteen bytes of a string literal at a time: the shuffles that put a
// backslash before the marked bytes among eight, for the writers that
// escape whole blocks without a branch per escape (the general writer, and
// the stored tool results' second escaping).
#pragma once

#if defined(__x86_64__)
#include <tmmintrin.h>

#include <array>
#include <cstdint>

namespace brackmoor::common::json::detail {

// For each pattern of escaped bytes among eight (a bit per byte), the
// shuffle that writes the eight with a backslash before each marked one,
// from a register of the eight bytes then eight backslashes; and how many
// bytes that writes.
struct EscapeShuffles {
  std::array<std::array<std::uint8_t, 16>, 256> order{};
  std::array<std::uint8_t, 256> length{};
};

constexpr EscapeShuffles make_escape_shuffles() {
  EscapeShuffles shuffles;
  for (unsigned pattern = 0; pattern < 256; ++pattern) {
    auto& order = shuffles.order[pattern];
    order.fill(0x80);
    std::uint8_t at = 0;
    for (std::uint8_t byte = 0; byte < 8; ++byte) {
      if ((pattern >> byte & 1u) != 0) order[at++] = 8;
      order[at++] = byte;
    }
    shuffles.length[pattern] = at;
  }
  return shuffles;
}

inline constexpr EscapeShuffles kEscapeShuffles = make_escape_shuffles();

// Writes eight bytes at `out` with a backslash before those `pattern` marks;
// answers the end (sixteen bytes are stored).
__attribute__((target("ssse3"))) inline char* put_escaped_eight(char* out, __m128i eight_then_backslashes,
                                                                unsigned pattern) {
  const __m128i order = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kEscapeShuffles.order[pattern].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(eight_then_backslashes, order));
  return out + kEscapeShuffles.length[pattern];
}

}  // namespace brackmoor::common::json::detail

#endif
