/*
 * Turns an element tree into HTML text by recursive descent. html() first collects the tree's
 * controls into a table keyed by element address, then render() switches on each element's kind
 * and passes the direction of the surrounding container down, because flexible sizes need
 * different CSS in a row than elsewhere. Plain elements get their start tag from open(), clickable
 * ones a whole form from control(). html_page() joins several such fragments, each with its own id
 * scope, into the page. Strings inserted as inner content are taken as finished markup, so
 * escaping happens where the raw text enters.
 */
#include "ui/html_renderer.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>

#include "ui/controls.h"
#include "ui/names.h"
#include "ui/page_style.h"
#include "ui/symbols.h"

namespace ui {

namespace {

// Direction of the container around an element. Only row is ever tested for; column, grid and none
// share the other branch.
enum class Axis { none, column, row, grid };

std::string px(double v) { return fmt::format("{}px", v); }

// The table is indexed by the numeric value of the color name, so its rows must keep the order of
// ColorName, and a new name needs its row at the same position.
std::string css_color(const Color& c) {
  struct Rgba {
    int r, g, b;
    double a;
  };
  static constexpr Rgba kRgba[] = {
      {0, 0, 0, 0.85},      {0, 0, 0, 0.5},       {0, 0, 0, 0.26},      {0, 0, 0, 0.1},      {0, 122, 255, 1},
      {255, 59, 48, 1},     {255, 149, 0, 1},     {255, 204, 0, 1},     {40, 205, 65, 1},    {0, 122, 255, 1},
      {142, 142, 147, 1},   {255, 255, 255, 1},   {0, 0, 0, 1},
  };
  const Rgba& v = kRgba[static_cast<std::size_t>(c.name)];
  // The color's own alpha scales the table's: the second row at alpha 0.5 gives 0.5 * 0.5, so
  // rgba(0,0,0,0.25).
  return fmt::format("rgba({},{},{},{})", v.r, v.g, v.b, v.a * c.alpha);
}

// Maps onto the cross axis of a flex box, which is why leading and top give the same word: a
// column aligns horizontally, a row vertically.
std::string flex_alignment(Alignment a) {
  switch (a) {
    case Alignment::leading:
    case Alignment::top: return "flex-start";
    case Alignment::trailing:
    case Alignment::bottom: return "flex-end";
    case Alignment::center: return "center";
  }
  return "center";
}

// Same mapping for justify-self inside a grid cell, where the keywords have no flex- prefix.
std::string grid_alignment(Alignment a) {
  switch (a) {
    case Alignment::leading:
    case Alignment::top: return "start";
    case Alignment::trailing:
    case Alignment::bottom: return "end";
    case Alignment::center: return "center";
  }
  return "start";
}

struct Renderer {
  // Keys are addresses inside the tree being rendered, so that tree must stay alive and must not
  // be copied or moved between collecting the controls and rendering.
  std::map<const Element*, Control> found;

  // Inline style for what every element may carry.
  std::string common_style(const Element& e, Axis parent) const {
    std::string s;
    const EdgeInsets& p = e.insets;
    // CSS reads four paddings as top, right, bottom, left, hence trailing before leading.
    if (p != EdgeInsets{}) s += fmt::format("padding:{} {} {} {};", px(p.top), px(p.trailing), px(p.bottom), px(p.leading));
    // flex:none keeps a surrounding flex box from growing or shrinking the element away from its
    // set width.
    if (e.size.width) s += fmt::format("width:{};flex:none;", px(*e.size.width));
    if (e.size.height) s += fmt::format("height:{};", px(*e.size.height));
    if (e.size.min_width) s += fmt::format("min-width:{};", px(*e.size.min_width));
    if (e.size.max_width) {
      // An unlimited width cannot be written as a pixel length. In a row it means growing along
      // the main axis, elsewhere stretching across it.
      if (*e.size.max_width >= infinity) {
        s += parent == Axis::row ? "flex:1 1 auto;" : "align-self:stretch;";
      } else {
        s += fmt::format("max-width:{};", px(*e.size.max_width));
      }
    }
    // Comes after the width above on purpose: within one style attribute the later declaration
    // wins, so fixed overrides a set width.
    if (e.fixed) s += "width:max-content;";
    if (e.fill) {
      s += fmt::format("background:{};border-radius:{};", css_color(e.fill->fill), px(e.fill->corner_radius));
    }
    if (e.text_font && e.text_font->size) s += fmt::format("font-size:{};", px(*e.text_font->size));
    // CSS weights run from 100 to 900 in the order of the enum: position 3, named regular in
    // names.cpp, gives (3 + 1) * 100 = 400.
    if (e.text_weight) s += fmt::format("font-weight:{};", (static_cast<int>(*e.text_weight) + 1) * 100);
    if (e.digits_monospaced) s += "font-variant-numeric:tabular-nums;";
    if (e.foreground_color) s += fmt::format("color:{};", css_color(*e.foreground_color));
    return s;
  }

