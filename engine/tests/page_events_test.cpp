// The page events' table at the link and in the method list: test builds
// refuse a page event whose name the table lacks, however it was built, and
// let every other channel be; `--methods` names the table's events, then
// the texts a page decides by.
#include "app-core/core/page_events.h"

#include "common/errors/internal_failure.h"
#include "engine/link/window_events.h"
#include "engine/method_list.h"
#include "engine/tests/support/engine_test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace brackmoor::engine {
namespace {

using testing::HeldLink;
using testing::LogWatch;

bj::value event(std::string_view type) { return bj::object{{"type", type}, {"chatId", "c1"}}; }

core::WrittenEvent written(std::string type) {
  return core::WrittenEvent{type, "c1", R"({"type":")" + type + R"(","chatId":"c1","state":)",
                            std::make_shared<const std::string>("1"), "}"};
}

#ifdef BRACKMOOR_FAULT_INJECTION
TEST(PageEvents, AnEventOutsideTheTableIsRefusedOnThePageChannelAlone) {
  struct Case {
    const char* name;
    bj::value value;
    const char* logged;
  };
  const Case cases[] = {
      {"a made-up name", event("made-up"), "made-up"},
      {"a name with no type", bj::object{{"chatId", "c1"}}, ""},
      {"a type that is not text", bj::object{{"type", 5}}, ""},
      {"not an object", bj::value("delta"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldLink held;
    LogWatch log;
    for (bool best_effort : {false, true}) {
      EXPECT_THROW((void)emit_window_event(*held.link, "main", kPageEventChannel, c.value, best_effort),
                   common::InternalFailure);
    }
    EXPECT_TRUE(held.take_lines().empty());
    EXPECT_EQ(log.count("event-not-served", c.logged), 2u);
    // Other channels carry other events.
    EXPECT_EQ(emit_window_event(*held.link, "pet-assistant", "brackmoor:pet-state", c.value, false),
              Result<bool>(true));
  }

  HeldLink held;
  EXPECT_THROW((void)emit_written_window_event(*held.link, "main", kPageEventChannel, written("made-up")),
               common::InternalFailure);
  EXPECT_TRUE(held.take_lines().empty());
}
#endif

TEST(PageEvents, EveryNameOfTheTablePassesTheLink) {
  HeldLink held;
  for (const core::PageEventRow& row : core::kPageEvents) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(emit_window_event(*held.link, "main", kPageEventChannel, event(row.name), false), Result<bool>(true));
    EXPECT_EQ(emit_written_window_event(*held.link, "main", kPageEventChannel, written(std::string(row.name))),
              Result<bool>(true));
    EXPECT_EQ(held.take_lines().size(), 2u);
  }
}

// After the methods and mutations, as the contract's generator reads them:
// one line a name, sorted, and nothing after.
TEST(PageEvents, TheMethodListNamesTheTablesEventsAfterItsMutationsAndThenThePagesTexts) {
  const testing::Printed printed = testing::printed_by(print_method_list);
  ASSERT_EQ(printed.code, 0);
  std::string events;
  for (const core::PageEventRow& row : core::kPageEvents) events += "event " + std::string(row.name) + "\n";
  const std::size_t first = printed.text.find("\nevent ");
  const std::size_t texts = printed.text.find("\ntext ");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(texts, std::string::npos);
  EXPECT_EQ(printed.text.substr(first + 1, texts - first), events);
  EXPECT_NE(printed.text.rfind("\nmutation ", first), std::string::npos);
  // The texts end the list: a key of one word, once each, then the text itself.
  std::set<std::string> keys;
  std::istringstream lines(printed.text.substr(texts + 1));
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(line.starts_with("text "));
    const std::size_t space = line.find(' ', 5);
    ASSERT_NE(space, std::string::npos);
    EXPECT_TRUE(keys.insert(line.substr(5, space - 5)).second);
    EXPECT_GT(line.size(), space + 1);
  }
  EXPECT_TRUE(keys.contains("stopped-by-you"));
}

}  // namespace
}  // namespace brackmoor::engine
