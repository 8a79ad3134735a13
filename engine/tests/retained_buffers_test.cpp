// Room kept for large lines: bounded, reused, and let go when quiet; and the
// link's two directions keeping it for their large lines.
#include "engine/retained_buffers.h"

#include <gtest/gtest.h>

#include "engine/desktop_link_tasks.h"
#include "engine/tests/support/engine_test_support.h"

namespace brackmoor::engine {
namespace {

using Clock = RetainedBuffers::Clock;
using namespace std::chrono_literals;

constexpr std::size_t kMin = 1'000;
constexpr std::size_t kBudget = 10'000;

std::string with_room(std::size_t room, char fill = 'x') {
  std::string buffer(room, fill);
  buffer.reserve(room);
  return buffer;
}

struct KeepCase {
  const char* name;
  std::vector<std::size_t> given;  // rooms handed back in turn
  std::vector<std::size_t> kept;   // rooms taken back out, roomiest first
};

TEST(RetainedBuffers, KeepsTheRoomiestBuffersWithinTheBudget) {
  const KeepCase cases[] = {
      {"too small to keep", {kMin - 1}, {}},
      {"larger than the whole budget", {kBudget + 1}, {}},
      {"smallest and largest kept", {kMin, kBudget}, {kBudget}},
      {"several within the budget", {2'000, 5'000, 3'000}, {5'000, 3'000, 2'000}},
      {"smaller ones give way", {4'000, 4'000, 6'000}, {6'000, 4'000}},
      {"a small one does not push out a large one", {9'000, 2'000}, {9'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetainedBuffers buffers(kMin, kBudget);
    for (std::size_t room : c.given) buffers.give_back(with_room(room));
    EXPECT_LE(buffers.retained_bytes(), kBudget);
    EXPECT_EQ(buffers.retained_count(), c.kept.size());
    for (std::size_t room : c.kept) {
      std::string taken = buffers.take();
      EXPECT_TRUE(taken.empty());  // the old bytes are gone
      EXPECT_GE(taken.capacity(), room);
      EXPECT_LT(taken.capacity(), room + kMin);
    }
    EXPECT_EQ(buffers.take().capacity(), std::string().capacity());
    EXPECT_EQ(buffers.retained_bytes(), 0u);
  }
}

TEST(RetainedBuffers, TellsWhenItStartsKeeping) {
  RetainedBuffers buffers(kMin, kBudget);
  EXPECT_FALSE(buffers.give_back(with_room(10)));  // not kept
  EXPECT_TRUE(buffers.give_back(with_room(2'000)));
  EXPECT_FALSE(buffers.give_back(with_room(2'000)));
  buffers.take();
  buffers.take();
  EXPECT_TRUE(buffers.give_back(with_room(2'000)));
}

TEST(RetainedBuffers, LetsGoOnlyAfterAQuietPeriod) {
  RetainedBuffers buffers(kMin, kBudget);
  const Clock::time_point start = Clock::now();
  buffers.give_back(with_room(3'000), start);
  buffers.give_back(with_room(2'000), start);

  EXPECT_FALSE(buffers.release_if_quiet(start + 5s - 1ms, 5s));
  EXPECT_EQ(buffers.retained_count(), 2u);

  // A take starts the quiet period over.
  std::string taken = buffers.take(start + 4s);
  EXPECT_FALSE(buffers.release_if_quiet(start + 6s, 5s));
  EXPECT_EQ(buffers.retained_count(), 1u);
  buffers.give_back(std::move(taken), start + 6s);
  EXPECT_FALSE(buffers.release_if_quiet(start + 10s, 5s));
  EXPECT_EQ(buffers.retained_count(), 2u);

  EXPECT_TRUE(buffers.release_if_quiet(start + 11s, 5s));
  EXPECT_EQ(buffers.retained_count(), 0u);
  EXPECT_EQ(buffers.retained_bytes(), 0u);
  EXPECT_TRUE(buffers.release_if_quiet(start + 11s, 5s));  // nothing left to let go
}

// ---------------------------------------------------------------------------
// The link's two directions

class LinkRetainedRoom : public testing::EngineTest {
 protected:
  LinkRetainedRoom()
      : handle(create_desktop_link(runtime.executor(), runtime.blocking_pool(), shell.take_engine_input(),
                                   shell.take_engine_output())) {}
  ~LinkRetainedRoom() override { run(handle.close_and_join()); }

  DesktopLink& link() const { return *handle.link; }

  testing::ShellPeer shell;
  DesktopLinkHandle handle;
};

TEST_F(LinkRetainedRoom, LargeLinesLeaveBoundedRoomThatGoesWhenTheLinkIsQuiet) {
  // Lines past the reader's chunk in both directions, of growing sizes, so
  // each direction has room to keep and to trade for larger room.
  const std::size_t sizes[] = {100'000, 3'000'000, 700'000, 9'000'000, 200'000};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string text(size, 'q');
    ASSERT_TRUE(shell.send(bj::object{{"type", "cursor"}, {"text", text}}));
    auto item = run(handle.inbound().pop());
    ASSERT_TRUE(item);
    EXPECT_EQ(common::json::string_member(item->message, "text"), text);

    ASSERT_TRUE(run(send_desktop_message(handle.link, bj::object{{"text", text}})));
    EXPECT_TRUE(shell.read_line() == "{\"text\":\"" + text + "\"}\n");
  }
  // The writer hands a frame's room back just after its write.
  ASSERT_TRUE(testing::wait_until([&] { return link().outgoing_buffers.retained_count() > 0; }));
  EXPECT_GT(link().incoming_buffers.retained_bytes(), 0u);
  EXPECT_LE(link().incoming_buffers.retained_bytes(), kRetainedBufferBudget);
  EXPECT_LE(link().outgoing_buffers.retained_bytes(), kRetainedBufferBudget);

  const auto now = RetainedBuffers::Clock::now();
  EXPECT_FALSE(release_quiet_buffers(link(), now));
  EXPECT_GT(link().incoming_buffers.retained_bytes(), 0u);
  EXPECT_TRUE(release_quiet_buffers(link(), now + kRetainedBufferQuiet));
  EXPECT_EQ(link().incoming_buffers.retained_bytes(), 0u);
  EXPECT_EQ(link().outgoing_buffers.retained_bytes(), 0u);

  // Lines after the release still carry exactly their own bytes.
  const std::string after(150'000, 'z');
  ASSERT_TRUE(run(send_desktop_message(handle.link, bj::object{{"text", after}})));
  EXPECT_TRUE(shell.read_line() == "{\"text\":\"" + after + "\"}\n");
}

TEST_F(LinkRetainedRoom, ClosedLinkKeepsNoRoom) {
  const std::string text(500'000, 'w');
  ASSERT_TRUE(shell.send(bj::object{{"type", "cursor"}, {"text", text}}));
  ASSERT_TRUE(run(handle.inbound().pop()));
  EXPECT_GT(link().incoming_buffers.retained_bytes(), 0u);
  run(handle.close_and_join());
  EXPECT_EQ(link().incoming_buffers.retained_bytes(), 0u);
  EXPECT_EQ(link().outgoing_buffers.retained_bytes(), 0u);
}

}  // namespace
}  // namespace brackmoor::engine
