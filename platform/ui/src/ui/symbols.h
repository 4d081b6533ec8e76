// Small inline SVG drawings of the system symbols the application names, keyed
// by symbol name, on a 20 x 20 grid. Shapes are drawn in layers: layer 0 in
// the first palette colour, layer 1 in the second, ...; without a palette
// every layer takes the text colour (currentColor).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ui {

bool has_symbol(std::string_view name);

// An <svg> element; an unknown name draws a dashed placeholder square.
std::string symbol_svg(std::string_view name, const std::vector<std::string>& layer_colors = {});

// The application's icon: a drive on a rounded square.
std::string app_icon_svg();

}  // namespace ui
