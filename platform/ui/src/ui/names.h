// The words that outlines and pages use for attribute values.
#pragma once

#include <string_view>

#include "ui/style.h"

namespace ui {

std::string_view name_of(ColorName c);
std::string_view name_of(TextStyle s);
std::string_view name_of(Weight w);
std::string_view name_of(Alignment a);
std::string_view name_of(ButtonStyle s);
std::string_view name_of(ControlSize s);

}  // namespace ui
