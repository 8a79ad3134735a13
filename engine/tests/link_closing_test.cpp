// Closing the link once and for all, and the store that keeps quit and
// window-close notices apart from the inbound queue.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "engine/link/desktop_link.h"
#include "engine/tests/support/engine_test_support.h"

namespace brackmoor::engine {
namespace {

using testing::EngineTest;
using testing::HeldLink;
using testing::LogWatch;
using testing::wait_until;

// A null window leaves the member out altogether, so a caller that wants an explicit null has to
// add it to the returned object itself.
bj::object close_notice(bj::value window) {
  bj::object notice{{"type", "window-event"}, {"event", "close"}};
  if (!window.is_null()) notice["window"] = std::move(window);
  return notice;
}

// Drains the store by taking until it answers with an empty optional. The vector keeps the order
// in which the store hands notices out, and a second call straight after finds nothing.
std::vector<bj::object> take_all(DesktopLink& link) {
  std::vector<bj::object> taken;
  while (auto notice = take_host_notice(link)) taken.push_back(std::move(*notice));
  return taken;
}

TEST(LinkClose, FirstReasonWinsAmongConcurrentClosers) {
  // Which thread gets in first is up to the scheduler, so the race is run 200 times, each on a
  // fresh link, because a link keeps its first reason for good.
  for (int round = 0; round < 200; ++round) {
    HeldLink held;
    // Both threads count the latch down and then wait, so neither closes the link before the other
    // is running. Without it the first thread could be done before the second starts, and there
    // would be no race.
    std::latch go(2);
    std::thread reader([&] {
      go.arrive_and_wait();
      close_desktop_link_with_reason(*held.link, "host-eof");
    });
    std::thread writer([&] {
      go.arrive_and_wait();
      close_desktop_link_with_reason(*held.link, "host-write-failed");
    });
    reader.join();
    writer.join();
    // Read only after both joins. The winner is not predictable, so either reason will do here,
    // and the value is kept to compare with after the later closes.
    auto reason = desktop_link_close_reason(*held.link);
    ASSERT_TRUE(reason == "host-eof" || reason == "host-write-failed") << reason.value_or("none");
    // Two late closes, one with a reason of its own and one without; neither may replace what the
    // race recorded.
    close_desktop_link_with_reason(*held.link, "host-malformed");
    close_desktop_link(*held.link);
    EXPECT_EQ(desktop_link_close_reason(*held.link), reason);
  }
}

TEST(LinkClose, CloseWithoutReasonRecordsEngineClosed) {
  HeldLink held;
  EXPECT_FALSE(desktop_link_closed(*held.link));
  EXPECT_EQ(desktop_link_close_reason(*held.link), std::nullopt);
  close_desktop_link(*held.link);
  EXPECT_TRUE(desktop_link_closed(*held.link));
  EXPECT_EQ(desktop_link_close_reason(*held.link), "engine-closed");
  // The default reason counts as a first reason like any other, so a real one that comes later
  // does not overwrite it.
  close_desktop_link_with_reason(*held.link, "host-eof");
  EXPECT_EQ(desktop_link_close_reason(*held.link), "engine-closed");
}

TEST(NoticeStore, KeepsOneCloseNoticePerWindowInArrivalOrder) {
  HeldLink held;
  store_host_notice(*held.link, close_notice("main"));
  store_host_notice(*held.link, close_notice("main"));
  store_host_notice(*held.link, close_notice("pet-assistant"));
  store_host_notice(*held.link, close_notice(nullptr));  // no "window": counts as null
  bj::object explicit_null = close_notice(nullptr);
  explicit_null["window"] = nullptr;
  store_host_notice(*held.link, std::move(explicit_null));    // the same null window
  store_host_notice(*held.link, close_notice(bj::value(7)));  // compared as JSON values
  store_host_notice(*held.link, close_notice("7"));

  auto taken = take_all(*held.link);
  std::vector<bj::value> windows;
  for (const auto& notice : taken) {
    // Reads an absent member as null, so the comparison below holds whichever of the two null
    // forms the store kept.
    const bj::value* window = notice.if_contains("window");
    windows.push_back(window ? *window : bj::value(nullptr));
  }
  // Seven notices went in and five come out: the second "main" and the second null window are
  // dropped, while the number 7 and the text "7" stay two different windows.
  EXPECT_EQ(windows, (std::vector<bj::value>{"main", "pet-assistant", nullptr, 7, "7"}));
  EXPECT_EQ(take_host_notice(*held.link), std::nullopt);
}

TEST(NoticeStore, QuitNoticeOvertakesWindowNoticesAndASecondQuitIsDropped) {
  HeldLink held;
  store_host_notice(*held.link, close_notice("main"));
  // The "n" member marks this quit, so the check on the first notice taken also shows which of the
  // two quits was kept.
  store_host_notice(*held.link, bj::object{{"type", "app-quit"}, {"n", 1}});
  // A quit in its other form. It shares the single quit place with "app-quit", so three stored
  // notices leave two.
  store_host_notice(*held.link, bj::object{{"type", "app-event"}, {"event", "before-quit"}});
  close_desktop_link(*held.link);  // closing does not empty the store

  auto taken = take_all(*held.link);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], (bj::object{{"type", "app-quit"}, {"n", 1}}));
  EXPECT_EQ(taken[1], close_notice("main"));
}

