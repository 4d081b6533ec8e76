// The menu-bar item's icon, which sums up the state: a warning while the
// module needs the user's attention, a filled drive while a volume of the
// module can be written, else an outlined drive.
#pragma once

#include "ui/element.h"
#include "volume_monitor.h"

namespace varno {

// The drive with an exclamation mark, red over the label colour, kept in its
// colours in the menu bar; nothing when the platform lacks the symbol.
const ui::Element& warningIcon();

ui::Element menuBarLabel(const VolumeMonitor& monitor);

}  // namespace varno
