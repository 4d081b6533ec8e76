/*
 * Walks a drawn tree depth first, passing the id path, disabled state and button style down by
 * value, so siblings do not affect each other's inherited state. The result points into the tree
 * and does not own it.
 */
#include "ui/controls.h"

#include <vector>

namespace ui {

namespace {

std::string join(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "/" + name;
}

struct Walk {
  std::string scope;
  std::map<std::string, int> seen;
  std::map<const Element*, Control> found;

  // Looks at direct children only; a control with nothing to name it becomes "control".
  std::string name_of(const Element& e) const {
    if (!e.identity.empty()) return e.identity;
    if (!e.title.empty()) return e.title;
    if (!e.help_text.empty()) return e.help_text;
    for (const Element& child : e.children) {
      if (!child.symbol.empty()) return child.symbol;
      if (!child.title.empty()) return child.title;
    }
    return "control";
  }

  void visit(const Element& e, const std::string& path, bool disabled, ButtonStyle style) {
    // Once an ancestor is disabled, no descendant can turn itself back on.
    disabled = disabled || e.is_disabled;
    if (e.style_of_buttons) style = *e.style_of_buttons;
    if (is_control(e)) {
      std::string id = join(path, name_of(e));
      // Two "Open" buttons directly under scope "menu" become "menu/Open" and "menu/Open~2", in
      // drawing order.
      int n = ++seen[id];
      if (n > 1) id += "~" + std::to_string(n);
      found[&e] = Control{id, &e, disabled, style};
      return;  // a control's content is its label, not further controls
    }
    std::string inner = path;
    if (!e.identity.empty()) {
      inner = join(path, e.identity);
      // Containers skip the repeat count, so two with the same id share one path.
      found[&e] = Control{inner, &e, disabled, style};
    }
    for (const Element& child : e.children) visit(child, inner, disabled, style);
  }
};

}  // namespace

std::map<const Element*, Control> controls(const Element& root, std::string_view scope) {
  Walk walk{std::string(scope), {}, {}};
  walk.visit(root, walk.scope, false, ButtonStyle::automatic);
  return std::move(walk.found);
}

}  // namespace ui
