// Plain-text rendering: a deterministic outline, one element a line, indented
// by two spaces per level. Each line is the element's kind, its quoted title
// (or symbol name), then its attributes in a fixed order:
//
//   VStack alignment=leading spacing=6 padding=10 background=rounded(8,continuous) fill=quaternary@0.5
//     HStack alignment=center
//       Image "lock" style=secondary
//       Text "USB" weight=bold
//       Spacer
//       Text "1 GB 남음 / 2 GB" font=callout style=secondary
//       Button kind=borderless help="꺼내기"
//         Image "eject"
//     Toggle "이 디스크는 항상 쓰기로 연결" on=false disabled
//
// Buttons always show their kind (own or inherited button style); controls
// show "disabled" when they or an ancestor are disabled. Empty elements are
// left out. Attributes: see the README of platform/ui.
#pragma once

#include <string>

#include "ui/element.h"
#include "ui/scene.h"

namespace ui {

std::string outline(const Element& root);

// Appends root's outline with every line indented by depth levels.
void append_outline(std::string& out, const Element& root, int depth);

// The scenes without their content: one line each.
std::string outline(const Scenes& scenes);

// A quoted string: backslash, double quote and line breaks escaped.
std::string quoted(const std::string& s);

}  // namespace ui
