// Runs a program to its end: the platform pieces that act through the
// system's own tools (unmounting, starting a file-system host, opening a URL).
#pragma once

#include <string>
#include <vector>

#include "foundation/error.h"

namespace process {

struct CommandResult {
  int exitCode = 0;         // 128 + the signal's number when one ended it
  std::string errorOutput;  // what it wrote to standard error
};

// Starts argv[0] (looked up in PATH) with standard input and output on
// /dev/null, waits for it and collects its standard error. Fails when it
// cannot be started.
foundation::Result<CommandResult> runCommand(const std::vector<std::string>& argv);

// One line for a log or a user: the first line of the error output, or the
// program's name and exit code when it wrote none; empty for exit code 0.
std::string failureText(const std::vector<std::string>& argv, const CommandResult& result);

}  // namespace process
