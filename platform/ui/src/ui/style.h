// Visual attributes that elements carry: fonts, colours, alignment, insets,
// frames and background shapes. Plain values; the renderers interpret them.
#pragma once

#include <optional>
#include <string>

namespace ui {

// The platform's named text styles, from largest to smallest.
enum class TextStyle { large_title, title, title2, title3, headline, subheadline, body, callout, footnote, caption, caption2 };

enum class Weight { ultralight, thin, light, regular, medium, semibold, bold, heavy, black };

// A named text style or a fixed point size (symbol images use the latter).
struct Font {
  std::optional<TextStyle> style;
  std::optional<double> size;

  static Font of(TextStyle s) { return Font{s, std::nullopt}; }
  static Font system(double points) { return Font{std::nullopt, points}; }
  bool operator==(const Font&) const = default;
};

enum class ColorName { primary, secondary, tertiary, quaternary, accent, red, orange, yellow, green, blue, gray, white, black };

// A named system colour or hierarchical style, with an opacity in 0..1.
struct Color {
  ColorName name = ColorName::primary;
  double alpha = 1.0;

  constexpr Color opacity(double a) const { return Color{name, alpha * a}; }
  bool operator==(const Color&) const = default;

  static const Color primary, secondary, tertiary, quaternary, accent, red, orange, yellow, green, blue, gray,
      white, black;
};
inline constexpr Color Color::primary{ColorName::primary};
inline constexpr Color Color::secondary{ColorName::secondary};
inline constexpr Color Color::tertiary{ColorName::tertiary};
inline constexpr Color Color::quaternary{ColorName::quaternary};
inline constexpr Color Color::accent{ColorName::accent};
inline constexpr Color Color::red{ColorName::red};
inline constexpr Color Color::orange{ColorName::orange};
inline constexpr Color Color::yellow{ColorName::yellow};
inline constexpr Color Color::green{ColorName::green};
inline constexpr Color Color::blue{ColorName::blue};
inline constexpr Color Color::gray{ColorName::gray};
inline constexpr Color Color::white{ColorName::white};
inline constexpr Color Color::black{ColorName::black};

// Horizontal alignment in vertical stacks and grids, vertical alignment in
// horizontal stacks.
enum class Alignment { leading, center, trailing, top, bottom };

enum class Edge : unsigned { top = 1, leading = 2, bottom = 4, trailing = 8 };

struct EdgeInsets {
  double top = 0, leading = 0, bottom = 0, trailing = 0;
  bool operator==(const EdgeInsets&) const = default;
};

enum class ButtonStyle { automatic, plain, link, borderless, bordered, bordered_prominent };

enum class ControlSize { mini, small, regular, large };

// Infinity in a frame's maximum width: as wide as the container allows.
inline constexpr double infinity = 1e300;

struct Frame {
  std::optional<double> width, height, min_width, max_width;
  std::optional<Alignment> alignment;
  bool operator==(const Frame&) const = default;
};

// A filled shape drawn behind an element and its padding.
struct Background {
  double corner_radius = 0;
  bool continuous = false;  // continuous (squircle) corners rather than circular arcs
  Color fill;
  bool operator==(const Background&) const = default;
};

}  // namespace ui
