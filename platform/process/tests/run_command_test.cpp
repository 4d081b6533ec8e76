// Running a tool: its exit code, its error output, and a program that is not
// there.
#include <gtest/gtest.h>

#include "process/run_command.h"

namespace {

// The shell writes to both streams, and only the standard error text may come back. Exit code 3 is
// still a successful run: the result fails only when the program cannot be run.
TEST(RunCommand, CollectsExitCodeAndErrorOutput) {
  auto result = process::runCommand({"sh", "-c", "echo out; echo 'first line' >&2; echo second >&2; exit 3"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exitCode, 3);
  EXPECT_EQ(result->errorOutput, "first line\nsecond\n");
  EXPECT_EQ(process::failureText({"sh"}, *result), "first line");

  // With no error output, failureText falls back to the name and code.
  auto quiet = process::runCommand({"sh", "-c", "exit 1"});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(process::failureText({"sh"}, *quiet), "sh exited with status 1");

  auto fine = process::runCommand({"true"});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->exitCode, 0);
  EXPECT_EQ(process::failureText({"true"}, *fine), "");
}

// The lookup in PATH fails, so no child runs; the error keeps ENOENT and names the program.
TEST(RunCommand, AProgramThatIsNotThereFails) {
  auto result = process::runCommand({"no-such-program-here"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ENOENT);
  EXPECT_NE(result.error().localizedDescription().find("no-such-program-here"), std::string::npos);
}

}  // namespace
