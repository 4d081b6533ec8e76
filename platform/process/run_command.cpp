/*
 * Runs a program and gathers what it writes to standard error through a pipe. runCommand spawns
 * the child, reads the pipe to its end and only then waits for the exit status; failureText turns
 * such a result into one line.
 */
#include "process/run_command.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace process {

foundation::Result<CommandResult> runCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return foundation::failure(foundation::Error::posix(EINVAL));
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return foundation::failure(foundation::Error::posix(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The copy on descriptor 2 stays open in the program, while the pipe's own descriptors close on
  // exec.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int spawnError = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop below would never see the end of the
  // pipe.
  close(pipeFds[1]);
  // posix_spawnp returns the error number instead of setting errno.
  if (spawnError != 0) {
    close(pipeFds[0]);
    auto error = foundation::Error::posix(spawnError);
    error.description = argv[0] + ": " + error.description;
    return foundation::failure(std::move(error));
  }

  CommandResult result;
  char buffer[4096];
  // Reading comes before waitpid: a child that fills the pipe would block, and waiting for it
  // first would never end.
  while (true) {
    ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got > 0) {
      result.errorOutput.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipeFds[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return foundation::failure(foundation::Error::posix(errno));
  }
  // A child ended by signal 9 gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string failureText(const std::vector<std::string>& argv, const CommandResult& result) {
  if (result.exitCode == 0) return {};
  // Without a newline, find returns npos and substr takes the whole text.
  std::string line = result.errorOutput.substr(0, result.errorOutput.find('\n'));
  if (!line.empty()) return line;
  return (argv.empty() ? std::string("command") : argv[0]) + " exited with status " +
         std::to_string(result.exitCode);
}

}  // namespace process
