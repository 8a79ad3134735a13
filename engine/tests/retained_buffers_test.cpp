// Room kept for large lines: bounded, reused, and let go when quiet; and the
// link's two directions keeping it for their large lines.
#include "engine/link/retained_buffers.h"

#include <gtest/gtest.h>

#include "engine/link/desktop_link_tasks.h"
#include "engine/link/parsed_line_memory.h"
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
// Trees of large lines

std::string line_with_text(std::size_t size, char fill) {
  return R"({"a":[1,"small"],"text":")" + std::string(size, fill) + R"("})";
}

const char* text_data(const bj::value& tree) { return tree.as_object().at("text").as_string().data(); }

TEST(ParsedLineMemory, LargeBlocksOfAFreedTreeServeTheNextTree) {
  int first_kept = 0;
  auto shared = std::make_shared<ParsedLineMemory>(kMin, 100'000, [&] { ++first_kept; });
  ParsedLineMemory& memory = *shared;
  bj::storage_ptr storage = ParsedLineMemory::storage(std::move(shared));

  auto first = common::json::parse(line_with_text(20'000, 'a'), {.storage = storage});
  ASSERT_TRUE(first);
  EXPECT_EQ(memory.blocks_in_use(), 1u);  // the small members are the allocator's
  const char* room = text_data(*first);
  *first = nullptr;
  EXPECT_EQ(memory.blocks_in_use(), 0u);
  EXPECT_EQ(memory.kept().retained_count(), 1u);
  EXPECT_EQ(first_kept, 1);

  // A slightly longer text fits the room the first one left.
  auto second = common::json::parse(line_with_text(21'000, 'b'), {.storage = storage});
  ASSERT_TRUE(second);
  EXPECT_EQ(text_data(*second), room);
  EXPECT_EQ(second->as_object().at("text").as_string(), std::string(21'000, 'b'));
  EXPECT_EQ(memory.kept().retained_count(), 0u);

  // A much longer one gets room of its own; the kept room is not lost.
  auto third = common::json::parse(line_with_text(50'000, 'c'), {.storage = storage});
  ASSERT_TRUE(third);
  EXPECT_NE(text_data(*third), room);
  EXPECT_EQ(memory.blocks_in_use(), 2u);
  *second = nullptr;
  *third = nullptr;
  EXPECT_EQ(memory.kept().retained_count(), 2u);
  EXPECT_LE(memory.kept().retained_bytes(), 100'000u);
}

TEST(ParsedLineMemory, TreesOutliveTheirLinkAndCopiesShareTheMemory) {
  std::optional<bj::value> tree;
  std::optional<bj::value> copy;
  {
    bj::storage_ptr storage = ParsedLineMemory::storage(std::make_shared<ParsedLineMemory>(kMin, 100'000, nullptr));
    auto parsed = common::json::parse(line_with_text(30'000, 'k'), {.storage = storage});
    ASSERT_TRUE(parsed);
    tree = std::move(*parsed);
    copy = *tree;
  }
  // Only the trees hold the memory now; both read and free cleanly.
  EXPECT_EQ(copy->as_object().at("text").as_string(), std::string(30'000, 'k'));
  EXPECT_TRUE(*tree->storage() == *copy->storage());
  tree.reset();
  EXPECT_EQ(copy->as_object().at("a").as_array().at(1).as_string(), "small");
  copy.reset();
}

// A failed parse gives back every block it took, as it took it: the keys,
// values and large rooms still on the parser's stack among them. The
// sanitized build checks each block's size and alignment as it goes back.
TEST(ParsedLineMemory, AFailedParseGivesEveryBlockBack) {
  const std::string large(20'000, 'x');
  std::string nested_objects;
  for (int i = 0; i < 200; ++i) nested_objects += R"({"a":)";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"arrays past the depth limit behind a key", R"({"a":)" + std::string(200, '[')},
      {"objects past the depth limit", nested_objects},
      {"an unterminated string behind a key", R"({"a":")" + large},
      {"a large key and value before the fault", R"({")" + large + R"(":")" + large + R"(","b":)" + std::string(200, '[')},
  };
  auto shared = std::make_shared<ParsedLineMemory>(kMin, 100'000, nullptr);
  ParsedLineMemory& memory = *shared;
  bj::storage_ptr storage = ParsedLineMemory::storage(std::move(shared));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(common::json::parse(c.text, {.max_depth = 128, .storage = storage}));
    EXPECT_EQ(memory.blocks_in_use(), 0u);
  }
  // The large rooms the failed parse left serve the next line.
  EXPECT_EQ(memory.kept().retained_count(), 2u);
  auto next = common::json::parse(line_with_text(20'000, 'n'), {.storage = storage});
  ASSERT_TRUE(next);
  EXPECT_EQ(memory.kept().retained_count(), 1u);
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
    // A large line's tree lives in the link's memory for parsed lines.
    EXPECT_TRUE(*item->message.storage() == *link().parsed_lines);

    ASSERT_TRUE(run(send_desktop_message(handle.link, bj::object{{"text", text}})));
    EXPECT_TRUE(shell.read_line() == "{\"text\":\"" + text + "\"}\n");
  }
  // The writer hands a frame's room back just after its write.
  ASSERT_TRUE(testing::wait_until([&] { return link().outgoing_buffers.retained_count() > 0; }));
  EXPECT_GT(link().incoming_buffers.retained_bytes(), 0u);
  EXPECT_LE(link().incoming_buffers.retained_bytes(), kRetainedBufferBudget);
  EXPECT_LE(link().outgoing_buffers.retained_bytes(), kRetainedBufferBudget);
  ParsedLineMemory& parsed = *link().parsed_memory;
  EXPECT_GT(parsed.kept().retained_bytes(), 0u);
  EXPECT_LE(parsed.kept().retained_bytes(), kRetainedBufferBudget);

  const auto now = RetainedBuffers::Clock::now();
  EXPECT_FALSE(release_quiet_buffers(link(), now));
  EXPECT_GT(link().incoming_buffers.retained_bytes(), 0u);
  EXPECT_TRUE(release_quiet_buffers(link(), now + kRetainedBufferQuiet));
  EXPECT_EQ(link().incoming_buffers.retained_bytes(), 0u);
  EXPECT_EQ(link().outgoing_buffers.retained_bytes(), 0u);
  EXPECT_EQ(parsed.kept().retained_bytes(), 0u);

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
  ParsedLineMemory& parsed = *link().parsed_memory;
  EXPECT_GT(parsed.kept().retained_bytes(), 0u);
  run(handle.close_and_join());
  EXPECT_EQ(link().incoming_buffers.retained_bytes(), 0u);
  EXPECT_EQ(link().outgoing_buffers.retained_bytes(), 0u);
  EXPECT_EQ(parsed.kept().retained_bytes(), 0u);
}

}  // namespace
}  // namespace brackmoor::engine
