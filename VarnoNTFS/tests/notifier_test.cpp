// Mount notifications: categories, texts by the volume's state, the reason
// tables, presentation, and the click that grants writes once.
#include <gtest/gtest.h>

#include "monitor_fixture.h"
#include "notifier.h"
#include "reason_texts.h"

namespace varno::testing {
namespace {

using namespace notifications;
using shared::ReadOnlyReason;

// The ids differ only in the last digit. moduleVolume() uses its id as the mount source too, which
// is why remounts() reports these ids as device names.
constexpr const char* kUuidA = "5652E54F-4E54-4653-0000-00000000000A";
constexpr const char* kUuidB = "5652E54F-4E54-4653-0000-00000000000B";

// No reason at all reads the same as notAllowed. These two and deviceReadOnly carry no hint, and
// the test expects nullopt there, not an empty string.
TEST(ReasonTexts, EveryReasonHasItsSentenceAndHint) {
  struct Case {
    std::optional<ReadOnlyReason> reason;
    const char* text;
    std::optional<std::string> hint;
  } cases[] = {
      {std::nullopt, "쓰기를 켜지 않았습니다.", std::nullopt},
      {ReadOnlyReason::notAllowed, "쓰기를 켜지 않았습니다.", std::nullopt},
      {ReadOnlyReason::deviceReadOnly, "장치가 쓰기를 받지 않습니다.", std::nullopt},
      {ReadOnlyReason::windowsLogInUse, "Windows에서 '안전하게 제거'하지 않고 뽑은 디스크입니다.",
       "Windows PC에 연결해 '하드웨어 안전하게 제거'로 꺼낸 뒤 다시 꽂으면 쓸 수 있습니다."},
      {ReadOnlyReason::windowsHibernated, "Windows가 최대 절전이나 빠른 시작으로 꺼진 디스크입니다.",
       "Windows를 '다시 시작'으로 완전히 끈 뒤(빠른 시작 끄기) 다시 연결하면 쓸 수 있습니다."},
      {ReadOnlyReason::markedDirty, "Windows가 검사가 필요하다고 표시한 디스크입니다.",
       "Windows PC에 연결해 디스크 검사(chkdsk)를 마친 뒤 다시 꽂으면 쓸 수 있습니다."},
      {ReadOnlyReason::needsRepair, "쓰는 도중에 뽑혀 정리가 필요합니다.",
       "'정리하기'를 누르면 끊긴 쓰기의 흔적을 고친 뒤 다시 쓸 수 있습니다. 읽기는 지금도 됩니다."},
      {ReadOnlyReason::unsupported, "이 드라이버가 쓸 수 없는 형식의 볼륨입니다.", "읽기는 그대로 할 수 있습니다."},
      {ReadOnlyReason::other, "안전하게 쓸 수 있는 상태가 아닙니다.", "읽기는 그대로 할 수 있습니다."},
  };
  for (const auto& c : cases) {
    std::string name = c.reason ? std::string(shared::rawValue(*c.reason)) : "none";
    EXPECT_EQ(reasonText(c.reason), c.text) << name;
    EXPECT_EQ(reasonHint(c.reason), c.hint) << name;
  }
}

class NotifierTest : public MonitorFixture {
 protected:
  // The order matters: the monitor must exist before the notifier is made from it, and the second
  // run of the loop carries out what making the notifier queued. Volumes mounted before this call
  // are listed without a notification.
  void startNotifier() {
    start();
    notifier = Notifier::make(monitor, center);
    loop->runPending();
  }
  // Runs before the base destructor resets the monitor, so the notifier ends while both the
  // monitor and the centre still exist.
  ~NotifierTest() override { notifier.reset(); }

