#pragma once
// The application's mark drawn at start: a dark disc inside a light ring with
// a light four-pointed star in its centre, transparent outside the ring.

#include <cstdint>
#include <vector>

namespace kelvo::shell {

inline constexpr std::uint8_t kIconDark[3] = {17, 16, 20};
inline constexpr std::uint8_t kIconLight[3] = {247, 247, 247};

// `size` x `size` pixels of RGBA, rows from the top, four bytes per pixel
// (straight, not premultiplied alpha), edges anti-aliased.
std::vector<std::uint8_t> draw_icon(int size);

}  // namespace kelvo::shell