class NoticeStoreLimit : public EngineTest {};

TEST_F(NoticeStoreLimit, SixtyFifthWindowIsDroppedLoggedAndWakesNobody) {
  LogWatch log;
  HeldLink held;
  // Fills the store exactly, with windows "w0" to "w63"; the next new window name is one too many.
  for (std::size_t i = 0; i < kMaxWindowNotices; ++i) {
    store_host_notice(*held.link, close_notice(bj::value("w" + std::to_string(i))));
  }
  // Uses up the pending wake-up. If it were left, the waiter started next would return at once and
  // the wait for one waiter would not come true.
  run(held.link->notice_signal.wait());  // the wake-up stored for the notices above

  auto waiter = start(held.link->notice_signal.wait());
  // The waiter must be parked before the next notice is stored, or an unchanged count would say
  // nothing about who was woken.
  ASSERT_TRUE(wait_until([&] { return held.link->notice_signal.waiting() == 1; }));
  store_host_notice(*held.link, close_notice("w64"));
  EXPECT_EQ(held.link->notice_signal.waiting(), 1u);
  EXPECT_EQ(log.count("host-notice-skipped", "too-many-windows"), 1u);

  // A duplicate is dropped without a record, but it does wake the session.
  store_host_notice(*held.link, close_notice("w0"));
  testing::finish(waiter);
  EXPECT_EQ(log.count("host-notice-skipped", "too-many-windows"), 1u);

  auto taken = take_all(*held.link);
  ASSERT_EQ(taken.size(), kMaxWindowNotices);
  // The oldest and newest entries show that the refused "w64" pushed nothing out and that the
  // repeated "w0" kept its first place.
  EXPECT_EQ(taken.front().at("window"), "w0");
  EXPECT_EQ(taken.back().at("window"), "w63");

  // Taking makes room again.
  store_host_notice(*held.link, close_notice("w64"));
  EXPECT_EQ(take_all(*held.link).size(), 1u);
}

// The rows below fill this by position, so the order of the three flags matters: swapping two of
// them still compiles.
struct NoticeTestCase {
  const char* message;
  bool quit;
  bool window_close;
  bool coalescable;
};

TEST(NoticeTests, CompareStringsExactly) {
  // No row sets more than one flag. Near misses such as another letter case, an array holding the
  // right text or a number as the event match none of the three tests.
  const NoticeTestCase cases[] = {
      {R"({"type":"app-quit"})", true, false, false},
      {R"({"type":"app-event","event":"before-quit"})", true, false, false},
      {R"({"type":"app-event","event":"Before-Quit"})", false, false, false},
      {R"({"type":"app-event"})", false, false, false},
      {R"({"type":"App-Quit"})", false, false, false},
      {R"({"type":["app-quit"]})", false, false, false},
      {R"({"type":"window-event","event":"close"})", false, true, false},
      {R"({"type":"window-event","event":"bounds"})", false, false, true},
      {R"({"type":"window-event","event":7})", false, false, false},
      {R"({"type":"screen"})", false, false, true},
      {R"({"type":"app-activate"})", false, false, true},
      {R"({"type":"cursor"})", false, false, false},
      {R"({"event":"close"})", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // as_object() throws for other JSON values, so each row's message has to be an object.
    auto message = testing::parse_line(c.message).as_object();
    EXPECT_EQ(is_quit_notice(message), c.quit);
    EXPECT_EQ(is_window_close_notice(message), c.window_close);
    EXPECT_EQ(is_coalescable_notice(message), c.coalescable);
  }
}

}  // namespace
}  // namespace brackmoor::engine