  // Appends to the base class the words that kPageStyle has rules for, such as f-title2. An
  // explicit font size goes into the inline style instead and so beats the class.
  std::string classes(const Element& e, std::string base) const {
    if (e.text_font && e.text_font->style) base += fmt::format(" f-{}", name_of(*e.text_font->style));
    if (e.text_wraps) base += " wraps";
    if (e.size_of_controls) base += fmt::format(" size-{}", name_of(*e.size_of_controls));
    return base;
  }

  // Writes the start tag only; the caller appends the content and the matching end tag.
  // extra_style goes last, so it overrides whatever common_style() set for the same property.
  std::string open(std::string_view tag, const Element& e, std::string base, Axis parent, std::string extra_style = "") const {
    std::string out = fmt::format("<{} class=\"{}\"", tag, classes(e, std::move(base)));
    std::string style = common_style(e, parent) + extra_style;
    if (!style.empty()) out += fmt::format(" style=\"{}\"", style);
    auto it = found.find(&e);
    // Controls are left out here and below, since control() puts their id and title on the button
    // itself and a DOM id may appear only once.
    if (it != found.end() && !is_control(e)) out += fmt::format(" id=\"{}\"", html_escape(it->second.id));
    if (!e.help_text.empty() && !is_control(e)) out += fmt::format(" title=\"{}\"", html_escape(e.help_text));
    return out + ">";
  }

  std::string children(const Element& e, Axis axis) const {
    std::string out;
    for (const Element& child : e.children) out += render(child, axis);
    return out;
  }

  // Layers keep the order of the palette; without palette colors symbol_svg() gets an empty list.
  std::string symbol(const Element& e) const {
    std::vector<std::string> layers;
    for (const Color& c : e.palette_colors) layers.push_back(css_color(c));
    return symbol_svg(e.symbol, layers);
  }

  // Builds the form and its button in one piece. The element must be in found, otherwise at()
  // throws std::out_of_range. inner and attributes go in as they are, so callers escape them
  // first, and attributes must start with a space.
  std::string control(const Element& e, Axis parent, const std::string& inner, std::string base,
                      std::string attributes = "") const {
    const Control& c = found.at(&e);
    std::string out = R"(<form class="control" method="post" action="/act">)";
    // The id serves twice: as the posted value and as the DOM id. The tag stays open until
    // attributes have been added below.
    out += fmt::format(R"(<button type="submit" name="id" value="{0}" id="{0}")", html_escape(c.id));
    out += fmt::format(" class=\"{}\"", classes(e, std::move(base)));
    std::string style = common_style(e, parent);
    if (!style.empty()) out += fmt::format(" style=\"{}\"", style);
    if (!e.help_text.empty()) out += fmt::format(" title=\"{}\"", html_escape(e.help_text));
    if (c.disabled) out += " disabled";
    out += attributes + ">" + inner + "</button></form>";
    return out;
  }

