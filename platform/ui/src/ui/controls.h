// Stable ids of the controls (buttons, links, toggles) in a drawn tree, with
// the style and disabled state they inherit. Both renderers and the desktop's
// activation use these, so an id in a page names the same control as in the
// tree drawn when it is clicked.
//
// An id is the scope, then the .id() of each ancestor that has one, then the
// control's own .id() or else its title, help text or symbol, joined by "/";
// a repeat within the scope gets "~2", "~3", ...:
//   "menu/3F2504E0-4F89-11D3-9A0C-0305E82C3301/이번만 쓰기 켜기"
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ui/element.h"

namespace ui {

struct Control {
  std::string id;
  const Element* element = nullptr;
  bool disabled = false;  // by itself or an ancestor
  ButtonStyle style = ButtonStyle::automatic;  // buttons: own or nearest ancestor's style
};

// Keyed by element address; valid while the tree is. Besides the controls,
// elements that have an .id() are listed with their path as id (the HTML
// renderer gives them that DOM id).
std::map<const Element*, Control> controls(const Element& root, std::string_view scope);

}  // namespace ui
