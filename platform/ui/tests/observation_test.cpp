/*
 * Checks how reads of properties turn into notifications. A Tracking notes the properties read
 * through get() while it is the innermost one alive; subscribe() then turns that set into a
 * callback, which lasts as long as the returned Subscription. The tests cover which writes notify,
 * how scopes nest, and how a subscription ends.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/observable.h"

namespace {

// The string given to each property is the name that Tracking::properties() reports.
struct Model : ui::Observable {
  ui::Property<int> count{*this, "count"};
  ui::Property<std::vector<std::string>> names{*this, "names"};
  ui::Property<bool> flag{*this, "flag"};
};

// Subscribes to what body reads; the returned counter counts notifications.
template <class F>
std::pair<ui::Subscription, std::shared_ptr<int>> watch(F body) {
  // Shared between the callback and the caller, so the counter stays valid after watch returns.
  auto calls = std::make_shared<int>(0);
  // Has to exist before body() runs, or the reads would go unrecorded.
  ui::Tracking reads;
  body();
  return {std::move(reads).subscribe([calls] { ++*calls; }), calls};
}

TEST(Observation, TellsOnlyAboutPropertiesThatWereRead) {
  Model m;
  auto [subscription, calls] = watch([&] { (void)m.count.get(); });
  m.flag.set(true);
  m.names.modify([](auto& v) { v.push_back("USB"); });
  EXPECT_EQ(*calls, 0);
  m.count.set(1);
  EXPECT_EQ(*calls, 1);
  // A second change notifies again: the subscription is not used up by the first.
  m.count.set(2);
  EXPECT_EQ(*calls, 2);
}

TEST(Observation, EqualAssignmentStoresSilentlyInPlaceChangeAlwaysTells) {
  Model m;
  // Done before watching, so this first assignment is not counted.
  m.names.set({"A"});
  auto [subscription, calls] = watch([&] { (void)m.names.get(); });
  m.names.set({"A"});
  EXPECT_EQ(*calls, 0);
  m.names.modify([](auto&) {});  // even when nothing changed
  EXPECT_EQ(*calls, 1);
  m.names.set({"B"});
  EXPECT_EQ(*calls, 2);
  EXPECT_EQ(m.names.peek(), std::vector<std::string>{"B"});
}

TEST(Observation, PeekDoesNotCountAsARead) {
  Model m;
  auto [subscription, calls] = watch([&] { (void)m.count.peek(); });
  m.count.set(5);
  EXPECT_EQ(*calls, 0);
}

TEST(Observation, InnerScopeKeepsItsReadsToItself) {
  Model m;
  ui::Tracking outer;
  (void)m.count.get();
  {
    // Takes over recording until the block ends; names, read after that, goes to outer again.
    ui::Tracking inner;
    (void)m.flag.get();
    EXPECT_EQ(inner.properties(), std::set<std::string>{"flag"});
  }
  (void)m.names.get();
  EXPECT_EQ(outer.properties(), (std::set<std::string>{"count", "names"}));
}

TEST(Observation, DroppedSubscriptionHearsNothing) {
  Model m;
  auto [subscription, calls] = watch([&] { (void)m.count.get(); });
  subscription = ui::Subscription();
  m.count.set(3);
  EXPECT_EQ(*calls, 0);
}

TEST(Observation, SubscriptionMayOutliveTheModel) {
  ui::Subscription subscription;
  {
    Model m;
    auto [s, calls] = watch([&] { (void)m.count.get(); });
    subscription = std::move(s);
  }
  subscription = ui::Subscription();  // releasing after the model is gone is safe
  SUCCEED();
}

TEST(Observation, ACallbackMayDropItsOwnSubscription) {
  Model m;
  ui::Subscription subscription;
  int calls = 0;
  {
    ui::Tracking reads;
    (void)m.count.get();
    subscription = std::move(reads).subscribe([&] {
      ++calls;
      // Replaces the subscription whose callback is running, so it comes last, after the counter
      // was raised. The second set() then finds no listener.
      subscription = ui::Subscription();
    });
  }
  m.count.set(1);
  m.count.set(2);
  EXPECT_EQ(calls, 1);
}

}  // namespace
