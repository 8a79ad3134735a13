// The default window icon, drawn at compile time: a rounded teal square
// with a small golden wren, 4 × 4 samples a pixel for smooth edges.
#include <array>

#include "shell/config/shell_config.h"

namespace brackmoor::shell {

namespace default_window_icon_detail {

constexpr int kSide = static_cast<int>(kDefaultIconSide);
constexpr int kSub = 8;  // coordinates in eighths of a pixel

/// Inside the square from 1 to 31 with corners of radius 7.
constexpr bool in_backdrop(int x, int y) {
  constexpr int lo = 1 * kSub, hi = 31 * kSub, r = 7 * kSub;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const int cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
  const int cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

constexpr bool in_circle(int x, int y, int cx, int cy, int r) {
  return (x - cx * kSub) * (x - cx * kSub) + (y - cy * kSub) * (y - cy * kSub) <= r * r * kSub * kSub;
}

/// The wren: a round body, a head, and a raised tail.
constexpr bool in_bird(int x, int y) {
  if (in_circle(x, y, 15, 19, 7) || in_circle(x, y, 20, 12, 4)) return true;
  // Tail: a wedge up and to the left of the body.
  const int tx = 9 * kSub - x;
  const int ty = 17 * kSub - y;
  return tx >= 0 && ty >= 0 && tx <= 5 * kSub && ty >= tx / 2 && ty <= tx + 3 * kSub;
}

constexpr std::array<std::uint8_t, kDefaultIconSide * kDefaultIconSide * 4> draw_icon() {
  std::array<std::uint8_t, kDefaultIconSide * kDefaultIconSide * 4> pixels{};
  for (int py = 0; py < kSide; ++py) {
    // Teal at the top to deep blue at the bottom.
    const int top[3] = {47, 111, 106};
    const int bottom[3] = {30, 58, 95};
    int back[3] = {};
    for (int c = 0; c < 3; ++c) back[c] = top[c] + (bottom[c] - top[c]) * py / (kSide - 1);
    constexpr int bird[3] = {242, 193, 78};
    for (int px = 0; px < kSide; ++px) {
      int covered = 0;
      int sums[3] = {};
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const int x = px * kSub + 2 * sx + 1;
          const int y = py * kSub + 2 * sy + 1;
          if (!in_backdrop(x, y)) continue;
          ++covered;
          const int* colour = in_bird(x, y) ? bird : back;
          for (int c = 0; c < 3; ++c) sums[c] += colour[c];
        }
      }
      std::uint8_t* out = pixels.data() + (py * kSide + px) * 4;
      if (covered == 0) continue;
      for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((sums[c] + covered / 2) / covered);
      out[3] = static_cast<std::uint8_t>((covered * 255 + 8) / 16);
    }
  }
  return pixels;
}

constexpr std::array<std::uint8_t, kDefaultIconSide * kDefaultIconSide * 4> kDefaultIconPixels = draw_icon();

}  // namespace default_window_icon_detail

std::span<const std::uint8_t, kDefaultIconSide * kDefaultIconSide * 4> default_window_icon() {
  return default_window_icon_detail::kDefaultIconPixels;
}

}  // namespace brackmoor::shell
