/*
 * Checks three things a driver of a command-line provider relies on: cleaning terminal text,
 * building the command to start, and handing events to a host. The event tests pass a small host
 * whose callback either records what arrives or throws, so one class serves both the delivery and
 * the failure cases.
 */
#include "providers/native/cli_process.h"
#include "providers/native/native_host.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

using common::async::Task;

struct CleanCase {
  std::string text;
  // Counts characters of the cleaned text, not bytes: "héllo wörld" cut at 5 keeps "héllo", which
  // is six bytes.
  std::size_t limit;
  std::string expected;
};

TEST(CliTextTest, EscapeSequencesGoAndTheCutCountsCharacters) {
  // A sequence goes only when it is complete: ESC, "[", digits or semicolons, then a letter, so
  // "4H" is eaten and "at" stays. Unfinished ones remain as text. An invalid byte becomes U+FFFD
  // and counts as one character. Literals are split before "b" because a hex escape would
  // otherwise swallow it as another digit.
  const CleanCase cases[] = {
      {"\x1b[31mred\x1b[0m plain", 100, "red plain"},
      {"\x1b[1;32;4Hat", 100, "at"},
      {"\x1b[mx", 100, "x"},
      {"a\x1b" "b", 100, "a\x1b" "b"},
      {"\x1b[12;", 100, "\x1b[12;"},
      {"\x1b[", 100, "\x1b["},
      {"\x1b[3\xc3\xa9", 100, "\x1b[3\xc3\xa9"},
      {"\x1b[31m\x1b[0m", 100, ""},
      {"h\xc3\xa9llo w\xc3\xb6rld", 5, "h\xc3\xa9llo"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1, "\xf0\x9f\x98\x80"},
      {"\x1b[1mabc", 2, "ab"},
      {"\x1bxyz", 2, "\x1bx"},
      {"a\xff" "b", 2, "a\xef\xbf\xbd"},
      {"anything", 0, ""},
  };
  for (const auto& row : cases) EXPECT_EQ(clean_cli_text(row.text, row.limit), row.expected) << row.text;
}

TEST(CliTextTest, TheCommandIsTheProgramWithItsArgumentsUnlessANulIsInOne) {
  // The shell metacharacters must come out unchanged as one argument, with no quoting added.
  auto command = cli_command("/home/me/.npm/bin/devin.CMD", {"acp", "--model", "a & b | \"c\" %d%"});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, "/home/me/.npm/bin/devin.CMD");
  EXPECT_EQ(command->arguments, (std::vector<std::string>{"acp", "--model", "a & b | \"c\" %d%"}));

  using namespace std::string_literals;
  // The s suffix keeps the length, so the NUL stays inside the string; a plain literal would be
  // read only up to "dev".
  EXPECT_EQ(cli_command("dev\0in"s, {"acp"}).error(), kUnsafeCliProgramText);
  EXPECT_EQ(cli_command("devin", {"acp", "--model", "m\0"s}).error(), kUnsafeCliArgumentText);
}

/// A host that only takes events; the driver's other calls are not expected here.
class EventHost final : public NativeHost {
 public:
  explicit EventHost(std::function<void(NativeEvent)> take) : take_(std::move(take)) {}
  // Not a coroutine, so the exception leaves at the call itself, before any task is awaited.
  Task<std::optional<std::string>> check_command(std::string) override { throw std::logic_error("unexpected"); }
  Task<NativeToolResult> call_host_tool(std::string, boost::json::value, common::async::CancellationToken,
                                        std::string) override {
    throw std::logic_error("unexpected");
  }
  Task<bool> request_approval(ApprovalRequest, common::async::CancellationToken) override {
    throw std::logic_error("unexpected");
  }
  Task<QuestionOutcome> ask_questions(std::vector<Question>, common::async::CancellationToken) override {
    throw std::logic_error("unexpected");
  }
  void emit_event(NativeEvent event) override { take_(std::move(event)); }

 private:
  std::function<void(NativeEvent)> take_;
};

TEST(CliTextTest, AnEventReachesTheHostAndWhateverTheHostThrowsStaysThere) {
  std::vector<std::string> seen;
  EventHost recording([&](NativeEvent event) { seen.emplace_back(native_event_type(event)); });
  // Both events must arrive by the time these calls return, since nothing is awaited before the
  // check.
  emit_native_event(recording, native_event::Thinking{"t"});
  emit_native_event(recording, native_event::SteerReady{true});
  EXPECT_EQ(seen, (std::vector<std::string>{"thinking", "steer-ready"}));

  EventHost failing([](NativeEvent) { throw std::runtime_error("sink broke"); });
  EXPECT_NO_THROW(emit_native_event(failing, native_event::AccountLimitsChanged{}));
  // An int is no std::exception, so a handler for that type alone would let this one through.
  EventHost odd([](NativeEvent) { throw 7; });
  EXPECT_NO_THROW(emit_native_event(odd, native_event::AccountLimitsChanged{}));
}

TEST(CliTextTest, ATextDeltaReachesAHostOfRecordsAsItsDeltaAndWhatTheHostThrowsStaysThere) {
  std::vector<native_event::Delta> seen;
  EventHost recording([&](NativeEvent event) { seen.push_back(std::get<native_event::Delta>(std::move(event))); });
  emit_native_text_delta(recording, "\n\nHel", "m1:1");
  emit_native_text_delta(recording, "lo", std::nullopt);
  // Stops before the indexing below if an event is missing. That includes a wrong event type,
  // where std::get throws inside the host and the exception is swallowed.
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].delta, "\n\nHel");
  EXPECT_EQ(seen[0].block_id, "m1:1");
  EXPECT_EQ(seen[1].delta, "lo");
  EXPECT_EQ(seen[1].block_id, std::nullopt);

  EventHost failing([](NativeEvent) { throw std::runtime_error("sink broke"); });
  EXPECT_NO_THROW(emit_native_text_delta(failing, "a", "b"));
}

}  // namespace
}  // namespace brackmoor::providers
