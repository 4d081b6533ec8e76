/*
 * Draws a row from its own copy of a volume and sends the user's clicks to the monitor. The body
 * stacks the header over one of three contents: a note for a disconnected mount, the write
 * controls for a module volume, or a note for the system driver's. A read-only module volume also
 * gets the reason and, depending on its status, a grant button or the state of its repair.
 */
#include "volume_row.h"

#include "foundation/byte_count_formatter.h"
#include "interpolate.h"
#include "reason_texts.h"
#include "ui/style.h"
#include "view_texts.h"

namespace varno {

using namespace ui;

std::string VolumeRow::sizeText() const {
  using foundation::ByteCountFormatterCountStyle;
  return interpolate(kSizeText, {foundation::stringFromByteCount(volume.free, ByteCountFormatterCountStyle::file),
                                 foundation::stringFromByteCount(volume.total, ByteCountFormatterCountStyle::file)});
}

Element VolumeRow::body() const {
  std::vector<Element> items{header()};
  // Tested before ours, because the rescan lists a disconnected mount as ours too, and it would
  // otherwise get the write controls.
  if (volume.disconnected) {
    items.push_back(text(std::string(kDisconnectedRow)).font(TextStyle::callout).foreground(Color::secondary).wraps());
  } else if (volume.ours) {
    if (volume.readOnly) {
      addReadOnlyItems(items);
    } else {
      items.push_back(text(std::string(kReadWrite)).font(TextStyle::callout).foreground(Color::secondary));
    }
    // Shows the volume's own flag, also while write-all is on; it just can't be changed then. The
    // callback captures copies, since it may run after this row is gone.
    items.push_back(toggle(std::string(kAlwaysWriteToggle), monitor->alwaysWrite(volume),
                           [monitor = monitor, volume = volume](bool value) { monitor->setAlwaysWrite(value, volume); })
                        .disabled(monitor->settings.get().writeAll));
  } else {
    items.push_back(text(std::string(kSystemDriverRow)).font(TextStyle::callout).foreground(Color::secondary));
  }
  // Every row is as wide as the menu, whatever its contents.
  return vstack(std::move(items))
      .alignment(Alignment::leading)
      .spacing(6)
      .padding(10)
      .max_width(infinity, Alignment::leading)
      .background({8, true, Color::quaternary.opacity(0.5)})
      .id(volume.id);
}

Element VolumeRow::header() const {
  // Disconnected comes first: describe() marks such a mount read-only as well, so the lock would
  // hide the warning.
  Element symbol = volume.disconnected ? image("exclamationmark.triangle").foreground(Color::orange)
                   : volume.readOnly   ? image("lock").foreground(Color::secondary)
                                       : image("pencil").foreground(Color::green);
  // A disconnected mount has no sizes to show, but it keeps the eject button, which is the way to
  // get rid of it.
  return hstack({
             std::move(symbol),
             text(volume.name).bold(),
             spacer(),
             volume.disconnected ? empty() : text(sizeText()).font(TextStyle::callout).foreground(Color::secondary),
             button(image("eject"), [monitor = monitor, volume = volume] { monitor->eject(volume); })
                 .button_style(ButtonStyle::borderless)
                 .help(std::string(kEject)),
         })
      .alignment(Alignment::center);
}

// Why it is read-only, what can be done, and the control that does it.
void VolumeRow::addReadOnlyItems(std::vector<Element>& items) const {
  const auto& status = volume.status;
  // Empty both without a status and for a status that gives no reason, so the tests below look at
  // the status as well.
  auto reason = status ? status->reason : std::nullopt;
  items.push_back(text(reasonText(reason)).font(TextStyle::callout).foreground(Color::secondary));
  if (auto hint = reasonHint(reason)) items.push_back(text(*hint).font(TextStyle::callout));
  // Without a status the cause is unknown, so the grant is offered anyway. A status with another
  // reason, or with none, gets no grant button: needsRepair, for instance, leads to the repair
  // state below instead.
  if (!status || reason == shared::ReadOnlyReason::notAllowed) {
    items.push_back(button(std::string(kGrantWritesOnce),
                           [monitor = monitor, volume = volume] { monitor->grantWritesOnce(volume); }));
  }
  if (status && reason == shared::ReadOnlyReason::needsRepair) items.push_back(repairState(*status));
}

Element VolumeRow::repairState(const shared::VolumeStatus& status) const {
  // The request button appears only while no progress is reported; once a repair runs or has
  // ended, the row shows text in its place.
  if (!status.repair) {
    return button(std::string(kRequestRepair), [monitor = monitor, volume = volume] { monitor->requestRepair(volume); });
  }
  switch (*status.repair) {
    case shared::RepairProgress::running:
      return hstack({
                 progress().control_size(ControlSize::small),
                 text(std::string(kRepairRunning)).font(TextStyle::callout),
             })
          .alignment(Alignment::center)
          .spacing(6);
    case shared::RepairProgress::succeeded:
      return text(std::string(kRepairSucceeded)).font(TextStyle::callout);
    case shared::RepairProgress::failed:
      return text(std::string(kRepairFailed)).font(TextStyle::callout).foreground(Color::orange).wraps();
  }
  // Reached only by a value outside the enumerators.
  return empty();
}

}  // namespace varno
