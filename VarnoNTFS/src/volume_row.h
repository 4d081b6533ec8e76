// One volume in the menu window: its name, space and eject button, then what
// the user can do about writing it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mounted_volume.h"
#include "ui/element.h"
#include "volume_monitor.h"

namespace varno {

struct VolumeRow {
  MountedVolume volume;
  std::shared_ptr<VolumeMonitor> monitor;

  // "<free> 남음 / <capacity>", each as the file manager writes sizes.
  std::string sizeText() const;
  ui::Element body() const;

 private:
  ui::Element header() const;
  void addReadOnlyItems(std::vector<ui::Element>& items) const;
  ui::Element repairState(const shared::VolumeStatus& status) const;
};

}  // namespace varno
