// The chat search unit over a real core: "chat-search" is gated by start-up
// and the app lock, and asks the chat index about a known chat only.
#include "app-core/chat_search/chat_search_command_unit.h"

#include "app-core/core/dispatch.h"
#include "app-core/core/tests/support/core_test.h"

#include <gtest/gtest.h>

namespace brackmoor::core {
namespace {

class ChatSearchUnitTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    units = {chat_search_command_unit()};
    core = open_sample();
    host->clear_calls();
  }

  std::shared_ptr<AppCore> core;
};

TEST_F(ChatSearchUnitTest, ASearchIsGatedAndNeedsAKnownChat) {
  const char* const args = R"({"chatId":"c1","query":"needle"})";
  expect_refused_before_start_and_while_locked(core, {"chat-search"}, args);
  host->app_lock.lock_state["locked"] = false;
  EXPECT_TRUE(host->calls().empty());

  auto unknown = call_command(core, "chat-search", R"({"chatId":"nobody","query":"x"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Chat not found.");
  EXPECT_TRUE(host->calls().empty());
  ASSERT_TRUE(call_command(core, "chat-search", args));
  EXPECT_EQ(host->calls(), std::vector<std::string>{"search_chat:c1:needle:8:500000"});
}

}  // namespace
}  // namespace brackmoor::core
