// Decoded screenshots and the pixel comparisons browser tests make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ui::testing {

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // row by row, 4 bytes a pixel

  std::uint32_t at(int x, int y) const;  // 0xRRGGBBAA
};

// Throws std::runtime_error for bytes that are not a PNG image.
Pixels decode_png(std::span<const std::uint8_t> png);

// Pixels that differ from the top-left one (taken as the background).
std::size_t ink(const Pixels& image);

// Pixels that differ between two images; every pixel when their sizes differ.
std::size_t difference(const Pixels& a, const Pixels& b);

}  // namespace ui::testing
