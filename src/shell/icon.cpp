/*
 * Draws the icon in memory as RGBA bytes: a light ring around a dark disc with a light star,
 * transparent outside. draw_icon() tests 16 points per pixel with paint_at() and blends the
 * results.
 */
#include "shell/icon.hpp"

#include <algorithm>
#include <cmath>

namespace kelvo::shell {

namespace {

enum class Paint { none, dark, light };

// What covers the point (x, y), in units where the icon spans [-1, 1].
Paint paint_at(double x, double y) {
  double r = std::sqrt(x * x + y * y);
  constexpr double kOuter = 0.97, kInner = 0.84, kStar = 0.56;
  if (r > kOuter) return Paint::none;
  if (r > kInner) return Paint::light;
  // A four-pointed star with concave sides: |x|^(2/3) + |y|^(2/3) <= s^(2/3).
  double ax = std::abs(x), ay = std::abs(y);
  // On the axes the star reaches 0.56; on the diagonals x and y reach only about 0.2, which makes
  // the sides concave.
  double lhs = std::cbrt(ax * ax) + std::cbrt(ay * ay);
  if (lhs <= std::cbrt(kStar * kStar)) return Paint::light;
  return Paint::dark;
}

}  // namespace

std::vector<std::uint8_t> draw_icon(int size) {
  if (size <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4, 0);
  constexpr int kSamples = 4;  // per axis, for smooth edges
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double rgb[3] = {0, 0, 0};
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Takes the middle of each sample cell: for size 32 the first x is 0.125 / 32 * 2 - 1,
          // about -0.992.
          double x = ((px + (sx + 0.5) / kSamples) / size) * 2.0 - 1.0;
          double y = ((py + (sy + 0.5) / kSamples) / size) * 2.0 - 1.0;
          Paint p = paint_at(x, y);
          if (p == Paint::none) continue;
          const std::uint8_t* c = p == Paint::dark ? kIconDark : kIconLight;
          for (int i = 0; i < 3; ++i) rgb[i] += c[i];
          ++covered;
        }
      }
      auto* pixel = &out[(static_cast<std::size_t>(py) * size + px) * 4];
      if (covered == 0) continue;
      // Colour is averaged over the covered samples only, so edges do not darken; coverage goes
      // into alpha, where 8 of 16 gives 128.
      for (int i = 0; i < 3; ++i)
        pixel[i] = static_cast<std::uint8_t>(std::lround(rgb[i] / covered));
      pixel[3] = static_cast<std::uint8_t>(
          std::lround(255.0 * covered / (kSamples * kSamples)));
    }
  }
  return out;
}

}  // namespace kelvo::shell
