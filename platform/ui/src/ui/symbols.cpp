/*
 * Turns a symbol name into inline SVG by expanding markup templates from a constant table.
 * symbol_svg looks the name up, opens the element, then appends the entry's shapes in table order,
 * so later shapes paint over earlier ones. For each shape it picks a colour by layer and has
 * fill_in put that colour into the template. No state is kept between calls.
 */
#include "ui/symbols.h"

#include <array>
#include <fmt/format.h>

namespace ui {

namespace {

// One shape: its layer and its SVG markup with "{c}" where its colour goes.
struct Shape {
  // Index into the caller's colours, not the painting order: the badged drive lists its layer 1
  // shapes first, so the layer 0 badge is painted over them.
  int layer;
  std::string_view markup;
};

// A symbol with fewer than four shapes leaves the remaining slots with empty markup, which ends
// the drawing loop. Shapes therefore have to fill the array from the front without gaps.
struct Symbol {
  std::string_view name;
  std::array<Shape, 4> shapes;
};

// The leading space separates these attributes from the one before, since templates put "{s}"
// straight after a closing quote. This text may hold "{c}" but must never hold "{s}", or fill_in
// would recurse without end.
constexpr std::string_view kStroke = R"( fill="none" stroke="{c}" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round")";

// Markup uses "{s}" for the common stroke attributes.
constexpr Symbol kSymbols[] = {
    {"externaldrive",
     {{{0, R"(<rect x="2" y="6" width="16" height="9" rx="2.5"{s}/>)"},
       {0, R"(<circle cx="14.5" cy="10.5" r="1.1" fill="{c}"/>)"},
       {0, R"(<path d="M5 10.5h5"{s}/>)"}}}},
    {"externaldrive.fill",
     {{{0, R"(<path fill="{c}" fill-rule="evenodd" d="M4.5 6h11A2.5 2.5 0 0 1 18 8.5v4a2.5 2.5 0 0 1-2.5 2.5h-11A2.5 2.5 0 0 1 2 12.5v-4A2.5 2.5 0 0 1 4.5 6ZM14.5 9.4a1.1 1.1 0 1 0 0 2.2a1.1 1.1 0 1 0 0-2.2ZM5 9.8h5v1.4H5Z"/>)"}}}},
    {"externaldrive.badge.exclamationmark",
     {{{1, R"(<rect x="1.5" y="8.5" width="13" height="8" rx="2.2"{s}/>)"},
       {1, R"(<path d="M4.2 12.5h4"{s}/>)"},
       {0, R"(<circle cx="15" cy="5.5" r="4.5" fill="{c}"/>)"},
       {0, R"(<path d="M15 3v3.2M15 7.9v.1" fill="none" stroke="#fff" stroke-width="1.6" stroke-linecap="round"/>)"}}}},
    {"exclamationmark.triangle",
     {{{0, R"(<path d="M10 2.8 18.2 17H1.8Z"{s}/>)"},
       {0, R"(<path d="M10 7.8v4.2"{s}/>)"},
       {0, R"(<circle cx="10" cy="14.4" r="1" fill="{c}"/>)"}}}},
    {"lock",
     {{{0, R"(<path d="M6.5 9V6.5a3.5 3.5 0 0 1 7 0V9"{s}/>)"},
       {0, R"(<rect x="4.5" y="9" width="11" height="8.5" rx="1.6" fill="{c}"/>)"}}}},
    {"pencil",
     {{{0, R"(<path d="M13.6 3 17 6.4 7 16.4 2.6 17.4 3.6 13Z"{s}/>)"},
       {0, R"(<path d="M11.8 4.8l3.4 3.4"{s}/>)"}}}},
    {"eject",
     {{{0, R"(<path d="M10 3.2 16.8 11H3.2Z" fill="{c}"/>)"},
       {0, R"(<rect x="3.2" y="13.2" width="13.6" height="2.6" rx=".8" fill="{c}"/>)"}}}},
    {"checkmark", {{{0, R"(<path d="M3.5 10.5 8 15l8.5-10.5" fill="none" stroke="{c}" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>)"}}}},
    {"gear",
     {{{0, R"(<circle cx="10" cy="10" r="6.4" fill="none" stroke="{c}" stroke-width="3" stroke-dasharray="2.5 2.53"/>)"},
       {0, R"(<circle cx="10" cy="10" r="4.6"{s}/>)"},
       {0, R"(<circle cx="10" cy="10" r="1.6" fill="{c}"/>)"}}}},
    {"info.circle",
     {{{0, R"(<circle cx="10" cy="10" r="8"{s}/>)"},
       {0, R"(<path d="M10 9v5"{s}/>)"},
       {0, R"(<circle cx="10" cy="6.2" r="1" fill="{c}"/>)"}}}},
    {"xmark", {{{0, R"(<path d="M5 5l10 10M15 5 5 15"{s}/>)"}}}},
};

// The result points into the static table, so it stays valid for the whole run; an unlisted name
// gives nullptr. "info" is an alias and finds the "info.circle" entry.
const Symbol* lookup(std::string_view name) {
  if (name == "info") name = "info.circle";
  for (const Symbol& s : kSymbols) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Copies the markup character by character and replaces placeholders. Near the end substr returns
// fewer than three characters, which simply fail to match. The inserted colour is not scanned
// again.
std::string fill_in(std::string_view markup, const std::string& color) {
  std::string out;
  for (std::size_t i = 0; i < markup.size(); ++i) {
    if (markup.substr(i, 3) == "{c}") {
      out += color;
      // Together with the loop's own increment this skips the three characters of the placeholder.
      i += 2;
    } else if (markup.substr(i, 3) == "{s}") {
      // The stroke attributes contain "{c}" themselves, so they are expanded with the same colour
      // before being added.
      out += fill_in(kStroke, color);
      i += 2;
    } else {
      out += markup[i];
    }
  }
  return out;
}

// The name is written into the attribute unescaped, so it has to be plain text; symbol_svg passes
// a table name or "unknown", not the string it was asked for.
std::string open_svg(std::string_view name) {
  return fmt::format(R"(<svg class="sf" data-symbol="{}" viewBox="0 0 20 20" aria-hidden="true">)", name);
}

}  // namespace

bool has_symbol(std::string_view name) { return lookup(name) != nullptr; }

std::string symbol_svg(std::string_view name, const std::vector<std::string>& layer_colors) {
  const Symbol* symbol = lookup(name);
  // Uses the table's name, so a request for "info" is marked data-symbol="info.circle".
  std::string svg = open_svg(symbol != nullptr ? symbol->name : "unknown");
  if (symbol == nullptr) {
    return svg + R"(<rect x="3" y="3" width="14" height="14" rx="2" fill="none" stroke="currentColor" stroke-dasharray="2 2"/></svg>)";
  }
  for (const Shape& shape : symbol->shapes) {
    if (shape.markup.empty()) break;
    std::size_t layer = std::size_t(shape.layer);
    // Layers beyond the palette reuse its last colour. With {"red", "gray"} the badged drive is
    // gray and its badge red; with {"red"} both are red; with no colours both follow the text
    // colour.
    std::string color = layer < layer_colors.size() ? layer_colors[layer]
                        : layer_colors.empty()     ? std::string("currentColor")
                                                   : layer_colors.back();
    svg += fill_in(shape.markup, color);
  }
  return svg + "</svg>";
}

// The gradient is referred to by its id, so the id and the url(#...) must change together. The
// line with the url needs the longer raw string delimiter, because its text contains the sequence
// that would end a plain one.
std::string app_icon_svg() {
  return R"(<svg class="app-icon-art" viewBox="0 0 96 96" aria-hidden="true">)"
         R"(<defs><linearGradient id="app-icon-bg" x1="0" y1="0" x2="0" y2="1">)"
         R"(<stop offset="0" stop-color="#4f8fe6"/><stop offset="1" stop-color="#1f4fa8"/></linearGradient></defs>)"
         R"svg(<rect x="6" y="6" width="84" height="84" rx="19" fill="url(#app-icon-bg)"/>)svg"
         R"(<rect x="20" y="36" width="56" height="28" rx="7" fill="#f4f7fb"/>)"
         R"(<rect x="20" y="54" width="56" height="10" rx="0" fill="#d5dde8"/>)"
         R"(<circle cx="66" cy="46" r="3" fill="#34c759"/>)"
         R"(<path d="M28 46h20" stroke="#8a99ad" stroke-width="3" stroke-linecap="round"/>)"
         R"(</svg>)";
}

}  // namespace ui
