/*
 * Builds the logger on first use and returns that same object to later callers.
 */
#include "module_logger.h"

#include <string>

#include "identifiers.h"

namespace fsmodule {

const oslog::Logger& moduleLogger() {
  static const oslog::Logger logger(std::string(shared::kApplicationIdentifier),
                                    std::string(kModuleLogCategory));
  return logger;
}

}  // namespace fsmodule
