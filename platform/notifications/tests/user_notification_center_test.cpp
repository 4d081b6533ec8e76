// The notification centre: authorisation, delivery with replacement by
// identifier, the delegate's presentation and response calls.
#include <gtest/gtest.h>

#include "notifications/user_notification_center.h"

namespace {

using namespace notifications;
using mainloop::MainLoop;

// Answers each presentation question immediately with whatever answer holds at that moment, so a
// test must set it before running the loop. With complete set to false it records a response but
// withholds the completion, which lets a test tell responses heard from responses completed.
struct RecordingDelegate : UNUserNotificationCenterDelegate {
  uint32_t answer = UNNotificationPresentationOptionBanner;
  std::vector<std::string> asked;
  std::vector<std::pair<std::string, std::string>> responses;  // identifier, action
  bool complete = true;

  void willPresentNotification(UNUserNotificationCenter&, const UNNotification& notification,
                               std::function<void(uint32_t)> completion) override {
    asked.push_back(notification.request.identifier);
    completion(answer);
  }
  void didReceiveNotificationResponse(UNUserNotificationCenter&, const UNNotificationResponse& response,
                                      std::function<void()> completion) override {
    responses.emplace_back(response.notification.request.identifier, response.actionIdentifier);
    if (complete) completion();
  }
};

// The identifier is copied into userInfo before it is moved into the request; the other order
// would store a moved-from string.
UNNotificationRequest request(std::string identifier, std::string body) {
  UNNotificationContent content;
  content.title = "title";
  content.body = std::move(body);
  content.categoryIdentifier = "category";
  content.userInfo["volume"] = identifier;
  return {std::move(identifier), std::move(content)};
}

class CenterTest : public ::testing::Test {
 protected:
  // The delegate member is declared after the centre, but this body runs once both are
  // constructed, so the pointer refers to a live object.
  CenterTest() { center.setDelegate(&delegate); }

  std::unique_ptr<MainLoop> loop = MainLoop::driven();
  UNUserNotificationCenter center{*loop};
  RecordingDelegate delegate;
};

TEST_F(CenterTest, CategoriesAreReplacedWhole) {
  center.setNotificationCategories({{"a", {{"act", "Act", 0}}, {}, 0}, {"b", {}, {}, 0}});
  // The second call drops both "a" and "b" rather than merging, leaving one category.
  center.setNotificationCategories({{"c", {}, {}, 0}});
  ASSERT_EQ(center.notificationCategories().size(), 1u);
  EXPECT_EQ(center.notificationCategories()[0].identifier, "c");
}

TEST_F(CenterTest, AllowedRequestsAreDeliveredPresentedAndReplacedByIdentifier) {
  std::optional<bool> granted;
  center.requestAuthorization(UNAuthorizationOptionAlert | UNAuthorizationOptionSound,
                              [&](bool g, std::optional<foundation::Error>) { granted = g; });
  EXPECT_FALSE(granted);  // the answer comes on the loop
  loop->runPending();
  EXPECT_EQ(granted, true);
  // Alert is 4 and Sound is 2, so the recorded mask is 6.
  EXPECT_EQ(center.requestedAuthorizationOptions(), 6u);

  std::vector<std::optional<foundation::Error>> results;
  center.addNotificationRequest(request("volume-A", "first"), [&](auto error) { results.push_back(error); });
  center.addNotificationRequest(request("volume-B", "other"));
  // Shares its identifier with the first request, so it should replace that one and move to the
  // end of the list.
  center.addNotificationRequest(request("volume-A", "second"));
  // Adding only queues work; nothing is delivered until the loop runs.
  EXPECT_TRUE(center.deliveredNotifications().empty());
  loop->runPending();

  ASSERT_EQ(center.deliveredNotifications().size(), 2u);
  // The list goes from [A first] to [A first, B] to [B, A second], which puts B at index 0.
  EXPECT_EQ(center.deliveredNotifications()[0].request.identifier, "volume-B");
  EXPECT_EQ(center.deliveredNotifications()[1].request.content.body, "second");
  // Only the first request passed a completion, so there is a single result, and its empty error
  // means success.
  EXPECT_EQ(results, (std::vector<std::optional<foundation::Error>>{std::nullopt}));
  // A replacement is put to the delegate again, hence three questions for two remaining
  // notifications.
  EXPECT_EQ(delegate.asked, (std::vector<std::string>{"volume-A", "volume-B", "volume-A"}));
  // The delegate's answer is posted from inside a loop task, so this also relies on runPending()
  // running work queued while it runs.
  EXPECT_EQ(center.presentations().back(),
            (UNUserNotificationCenter::Presentation{"volume-A", UNNotificationPresentationOptionBanner}));
}

TEST_F(CenterTest, RequestsAreRefusedUnlessTheUserAllowed) {
  // Its task runs ahead of the authorisation task, while the status is still notDetermined, which
  // refuses it just as a denial does.
  center.addNotificationRequest(request("volume-A", "before asking"));
  center.setAuthorizationAnswer(false);
  center.requestAuthorization(UNAuthorizationOptionAlert, nullptr);
  std::optional<foundation::Error> refusal;
  // This one runs after the denial, so the two requests cover both refusing states.
  center.addNotificationRequest(request("volume-B", "refused"), [&](auto error) { refusal = error; });
  loop->runPending();
  EXPECT_EQ(center.authorizationStatus(), UNUserNotificationCenter::AuthorizationStatus::denied);
  EXPECT_TRUE(center.deliveredNotifications().empty());
  EXPECT_EQ(center.refusedRequests().size(), 2u);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, UNUserNotificationCenter::kNotAllowedCode);
  // Refusal happens before the delegate is consulted.
  EXPECT_TRUE(delegate.asked.empty());
}