  // Needs two passes, because the column count and the alignment of each column are known only
  // after all rows have been seen. Rows of 2 and 3 cells give repeat(3,auto).
  std::string render_grid(const Element& e, Axis parent) const {
    std::size_t columns = 0;
    std::map<std::size_t, Alignment> column_alignment;
    for (const Element& row : e.children) {
      columns = std::max(columns, row.children.size());
      for (std::size_t i = 0; i < row.children.size(); ++i) {
        // One cell sets the alignment for its whole column; if several rows set it, the last one
        // wins.
        if (row.children[i].cell_column_alignment) column_alignment[i] = *row.children[i].cell_column_alignment;
      }
    }
    Alignment fallback = e.stack_alignment.value_or(Alignment::center);
    std::string out = open("div", e, "grid", parent,
                           fmt::format("grid-template-columns:repeat({},auto);column-gap:{};row-gap:{};", columns,
                                       px(e.stack_spacing.value_or(8)), px(e.row_spacing.value_or(8))));
    for (const Element& row : e.children) {
      // The style sheet gives grid-row display:contents, so the cells take part in the outer grid
      // directly and columns line up across rows.
      out += open("div", row, "grid-row", Axis::grid);
      for (std::size_t i = 0; i < row.children.size(); ++i) {
        auto it = column_alignment.find(i);
        // A column without an alignment of its own uses that of the grid, or center if the grid
        // has none.
        Alignment a = it != column_alignment.end() ? it->second : fallback;
        out += fmt::format(R"(<div class="cell" style="justify-self:{}">)", grid_alignment(a));
        out += render(row.children[i], Axis::grid) + "</div>";
      }
      out += "</div>";
    }
    return out + "</div>";
  }

