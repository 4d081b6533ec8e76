#include "volume_monitor.h"

namespace varno {

// Volumes are remounted after a finished repair only once remounting exists;
// until then there is nothing to poll.
void VolumeMonitor::pollRepairs() {}

}  // namespace varno