  UNUserNotificationCenter center{*loop};
  std::shared_ptr<Notifier> notifier;
};

TEST_F(NotifierTest, SetsUpTheCentreAndTakesTheMonitorsMounts) {
  startNotifier();
  EXPECT_EQ(center.delegate(), notifier.get());
  // The read-only category has the one action, "enable-writes", which the click tests send back;
  // the info category offers none.
  EXPECT_EQ(center.notificationCategories(),
            (std::vector<UNNotificationCategory>{{"ntfs-read-only", {{"enable-writes", "쓰기 켜기", 0}}, {}, 0},
                                                 {"ntfs-info", {}, {}, 0}}));
  EXPECT_EQ(center.requestedAuthorizationOptions(), UNAuthorizationOptionAlert | UNAuthorizationOptionSound);
  EXPECT_TRUE(monitor->onMount.get());

  // Once the notifier is gone, mounts are told to nobody.
  notifier.reset();
  // The test gives up its own reference just above. If the centre or the monitor's onMount kept
  // the notifier alive, the delegate would still be set here.
  EXPECT_EQ(center.delegate(), nullptr);
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  loop->runPending();
  EXPECT_TRUE(center.deliveredNotifications().empty());
}

// One volume state and the notification expected for it; `ours`, `readOnly` and `status` go
// unchanged into the MountedVolume that is posted.
struct BodyCase {
  std::string what;
  bool ours;
  bool readOnly;
  std::optional<shared::VolumeStatus> status;
  std::string body;
  std::string category;
};

// The fixed "detail" appears in none of the expected bodies: the notification is worded from the
// reason alone.
shared::VolumeStatus readOnlyStatus(std::optional<ReadOnlyReason> reason) {
  return {"A", false, reason, "detail", std::nullopt, foundation::Date(kStartDate)};
}

// The cases fix which field wins: a volume that is not ours gets the system driver's text even
// when writable, then a writable mount ignores its status, and only then does the reason count. A
// missing status is treated like notAllowed and can be clicked, while a status without a reason
// gets the info category.
TEST_F(NotifierTest, TitleBodyAndCategoryFollowTheVolumesState) {
  std::vector<BodyCase> cases = {
      {"system driver", false, true, std::nullopt,
       "macOS의 내장 드라이버가 읽기 전용으로 연결했습니다. VarnoNTFS 확장 프로그램이 꺼져 있습니다.", "ntfs-info"},
      {"system driver, writable", false, false, std::nullopt,
       "macOS의 내장 드라이버가 읽기 전용으로 연결했습니다. VarnoNTFS 확장 프로그램이 꺼져 있습니다.", "ntfs-info"},
      {"no status", true, true, std::nullopt, "읽기 전용으로 연결했습니다. 이 알림을 누르면 쓰기를 켭니다.",
       "ntfs-read-only"},
      {"not allowed", true, true, readOnlyStatus(ReadOnlyReason::notAllowed),
       "읽기 전용으로 연결했습니다. 이 알림을 누르면 쓰기를 켭니다.", "ntfs-read-only"},
      {"status without reason", true, true, readOnlyStatus(std::nullopt),
       "읽기 전용으로 연결했습니다. 쓰기를 켜지 않았습니다.", "ntfs-info"},
      {"writable", true, false, std::nullopt, "읽기/쓰기로 연결했습니다.", "ntfs-info"},
      {"writable, stale status", true, false, readOnlyStatus(ReadOnlyReason::notAllowed), "읽기/쓰기로 연결했습니다.",
       "ntfs-info"},
  };
  // notAllowed is left out because it has its own text and category, covered above. The expected
  // bodies use reasonText(), whose sentences the ReasonTexts test checks word for word.
  for (auto reason : {ReadOnlyReason::deviceReadOnly, ReadOnlyReason::windowsLogInUse,
                      ReadOnlyReason::windowsHibernated, ReadOnlyReason::markedDirty, ReadOnlyReason::needsRepair,
                      ReadOnlyReason::unsupported, ReadOnlyReason::other}) {
    cases.push_back({std::string(shared::rawValue(reason)), true, true, readOnlyStatus(reason),
                     "읽기 전용으로 연결했습니다. " + reasonText(reason), "ntfs-info"});
  }
  startNotifier();
  for (const auto& c : cases) {
    // The quotes in the name check that it enters the title unescaped. All cases share one id, so
    // each post replaces the notification before it.
    MountedVolume volume{"/media/a", "Disk 'A'", kUuidA, c.ours, c.readOnly, 1, 1, c.status};
    notifier->postMountNotification(volume);
    loop->runPending();
    ASSERT_EQ(center.deliveredNotifications().size(), 1u) << c.what;  // one per volume: replaced
    const UNNotificationRequest& request = center.deliveredNotifications().back().request;
    EXPECT_EQ(request.identifier, "volume-5652E54F-4E54-4653-0000-00000000000A");
    EXPECT_EQ(request.content.title, "NTFS 디스크 'Disk 'A''");
    EXPECT_EQ(request.content.body, c.body) << c.what;
    EXPECT_EQ(request.content.categoryIdentifier, c.category) << c.what;
    // The id travels in the user info, and a click is matched to a listed volume through it.
    EXPECT_EQ(request.content.userInfo, nlohmann::json({{"volume", kUuidA}}));
    EXPECT_EQ(request.content.sound, std::nullopt);
    EXPECT_EQ(request.content.badge, std::nullopt);
  }
  // Shown as banner and list while the application is active.
  ASSERT_EQ(center.presentations().size(), cases.size());
  for (const auto& presentation : center.presentations()) EXPECT_EQ(presentation.options, 24u);
}

// The workspace is first made inside startNotifier(), after the early mount, so that mount raises
// no event.
TEST_F(NotifierTest, OnlyMountsWhileRunningAreNotified) {
  table.mount(moduleVolume("/media/early", "Early", kUuidA));
  startNotifier();
  EXPECT_TRUE(center.deliveredNotifications().empty());
  table.mount(moduleVolume("/media/b", "B", kUuidB));
  loop->runPending();
  ASSERT_EQ(center.deliveredNotifications().size(), 1u);
  EXPECT_EQ(center.deliveredNotifications()[0].request.identifier, "volume-5652E54F-4E54-4653-0000-00000000000B");
}

// The answer is set before startNotifier() because the notifier asks for authorization when it
// starts. The request is still posted; it is the centre that turns it down and records it.
TEST_F(NotifierTest, NotificationsRefusedByTheUserChangeNothing) {
  center.setAuthorizationAnswer(false);
  startNotifier();
  table.mount(moduleVolume("/media/b", "B", kUuidB));
  loop->runPending();
  EXPECT_TRUE(center.deliveredNotifications().empty());
  EXPECT_EQ(center.refusedRequests().size(), 1u);
}

// The parameter is the action identifier with which the notification is answered.
class NotificationClick : public NotifierTest, public ::testing::WithParamInterface<std::string_view> {};

// The road of a permission: a read-only mount's notification is clicked (on
// itself or on its action), the grant is saved and the disk remounted, and
// the writable mount's notification replaces the read-only one.
TEST_P(NotificationClick, OnTheReadOnlyNoticeGrantsWritesOnceAndRemounts) {
  startNotifier();
  auto volume = moduleVolume("/media/a", "A", kUuidA);
  volume.readOnly = true;
  table.mount(volume);
  loop->runPending();
  ASSERT_EQ(center.deliveredNotifications().size(), 1u);
  EXPECT_EQ(center.deliveredNotifications()[0].request.content.categoryIdentifier, "ntfs-read-only");

  // Moves the wall clock to 1750000003, so the saved grantedUntil of 1750000123 shows a grant of
  // 120 seconds counted from the click, not from the mount.
  loop->advance(3.0);
  // Stands in for the module's decision at load. Without it the fake volume would come back
  // read-only and the last body would not change.
  backend->setBeforeMount([](mounts::FakeVolume& v) { v.readOnly = false; });  // the module's load allowed it
  ASSERT_TRUE(center.respond("volume-5652E54F-4E54-4653-0000-00000000000A", GetParam()));
  // runPending() alone would not do: the unmount and mount go through the DiskArbitration session,
  // and their completions post further work to the loop.
  settle();
  EXPECT_EQ(center.completedResponses(), 1);
  EXPECT_EQ(fileText("write-settings.json"),
            R"({"volumes":{"5652E54F-4E54-4653-0000-00000000000A":{"alwaysWrite":false,"grantedUntil":1750000123,"name":"A"}},"writeAll":false})");
  EXPECT_EQ(remounts(), (std::vector<std::string>{"unmount " + std::string(kUuidA), "mount " + std::string(kUuidA)}));
  ASSERT_EQ(center.deliveredNotifications().size(), 1u);
  EXPECT_EQ(center.deliveredNotifications()[0].request.content.body, "읽기/쓰기로 연결했습니다.");
}

INSTANTIATE_TEST_SUITE_P(NoticeOrAction, NotificationClick,
                         ::testing::Values(UNNotificationDefaultActionIdentifier, std::string_view("enable-writes")));

TEST_F(NotifierTest, OtherResponsesDoNothingButAreAnswered) {
  auto readOnly = moduleVolume("/media/a", "A", kUuidA);
  readOnly.readOnly = true;
  table.mount(readOnly);
  startNotifier();
  // Copied, since listed() points into the monitor's list, which changes when the volume is
  // unmounted below.
  const MountedVolume listedA = *listed(kUuidA);
  notifier->postMountNotification(listedA);
  loop->runPending();
  const UNNotification delivered = center.deliveredNotifications().back();
  // Builds a response from the delivered notification with its category, action and user info
  // replaced. Each case below differs in one point from a click that would grant writes.
  auto response = [&](std::string category, std::string action, nlohmann::json info) {
    UNNotificationResponse r{delivered, std::move(action)};
    r.notification.request.content.categoryIdentifier = std::move(category);
    r.notification.request.content.userInfo = std::move(info);
    return r;
  };
  const nlohmann::json info = {{"volume", kUuidA}};
  struct Case {
    const char* what;
    UNNotificationResponse response;
  } cases[] = {
      {"info category", response("ntfs-info", "default", info)},
      {"dismissed", response("ntfs-read-only", "dismiss", info)},
      {"other action", response("ntfs-read-only", "Enable-Writes", info)},
      {"no volume", response("ntfs-read-only", "default", nlohmann::json::object())},
      {"volume not a string", response("ntfs-read-only", "default", {{"volume", 5}})},
      {"user info not an object", response("ntfs-read-only", "default", nlohmann::json::array())},
      {"volume not listed", response("ntfs-read-only", "enable-writes", {{"volume", kUuidB}})},
  };
  for (const auto& c : cases) {
    int answered = 0;
    // Calls the delegate directly, as these responses are made up. The completion must run exactly
    // once even when the response is ignored.
    notifier->didReceiveNotificationResponse(center, c.response, [&] { ++answered; });
    EXPECT_EQ(answered, 0) << c.what;  // from a task of its own
    settle();
    EXPECT_EQ(answered, 1) << c.what;
  }
  // "<missing>" is what fileText() gives for a file it cannot open, so one check after the loop
  // shows that no case saved any settings.
  EXPECT_EQ(fileText("write-settings.json"), "<missing>");
  EXPECT_TRUE(remounts().empty());

  // Ejected after the notification: the click finds no volume.
  table.unmount("/media/a");
  // Lets the monitor handle the unmount first, so the volume has left its list when the click
  // arrives.
  loop->runPending();
  // The notification outlives the volume, so the centre still accepts the response.
  ASSERT_TRUE(center.respond("volume-5652E54F-4E54-4653-0000-00000000000A", "enable-writes"));
  settle();
  EXPECT_EQ(fileText("write-settings.json"), "<missing>");
}

}  // namespace
}  // namespace varno::testing
