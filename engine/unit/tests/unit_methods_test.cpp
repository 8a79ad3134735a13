// A unit's table of host methods as the dispatcher's rows: the table's order
// and gates kept, each call through the unit's one wrapper with its own
// row's handler, and the wrapper's answer as the call's.
#include "engine/unit/unit_methods.h"

#include "common/async/tests/support/async_test_support.h"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::engine {
namespace {

namespace bj = boost::json;
using common::CoreError;
using common::Result;
using common::async::Task;

/// A handler of the test's table: it names itself in its answer.
using Step = std::string (*)(const bj::object& args);

std::string first(const bj::object& args) { return "first " + bj::serialize(args); }
std::string second(const bj::object& args) { return "second " + bj::serialize(args); }
std::string third(const bj::object&) { return "third"; }

constexpr std::array<UnitMethod<Step>, 3> kMethods{{
    {.name = "unit-first", .handler = first},
    {.name = "unit-second",
     .handler = second,
     .gates = {.before_ready = core::BeforeReady::Yes, .lock = core::LockGate::Served},
     .reach = core::HostMethodReach::Internal,
     .own_lock_refusal = true},
    {.name = "unit-",
     .handler = third,
     .gates = {.update = core::UpdateGate::Status},
     .match = core::NameMatch::Prefix},
}};

/// What the wrapper saw of one call.
struct Seen {
  std::string answer;
  std::optional<std::string> chat;
};

class UnitMethodsTest : public common::async::testing::AsyncTest {
 protected:
  /// A wrapper that records each call with its handler's answer, refuses the
  /// call whose handler answers "third", and otherwise answers what the
  /// handler said together with an effect of its own.
  UnitMethodWrapper<Step> recording_wrapper() {
    return
        [this](Step step, bj::object args, core::HostActionContext context) -> Task<Result<core::HostActionOutcome>> {
          return wrapped(this, step, std::move(args), std::move(context));
        };
  }

  static Task<Result<core::HostActionOutcome>> wrapped(UnitMethodsTest* test, Step step, bj::object args,
                                                       core::HostActionContext context) {
    std::string answer = step(args);
    test->seen.push_back(Seen{.answer = answer, .chat = context.chat_id});
    if (answer == "third") co_return std::unexpected(CoreError::invalid("Refused after " + answer + "."));
    core::HostActionOutcome outcome{.value = bj::value(answer), .effects = {}};
    outcome.effects.emplace_back(core::SettingEffect{.name = "wrapped", .value = true});
    co_return outcome;
  }

  /// The row's answer as text: its value or its refusal.
  std::string call(const core::HostMethodRow& row, bj::object args, std::optional<std::string> chat) {
    core::HostActionContext context;
    context.chat_id = std::move(chat);
    auto outcome = run(row.handler(std::move(args), std::move(context)));
    if (!outcome) return "refused: " + outcome.error().display();
    last_effects = outcome->effects.size();
    return bj::serialize(outcome->value);
  }

  std::vector<Seen> seen;
  std::size_t last_effects = 0;
};

// Every call passes the wrapper once, handed its own row's handler and the
// call as it came; what the wrapper answers, value, effects or refusal, is
// the row's answer.
TEST_F(UnitMethodsTest, EachCallGoesThroughTheWrapperWithItsOwnRowsHandler) {
  core::Unit unit;
  add_unit_methods(unit, kMethods, recording_wrapper());
  const auto& rows = unit.host_methods;

  EXPECT_EQ(call(rows[1], bj::object{{"n", 2}}, "chat-2"), R"("second {\"n\":2}")");
  EXPECT_EQ(last_effects, 1u);
  EXPECT_EQ(call(rows[0], bj::object{{"n", 1}}, std::nullopt), R"("first {\"n\":1}")");
  EXPECT_EQ(call(rows[2], bj::object(), "chat-3"), "refused: Refused after third.");

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].answer, R"(second {"n":2})");
  EXPECT_EQ(seen[0].chat, "chat-2");
  EXPECT_EQ(seen[1].answer, R"(first {"n":1})");
  EXPECT_EQ(seen[1].chat, std::nullopt);
  EXPECT_EQ(seen[2].answer, "third");
  EXPECT_EQ(seen[2].chat, "chat-3");
}

// The rows keep the table's order and each method's gates, reach and match;
// when only the rows are wanted (the method list) they are the same rows,
// without work.
TEST_F(UnitMethodsTest, WithoutAWrapperTheRowsHaveNoWork) {
  core::Unit served;
  add_unit_methods(served, kMethods, recording_wrapper());
  core::Unit listed;
  add_unit_methods(listed, kMethods, {});
  ASSERT_EQ(listed.host_methods.size(), kMethods.size());
  ASSERT_EQ(served.host_methods.size(), kMethods.size());
  for (std::size_t n = 0; n < kMethods.size(); ++n) {
    const UnitMethod<Step>& method = kMethods[n];
    SCOPED_TRACE(std::string(method.name));
    for (const core::HostMethodRow* row : {&listed.host_methods[n], &served.host_methods[n]}) {
      EXPECT_EQ(row->name, method.name);
      EXPECT_EQ(row->gates.before_ready, method.gates.before_ready);
      EXPECT_EQ(row->gates.lock, method.gates.lock);
      EXPECT_EQ(row->gates.update, method.gates.update);
      EXPECT_EQ(row->reach, method.reach);
      EXPECT_EQ(row->match, method.match);
      EXPECT_EQ(row->own_lock_refusal, method.own_lock_refusal);
      EXPECT_FALSE(row->placeholder);
    }
    EXPECT_FALSE(listed.host_methods[n].handler);
    EXPECT_TRUE(served.host_methods[n].handler);
  }
  EXPECT_TRUE(seen.empty());
}

TEST_F(UnitMethodsTest, AMethodIsFoundByItsExactNameOnly) {
  struct Case {
    const char* name;
    const UnitMethod<Step>* found;
  };
  const Case cases[] = {
      {"unit-first", &kMethods[0]}, {"unit-second", &kMethods[1]}, {"unit-", &kMethods[2]}, {"Unit-first", nullptr},
      {"unit-first ", nullptr},     {"unit-third", nullptr},       {"unit", nullptr},       {"", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(find_unit_method(kMethods, c.name), c.found) << c.name;
}

}  // namespace
}  // namespace brackmoor::engine
