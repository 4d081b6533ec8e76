// The framework's window: what it says for each answer of a check the user
// started, and that it shows and goes away through its presenter.
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/temporary_directory.h"
#include "ui/text_renderer.h"
#include "updates/standard_user_driver.h"

namespace {

using namespace updates;

// Each text gets its own newline, so a mismatch shows which texts differ, are missing or are
// extra.
std::string lines(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += t + "\n";
  return out;
}

// The comparison covers the whole list of texts in order, so an unexpected text fails as well.
// That is how the third case proves that notes are left out when the version is already the
// latest.
TEST(StandardUserDriver, SaysWhatEachCheckFound) {
  foundation::TemporaryDirectory dir;
  struct Case {
    const char* feedText;  // nullptr: no feed file
    std::vector<std::string> texts;
  } cases[] = {
      {R"({"version":"1.1.0","notes":"큰 폴더를 더 빨리 엽니다."})",
       {"VarnoNTFS의 새 버전이 있습니다.", "VarnoNTFS 1.1.0을(를) 사용할 수 있습니다. 지금 쓰는 버전은 1.0.0입니다.",
        "이 버전의 새로운 점", "큰 폴더를 더 빨리 엽니다."}},
      {R"({"version":"1.1.0"})",
       {"VarnoNTFS의 새 버전이 있습니다.", "VarnoNTFS 1.1.0을(를) 사용할 수 있습니다. 지금 쓰는 버전은 1.0.0입니다."}},
      {R"({"version":"1.0.0","notes":"ignored"})",
       {"최신 버전을 쓰고 있습니다.", "VarnoNTFS 1.0.0이(가) 지금 나와 있는 가장 새 버전입니다."}},
      {R"({"latest":"2.0"})",
       {"업데이트를 확인하지 못했습니다.", "업데이트 정보를 읽을 수 없습니다. 나중에 다시 확인해 주세요.",
        "the feed names no version"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.path() / "feed.json");
    if (c.feedText) std::ofstream(dir.path() / "feed.json") << c.feedText;
    auto loop = mainloop::MainLoop::driven();
    StandardUpdaterController controller(*loop, {dir.path() / "feed.json", "1.0.0", "VarnoNTFS"}, true);
    // Declared after the controller and so destroyed before it, as the driver's destructor still
    // calls the updater.
    StandardUserDriver driver(controller.updater());
    std::vector<bool> presented;
    driver.setPresenter([&](bool shown) { presented.push_back(shown); });
    // Taken before the check on purpose: the content function reads the driver when it is called,
    // so this same window is empty now and shows the result below.
    ui::Window window = driver.window();
    EXPECT_EQ(window.id, "software-update");
    EXPECT_EQ(window.title, "소프트웨어 업데이트");
    EXPECT_EQ(ui::outline(window.content({})), "") << "nothing before a check";
    loop->runPending();
    controller.updater().checkForUpdates();
    loop->runPending();
    EXPECT_EQ(presented, std::vector<bool>{true}) << c.feedText;

    std::string shown;
    // A std::function, so that the lambda can call itself for the children. It goes depth first
    // and keeps only text elements, which leaves the button's title out of the expected lines.
    std::function<void(const ui::Element&)> collect = [&](const ui::Element& e) {
      if (e.kind == ui::Kind::text) shown += e.title + "\n";
      for (const auto& child : e.children) collect(child);
    };
    collect(window.content({}));
    EXPECT_EQ(shown, lines(c.texts)) << c.feedText;
  }
}

TEST(StandardUserDriver, ItsButtonClosesTheWindow) {
  foundation::TemporaryDirectory dir;
  std::ofstream(dir.path() / "feed.json") << R"({"version":"1.0.0"})";
  auto loop = mainloop::MainLoop::driven();
  StandardUpdaterController controller(*loop, {dir.path() / "feed.json", "1.0.0", "VarnoNTFS"}, true);
  StandardUserDriver driver(controller.updater());
  std::vector<bool> presented;
  driver.setPresenter([&](bool shown) { presented.push_back(shown); });
  loop->runPending();
  controller.updater().checkForUpdates();
  loop->runPending();
  // Kept in a local because `find` returns a pointer into this tree, which must outlive the call
  // to the action.
  ui::Element body = driver.window().content({});
  std::function<const ui::Element*(const ui::Element&)> find = [&](const ui::Element& e) -> const ui::Element* {
    if (e.kind == ui::Kind::button && e.title == "확인") return &e;
    for (const auto& child : e.children)
      if (auto found = find(child)) return found;
    return nullptr;
  };
  const ui::Element* dismiss = find(body);
  ASSERT_NE(dismiss, nullptr);
  // Runs the button's action directly. The presenter has heard true from the finished check and
  // now hears false from the button.
  dismiss->action();
  EXPECT_EQ(presented, (std::vector<bool>{true, false}));
}

}  // namespace
