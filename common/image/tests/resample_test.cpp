/*
 * Checks the resampler at three levels: the weight tables, the finished pixels and the work
 * estimate. The images are a few pixels in size so that the expected values can be worked out by
 * hand, and where they cannot, the tests check properties such as weights summing to one.
 */
#include "common/image/resample.h"

#include <gtest/gtest.h>

namespace brackmoor::common::image {
namespace {

TEST(ResampleWeights, FourToOneWithTheTriangleFilter) {
  // scale 4, radius 4, centre 2: taps 0..3 at 0.625, 0.875, 0.875, 0.625 (sum 3).
  const ResampleWeights table = build_resample_weights(4, 1, ResampleQuality::Good);
  ASSERT_EQ(table.taps.size(), 1u);
  EXPECT_EQ(table.taps[0].first, 0u);
  EXPECT_EQ(table.taps[0].count, 4u);
  // Divided in double and narrowed last, in the same order as the table builder, which is what
  // allows exact comparison.
  const float expected[] = {static_cast<float>(0.625 / 3), static_cast<float>(0.875 / 3),
                            static_cast<float>(0.875 / 3), static_cast<float>(0.625 / 3)};
  ASSERT_EQ(table.weights.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(table.weights[i], expected[i]) << i;
}

TEST(ResampleWeights, TapsStayInsideTheSourceAndSumToOne) {
  for (const auto quality : {ResampleQuality::Good, ResampleQuality::Better, ResampleQuality::Best}) {
    // Covers shrinking, enlarging, a single source pixel, and a single target pixel whose window
    // takes in the whole source.
    for (const auto& [source, target] : {std::pair{7u, 3u}, {3u, 7u}, {1u, 5u}, {100u, 1u}}) {
      const ResampleWeights table = build_resample_weights(source, target, quality);
      for (const ResampleTaps& taps : table.taps) {
        // The row filter reads up to first + count without a check of its own, so this bound keeps
        // it inside the row.
        EXPECT_LE(taps.first + taps.count, source);
        double sum = 0;
        for (std::uint32_t k = 0; k < taps.count; ++k) sum += table.weights[taps.offset + k];
        EXPECT_NEAR(sum, 1.0, 1e-5);
      }
    }
  }
}

TEST(Resample, LanczosOvershootIsClampedAndTransparencyAddsNoColour) {
  // A sharp edge: black then white; "best" rings past both ends.
  std::vector<std::uint8_t> edge;
  for (int x = 0; x < 8; ++x) edge.insert(edge.end(), {std::uint8_t(x < 4 ? 0 : 255), 0, 0, 255});
  const RgbaImage up = resample_rgba({edge.data(), 32, 0, 0, 8, 1}, 20, 1, ResampleQuality::Best);
  // The weights sum to one, so constant alpha has to survive the negative lobes.
  for (std::uint32_t x = 0; x < 20; ++x) EXPECT_EQ(up.pixels[x * 4 + 3], 255) << x;
  EXPECT_EQ(up.pixels[0], 0);
  EXPECT_EQ(up.pixels[19 * 4], 255);

  // Red next to a fully transparent green pixel: the green never shows.
  const std::vector<std::uint8_t> pair = {255, 0, 0, 255, 0, 255, 0, 0};
  // At x = 2 the red pixel is about 1.17 away and weighs about -0.06, so alpha comes out negative
  // and is clamped to 0.
  const RgbaImage mixed = resample_rgba({pair.data(), 8, 0, 0, 2, 1}, 3, 1, ResampleQuality::Better);
  for (std::uint32_t x = 0; x < 3; ++x) {
    if (mixed.pixels[x * 4 + 3] == 0) {
      EXPECT_EQ(mixed.pixels[x * 4], 0) << x;
    } else {
      // Red is the sole contributor to both colour and alpha, so its weight cancels in the
      // division and full red returns.
      EXPECT_EQ(mixed.pixels[x * 4], 255) << x;
    }
    EXPECT_EQ(mixed.pixels[x * 4 + 1], 0) << x;
  }
}

TEST(Resample, ViewsReadOnlyTheirRectangle) {
  // A 3 × 3 buffer; the view is its centre pixel, copied to 2 × 2.
  std::vector<std::uint8_t> buffer(36, 9);
  // Byte 16 is row 1 at 12 bytes a row plus column 1 at 4 bytes a pixel; the surrounding 9s would
  // show up if read.
  buffer[16] = 40;
  buffer[17] = 50;
  buffer[18] = 60;
  buffer[19] = 255;
  // With one source pixel each target has a single tap, normalised to 1, so the colour must come
  // through unchanged.
  const RgbaImage out = resample_rgba({buffer.data(), 12, 1, 1, 1, 1}, 2, 2, ResampleQuality::Best);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::vector<std::uint8_t>(out.pixels.begin() + i * 4, out.pixels.begin() + i * 4 + 4),
              (std::vector<std::uint8_t>{40, 50, 60, 255}));
  }
}

// The first case shrinks on both axes. The second enlarges hugely, where the ratio of 4 to
// 40,000,000 is raised to 1 and the tap bounds are capped by the tiny source.
TEST(ResizeWorkEstimate, FollowsItsFormula) {
  struct Case {
    std::uint32_t w, h, tw, th;
    ResampleQuality quality;
    std::uint64_t expected;
  };
  // 100 × 75 to 50 × 38 best: rh 2, rv 75/38; nh = 14, nv = ceil(11.84) + 2 = 14;
  // A = 14, B = 14, C = 14:
  // (56 + 12)·50 + 16·(16·50 + 100) + (4·(14 + 50) + 12)·38 = 3400 + 14400 + 10184.
  // 4 × 1 to 40,000,000 × 1 good: nh = nv = 4, A = 1, B = 4, C = 1:
  // 28·4e7 + 16·(3·4e7 + 4) + (4·(1 + 4e7) + 12)·1.
  const Case cases[] = {
      {100, 75, 50, 38, ResampleQuality::Best, 3400 + 14400 + 10184},
      {4, 1, 40'000'000, 1, ResampleQuality::Good, 28ull * 40'000'000 + 16 * (3ull * 40'000'000 + 4) + 160'000'016},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resize_work_estimate(c.w, c.h, c.tw, c.th, c.quality), c.expected) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace brackmoor::common::image
