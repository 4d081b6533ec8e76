/*
 * Checks that a reply is delivered once and that misuse is reported. Each recorder is declared
 * before the replies it watches, so it outlives them. Inner blocks destroy the last copy before
 * the assertions, since a missing reply is only noticed then.
 */
#include "fskit/reply.h"

#include <gtest/gtest.h>

#include <thread>

using namespace fskit;

namespace {

TEST(Reply, OneCallReachesTheHandler) {
  ReplyViolationRecorder recorder;
  std::vector<int> got;
  {
    // Stores a value as itself and an error as its negated code, so one list shows either outcome.
    Reply<int> reply("lookup", [&](Reply<int>::Result r) { got.push_back(r ? *r : -r.error().code); });
    Reply<int> copy = reply;  // as a request copies it into its task
    std::thread([copy] { copy.succeed(7); }).join();
    EXPECT_TRUE(reply.replied());
  }
  EXPECT_EQ(got, std::vector<int>{7});
  EXPECT_TRUE(recorder.violations().empty());
}

TEST(Reply, ASecondCallIsReportedAndNotDelivered) {
  ReplyViolationRecorder recorder;
  int calls = 0;
  {
    Reply<void> reply("unmount", [&](Reply<void>::Result) { ++calls; });
    reply.succeed();
    // Refused because succeed() already replied, so the handler still counts one call.
    reply.fail(foundation::Error::posix(5));
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(recorder.violations(), std::vector<std::string>{"unmount: replied twice"});
}

TEST(Reply, NoCallIsReportedWhenTheLastCopyGoes) {
  ReplyViolationRecorder recorder;
  {
    Reply<size_t> reply("read", nullptr);
    Reply<size_t> copy = reply;
    (void)copy;
  }
  // Two copies share one state, so there is one report and not two.
  EXPECT_EQ(recorder.violations(), std::vector<std::string>{"read: never replied"});
}

TEST(Reply, ErrorsReachTheHandler) {
  ReplyViolationRecorder recorder;
  std::optional<foundation::Error> seen;
  Reply<void>("open", [&](Reply<void>::Result r) { seen = r.error(); }).fail(foundation::Error::posix(30));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->is(foundation::kPOSIXErrorDomain, 30));
  EXPECT_TRUE(recorder.violations().empty());
}

TEST(ReplyDeathTest, WithoutARecorderAViolationStopsTheProgram) {
  // This style runs the death test in a freshly started process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The temporary is destroyed without a call, and its state's destructor aborts with this
  // message.
  EXPECT_DEATH({ Reply<void>("mount", nullptr); }, "reply to mount: never replied");
}

}  // namespace
