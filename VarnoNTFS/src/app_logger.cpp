/*
 * Holds the one logger that callers share, built on the first call.
 */
#include "app_logger.h"

#include <string>

#include "identifiers.h"

namespace varno {

const oslog::Logger& appLogger() {
  static const oslog::Logger logger{std::string(shared::kApplicationIdentifier), std::string(kAppLogCategory)};
  return logger;
}

}  // namespace varno