  // Returns the complete markup of one element and its subtree; parent is the axis of the
  // container that holds it.
  std::string render(const Element& e, Axis parent) const {
    switch (e.kind) {
      case Kind::empty: return "";
      case Kind::vstack:
      case Kind::hstack: {
        bool column = e.kind == Kind::vstack;
        std::string style = fmt::format("gap:{};align-items:{};", px(e.stack_spacing.value_or(8)),
                                        flex_alignment(e.stack_alignment.value_or(Alignment::center)));
        // A spacer takes all the room it can, so its stack fills its container.
        bool spaced = std::any_of(e.children.begin(), e.children.end(), [](const Element& c) { return c.kind == Kind::spacer; });
        // Skipped when a width is set: this style is added after common_style(), so its flex value
        // would replace the flex:none that holds the width.
        if (spaced && !e.size.width) style += parent == Axis::row ? "flex:1 1 auto;" : "align-self:stretch;";
        return open("div", e, column ? "vstack" : "hstack", parent, style) +
               children(e, column ? Axis::column : Axis::row) + "</div>";
      }
      case Kind::grid: return render_grid(e, parent);
      // render_grid() writes its rows itself, so this case serves a row met elsewhere; its
      // children get no cell wrappers.
      case Kind::grid_row: return open("div", e, "grid-row", parent) + children(e, Axis::grid) + "</div>";
      case Kind::text: return open("span", e, "text", parent) + html_escape(e.title) + "</span>";
      case Kind::image: return open("span", e, "symbol", parent) + symbol(e) + "</span>";
      case Kind::app_icon: return open("span", e, "app-icon", parent) + app_icon_svg() + "</span>";
      case Kind::label:
        return open("span", e, "label", parent) + "<span class=\"symbol\">" + symbol(e) + "</span><span class=\"text\">" +
               html_escape(e.title) + "</span></span>";
      case Kind::button: {
        const Control& c = found.at(&e);
        // A title takes precedence over children; without one the children are laid out as in a
        // row.
        std::string inner = e.title.empty() ? children(e, Axis::row) : html_escape(e.title);
        return control(e, parent, inner, fmt::format("btn k-{}", name_of(c.style)));
      }
      // A click posts the id to /act like any other control; the page script does not read
      // data-url.
      case Kind::link:
        return control(e, parent, html_escape(e.title), "btn k-link",
                       fmt::format(" data-url=\"{}\"", html_escape(e.url)));
      case Kind::toggle:
        // The checkmark is in the markup in both states; the style sheet shows it only while
        // aria-checked is true.
        return control(e, parent,
                       "<span class=\"box\">" + symbol_svg("checkmark", {"#fff"}) + "</span><span class=\"text\">" +
                           html_escape(e.title) + "</span>",
                       "btn toggle", fmt::format(" role=\"switch\" aria-checked=\"{}\"", e.is_on ? "true" : "false"));
      // Without a value the progress is indeterminate and drawn as a spinner.
      case Kind::progress:
        if (e.progress_value) {
          return open("span", e, "progress", parent) +
                 fmt::format("<progress value=\"{}\" max=\"{}\"></progress></span>", *e.progress_value, e.progress_total);
        }
        return open("span", e, "spinner", parent) +
               R"(<svg viewBox="0 0 20 20" aria-hidden="true"><circle cx="10" cy="10" r="7.5" fill="none" stroke="currentColor" stroke-width="2.2" stroke-dasharray="30 18" stroke-linecap="round"/></svg></span>)";
      case Kind::divider: return open("span", e, parent == Axis::row ? "divider vertical" : "divider", parent) + "</span>";
      case Kind::spacer: return open("span", e, "spacer", parent) + "</span>";
      case Kind::scroll: return open("div", e, "scroll", parent) + children(e, Axis::column) + "</div>";
    }
    return "";
  }
};

// content must be finished markup. The close button posts the window id, a slash and
// kCloseControl, so the same /act route handles it.
std::string window_section(const Window& w, const std::string& content) {
  std::string id = html_escape(w.id);
  std::string close_id = html_escape(w.id + "/" + std::string(kCloseControl));
  return fmt::format(R"(<section class="window{}" id="window-{}" aria-label="{}">)", w.content_sized ? " content-sized" : "", id,
                     html_escape(w.title)) +
         R"(<div class="titlebar"><form class="control" method="post" action="/act">)" +
         fmt::format(R"(<button type="submit" name="id" value="{0}" id="{0}" class="close" title="닫기"></button></form>)", close_id) +
         fmt::format(R"(<span class="window-title">{}</span></div>)", html_escape(w.title)) +
         "<div class=\"window-content\">" + content + "</div></section>";
}

}  // namespace

// Escapes both kinds of quotes, so the result fits attributes as well as text. Working byte by
// byte leaves UTF-8 intact, since bytes of multi-byte characters never equal these ASCII ones.
// Call it once per string: an ampersand in escaped text is escaped again.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The renderer holds pointers into root only for the duration of this call; the returned string is
// independent of the tree.
std::string html(const Element& root, std::string_view scope) {
  Renderer r{controls(root, scope)};
  return r.render(root, Axis::none);
}

// Draws the label, menu, banners and windows from the desktop first and then puts the page
// together around them. The separate scopes keep control ids of different trees apart.
std::string html_page(Desktop& desktop) {
  const MenuBarExtra& bar = desktop.scenes().menu_bar;
  std::string label = html(desktop.label(), kMenuBarControl);
  std::string windows;
  if (desktop.menu_shown()) {
    windows += fmt::format(R"(<section class="window menu-window" id="window-menu" aria-label="{}">)", html_escape(bar.title)) +
               html(desktop.menu(), kMenuScope) + "</section>";
  }
  // Banners stand beside the menu window, so that neither hides the other.
  if (std::string banners = html(desktop.banners(), kBannerScope); !banners.empty()) {
    windows += R"(<aside class="banners" id="banners">)" + banners + "</aside>";
  }
  for (const Window* w : desktop.open_windows()) windows += window_section(*w, html(desktop.window(w->id), w->id));

  std::string page = R"(<!doctype html><html lang="ko"><head><meta charset="utf-8"><title>)" + html_escape(bar.title) +
                     "</title><style>" + std::string(kPageStyle) + "</style></head>";
  // The page script compares this number with the answer of /generation and reloads when they
  // differ.
  page += fmt::format(R"(<body data-generation="{}">)", desktop.generation());
  page += R"(<header class="menubar"><form class="control" method="post" action="/act">)";
  page += fmt::format(R"(<button type="submit" name="id" value="{0}" id="{0}" class="menubar-item{1}" title="{2}">)",
                      kMenuBarControl, desktop.menu_shown() ? " open" : "", html_escape(bar.title));
  page += label + "</button></form></header>";
  page += "<main class=\"desk\">" + windows + "</main>";
  page += "<script>" + std::string(kPageScript) + "</script></body></html>";
  return page;
}

// Takes plain text and escapes it. Without kPageScript the page does not poll, so it stays as it
// is even after the server is gone.
std::string html_ended_page(std::string_view title, std::string_view message) {
  return R"(<!doctype html><html lang="ko"><head><meta charset="utf-8"><title>)" + html_escape(title) +
         "</title><style>" + std::string(kPageStyle) + R"(</style></head><body class="ended">)" +
         R"(<header class="menubar"></header><main class="desk"><p class="ended-message" id="ended">)" +
         html_escape(message) + "</p></main></body></html>";
}

}  // namespace ui