TEST_F(CenterTest, AClickReachesTheDelegateOnTheLoop) {
  center.requestAuthorization(UNAuthorizationOptionAlert, nullptr);
  center.addNotificationRequest(request("volume-A", "body"));
  loop->runPending();
  // Nothing was delivered under this identifier, so respond() rejects the click at once and queues
  // nothing.
  EXPECT_FALSE(center.respond("volume-Z", UNNotificationDefaultActionIdentifier));
  // No category is registered here: respond() passes on the action identifier without checking it
  // against one.
  ASSERT_TRUE(center.respond("volume-A", "enable-writes"));
  // A true result means the response is queued; the delegate hears of it at the next run of the
  // loop.
  EXPECT_TRUE(delegate.responses.empty());
  loop->runPending();
  EXPECT_EQ(delegate.responses, (std::vector<std::pair<std::string, std::string>>{{"volume-A", "enable-writes"}}));
  EXPECT_EQ(center.completedResponses(), 1);

  delegate.complete = false;
  // Answering does not take the notification out of the delivered list, so it can be clicked
  // again.
  ASSERT_TRUE(center.respond("volume-A", UNNotificationDefaultActionIdentifier));
  loop->runPending();
  EXPECT_EQ(delegate.responses.size(), 2u);
  // The second response was recorded but its completion was withheld, so the count stays at 1.
  EXPECT_EQ(center.completedResponses(), 1);

  center.setDelegate(nullptr);
  // The notification is still delivered; the missing delegate alone makes this false.
  EXPECT_FALSE(center.respond("volume-A", UNNotificationDefaultActionIdentifier));
}

// Keeps the order of banners(), newest first, so the expectations check order as well as
// membership.
std::vector<std::string> bannerIdentifiers(const UNUserNotificationCenter& center) {
  std::vector<std::string> ids;
  for (const auto& n : center.banners()) ids.push_back(n.request.identifier);
  return ids;
}

// What shows as a banner: each notification the delegate presents as one,
// newest first, until it is answered, dismissed or replaced.
TEST_F(CenterTest, BannersShowUntilAnsweredDismissedOrReplaced) {
  int changes = 0;
  center.setBannersChanged([&] { ++changes; });
  center.setNotificationCategories({{"category", {{"act", "Act", 0}}, {}, 0},
                                    {"told", {}, {}, UNNotificationCategoryOptionCustomDismissAction}});
  center.requestAuthorization(UNAuthorizationOptionAlert, nullptr);
  center.addNotificationRequest(request("volume-A", "a"));
  center.addNotificationRequest(request("volume-B", "b"));
  loop->runPending();
  EXPECT_EQ(bannerIdentifiers(center), (std::vector<std::string>{"volume-B", "volume-A"}));
  // One change for each banner shown; delivering A and B found no earlier banner to remove, which
  // would have counted too.
  EXPECT_EQ(changes, 2);

  delegate.answer = UNNotificationPresentationOptionList;  // listed only: no banner, and it replaces A's
  center.addNotificationRequest(request("volume-A", "a again"));
  loop->runPending();
  // Delivery removes A's old banner, and the answer 8 lacks the banner bit 16, so no new one
  // appears.
  EXPECT_EQ(bannerIdentifiers(center), (std::vector<std::string>{"volume-B"}));

  // 16 | 8 is 24, which still contains the banner bit, so C is shown although other bits are set.
  delegate.answer = UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList;
  center.addNotificationRequest(request("volume-C", "c"));
  loop->runPending();
  ASSERT_TRUE(center.respond("volume-B", "act"));
  // Checked before the loop runs: the banner goes within respond() itself, while the delegate's
  // call waits.
  EXPECT_EQ(bannerIdentifiers(center), (std::vector<std::string>{"volume-C"}));
  loop->runPending();
  EXPECT_EQ(delegate.responses, (std::vector<std::pair<std::string, std::string>>{{"volume-B", "act"}}));

  // Dismissed: gone from the screen, still in the list; the delegate hears
  // of it only where the category asks.
  center.dismissBanner("volume-C");
  loop->runPending();
  EXPECT_TRUE(center.banners().empty());
  // A, B and C all remain listed, although one was answered and another dismissed.
  EXPECT_EQ(center.deliveredNotifications().size(), 3u);
  // C's category has no options set, so the only response is still the one for B.
  EXPECT_EQ(delegate.responses.size(), 1u);
  auto told = request("volume-D", "d");
  // Moves D to the category with the custom dismiss option, so closing its banner must reach the
  // delegate.
  told.content.categoryIdentifier = "told";
  center.addNotificationRequest(told);
  loop->runPending();
  center.dismissBanner("volume-D");
  loop->runPending();
  EXPECT_EQ(delegate.responses.back(),
            (std::pair<std::string, std::string>{"volume-D", std::string(UNNotificationDismissActionIdentifier)}));
  EXPECT_TRUE(center.banners().empty());
}

}  // namespace
