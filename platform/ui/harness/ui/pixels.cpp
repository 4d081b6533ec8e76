/*
 * Turns PNG bytes into tightly packed RGBA rows with libpng's simplified API, and counts pixels
 * over them. Both counts compare exact values including alpha, so even a one-step change in a
 * channel counts.
 */
#include "ui/pixels.h"

#include <png.h>

#include <algorithm>
#include <stdexcept>

namespace ui::testing {

std::uint32_t Pixels::at(int x, int y) const {
  // With width 10, pixel (3, 2) is number 23 and starts at byte 92. Nothing checks the range;
  // callers keep x and y inside the image.
  std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
  return std::uint32_t(rgba[i]) << 24 | std::uint32_t(rgba[i + 1]) << 16 | std::uint32_t(rgba[i + 2]) << 8 | rgba[i + 3];
}

Pixels decode_png(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    throw std::runtime_error(std::string("not a PNG image: ") + image.message);
  }
  // Set between the two libpng calls: the format decides both the conversion and what
  // PNG_IMAGE_SIZE returns.
  image.format = PNG_FORMAT_RGBA;
  Pixels out;
  out.width = int(image.width);
  out.height = int(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    std::string message = image.message;
    png_image_free(&image);
    throw std::runtime_error("cannot decode PNG image: " + message);
  }
  return out;
}

std::size_t ink(const Pixels& image) {
  // An empty image has no top-left pixel to read.
  if (image.width == 0 || image.height == 0) return 0;
  std::uint32_t background = image.at(0, 0);
  std::size_t n = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) n += image.at(x, y) != background;
  }
  return n;
}

std::size_t difference(const Pixels& a, const Pixels& b) {
  // For 10 x 10 against 8 x 12 this gives 100, the larger area.
  if (a.width != b.width || a.height != b.height) return std::size_t(std::max(a.width * a.height, b.width * b.height));
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < a.rgba.size(); i += 4) {
    n += !std::equal(a.rgba.begin() + std::ptrdiff_t(i), a.rgba.begin() + std::ptrdiff_t(i + 4), b.rgba.begin() + std::ptrdiff_t(i));
  }
  return n;
}

}  // namespace ui::testing
