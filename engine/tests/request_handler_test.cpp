// The request handler: routing, its guard against failures inside a route,
// and the fallbacks when a reply cannot be delivered.
#include "engine/request_handler.h"

#include "common/errors/internal_failure.h"
#include "engine/link/engine_log.h"
#include "engine/pets/pet_services.h"
#include "engine/tests/support/engine_test_support.h"

#include <gtest/gtest.h>

namespace brackmoor::engine {
namespace {

using testing::EngineTest;
using testing::HeldLink;
using testing::LogWatch;

// The text a caller gets when a route throws while the core still reports healthy. Compare
// kUnhealthy, which takes its place once the core does not.
const std::string kInternal = "An internal error stopped this action. Other chats were not affected.";
using testing::kUnhealthy;

// The two Written kinds mean something to the core route only. The asset and pet routes answer
// them like Answer.
enum class Behaviour { Answer, Throw, ThrowInternal, Oversized, Written, WrittenOversized };

// Routes that record what reached them and behave as the test asks.
struct RouteRecord {
  // Both settings are read when a route runs, not when the routes are built, so a test can change
  // them between two requests.
  Behaviour behaviour = Behaviour::Answer;
  bool healthy = true;
  std::vector<std::string> calls;
};

// Notes the call before it acts on the behaviour, so a route that throws has still left its trace.
// The record is held by reference and must outlive the task.
Task<Result<bj::value>> behave(RouteRecord& record, std::string call) {
  record.calls.push_back(std::move(call));
  switch (record.behaviour) {
    case Behaviour::Answer:
    case Behaviour::Written:
    case Behaviour::WrittenOversized:
      break;
    case Behaviour::Throw:
      throw std::runtime_error("route failed");
    case Behaviour::ThrowInternal:
      common::fail_internal("route broke an invariant");
    case Behaviour::Oversized:
      // The text alone is as long as a line may be. Its quotes and the reply's own fields around
      // it take the line past the limit.
      co_return bj::value(std::string(kLineLimit, 'x'));
  }
  co_return bj::value("answered");
}

// The core route may also answer with text written already.
Task<Result<common::json::OutgoingValue>> behave_core(RouteRecord& record, std::string call) {
  // These kinds never reach behave, so the call is recorded here. The others are recorded there,
  // which leaves one entry for each call.
  if (record.behaviour == Behaviour::Written || record.behaviour == Behaviour::WrittenOversized) {
    record.calls.push_back(std::move(call));
    common::json::WrittenJson written{R"({"ok":true,"value":{"view":[1,"two"]}})"};
    if (record.behaviour == Behaviour::WrittenOversized) {
      // Still well-formed JSON, so that its length is the one reason to refuse it.
      written.text = R"({"ok":true,"value":")" + std::string(kLineLimit, 'x') + R"("})";
    }
    co_return common::json::OutgoingValue(std::move(written));
  }
  co_return co_await behave(record, std::move(call));
}

// The prefixes "asset", "core" and "pet" put the chosen route into the record, followed by what it
// was handed. The lambdas keep a reference to the record, so it must live as long as the routes.
RequestRoutes routes_for(RouteRecord& record) {
  RequestRoutes routes;
  routes.asset = [&record](const bj::object& request) {
    return behave(record, "asset " + common::json::to_string(request));
  };
  routes.core = [&record](std::string method, bj::value args) {
    return behave_core(record, "core " + method + " " + common::json::to_string(args));
  };
  // The matching is done by the engine's own PetWindowCalls::takes, and just the call behind it is
  // replaced. A pet request therefore has to pass the real test to be recorded here.
  routes.windows.push_back(
      {.takes = &pets_unit::PetWindowCalls::takes, .call = [&record](std::string window, std::string method, bj::value args) {
         return behave(record, "pet " + window + " " + method + " " + common::json::to_string(args));
       }});
  routes.core_is_healthy = [&record] { return record.healthy; };
  return routes;
}

// Builds the request the handler expects from one line of JSON. The text needs a usable id, since
// value() throws without one.
AppRequest app_request(std::string_view text) {
  bj::object message = testing::parse_line(text).as_object();
  AppRequest request;
  request.id = common::json::as_u64_id(message.if_contains("id")).value();
  request.label = request_label(message);
  // Both must match: the main window on another channel does not count as a main window request,
  // and neither does an asset, which names no window.
  request.main_window = common::json::string_member(message, "window") == "main" &&
                        common::json::string_member(message, "channel") == "brackmoor:invoke";
  // The message is moved last, because the id, the label and the window check above still read it.
  request.item = InboundItem{std::move(message), {}};
  return request;
}

constexpr const char* kMainRequest =
    R"({"type":"invoke","id":5,"window":"main","channel":"brackmoor:invoke","method":"state"})";
constexpr const char* kPetRequest =
    R"({"type":"invoke","id":6,"window":"pet-assistant","channel":"brackmoor:pet","method":"pet-action","args":[1]})";
constexpr const char* kAssetRequest = R"({"type":"asset","id":8,"url":"brackmoor://localhost/a.png"})";

// The exact line expected on the link, newline included. For example, reply(5, "value",
// "answered") gives {"type":"result","id":5,"value":"answered"}. Fields are written in the order
// they are added, so that order matters to the comparison.
std::string reply(std::uint64_t id, std::string_view key, const bj::value& payload) {
  bj::object line;
  line["type"] = "result";
  line["id"] = id;
  line[key] = payload;
  return common::json::to_string(line) + "\n";
}

// How the main window is told of a failure: the envelope travels under "value", whereas other
// callers get the bare text under "error".
bj::value envelope(std::string_view text) { return bj::object{{"ok", false}, {"error", text}}; }

class RequestHandler : public EngineTest {
 protected:
  // Returns the handler's own result, which is true when a route failed and left the core
  // unhealthy. The routes are local, which is enough because run waits for the handler to finish.
  bool handle(std::string_view text) {
    RequestRoutes routes = routes_for(record);
    return run(handle_app_request(routes, held.link, app_request(text)));
  }

  RouteRecord record;
  HeldLink held;
  LogWatch log;
};

TEST_F(RequestHandler, RoutesByWindowAndChannel) {
  EXPECT_FALSE(handle(kMainRequest));
  EXPECT_FALSE(handle(kPetRequest));
  EXPECT_FALSE(handle(kAssetRequest));
  // The request named no arguments, yet the core route sees {}. The asset route gets the whole
  // message, which matches the constant because that is written in the serializer's compact form
  // and field order.
  EXPECT_EQ(record.calls, (std::vector<std::string>{"core state {}", "pet pet-assistant pet-action [1]",
                                                    std::string("asset ") + kAssetRequest}));
  EXPECT_EQ(held.take_lines(),
            (std::vector<std::string>{reply(5, "value", "answered"), reply(6, "value", "answered"),
                                      reply(8, "value", "answered")}));
}

// Here healthy is what the core reports after the failure, and unhealthy_result is what the
// handler must return for it.
struct FailureCase {
  const char* name;
  const char* request;
  Behaviour behaviour;
  bool healthy;
  bool unhealthy_result;
  std::string line;
  const char* label;
};

// Two choices are crossed here. The core's health picks the text and the returned flag, and the
// kind of caller picks between an envelope under "value" and a bare "error".
TEST_F(RequestHandler, FailureInsideARouteIsAnsweredAndLogged) {
  const FailureCase cases[] = {
      {"main window, internal failure", kMainRequest, Behaviour::ThrowInternal, true, false,
       reply(5, "value", envelope(kInternal)), "main-invoke"},
      {"pet window, exception", kPetRequest, Behaviour::Throw, true, false,
       reply(6, "error", bj::value(kInternal)), "pet-invoke"},
      {"asset, core left unhealthy", kAssetRequest, Behaviour::Throw, false, true,
       reply(8, "error", bj::value(kUnhealthy)), "asset"},
      {"main window, core left unhealthy", kMainRequest, Behaviour::Throw, false, true,
       reply(5, "value", envelope(kUnhealthy)), "main-invoke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A watch for each case, because main-invoke fails in both the first and the last. One shared
    // by all would count two at the end.
    LogWatch case_log;
    record.behaviour = c.behaviour;
    record.healthy = c.healthy;
    EXPECT_EQ(handle(c.request), c.unhealthy_result);
    EXPECT_EQ(held.take_lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(case_log.count("request-panic", c.label), 1u);
    // A failed route costs one reply and not the link, which the next case goes on using.
    EXPECT_FALSE(desktop_link_closed(*held.link));
  }
}

TEST_F(RequestHandler, ReplyTooLargeIsReplacedByAShortError) {
  record.behaviour = Behaviour::Oversized;
  EXPECT_FALSE(handle(kMainRequest));
  EXPECT_FALSE(handle(kAssetRequest));
  // The replacement keeps the id and the caller's own shape of failure, so whoever waits for
  // request 5 or 8 still gets an answer.
  EXPECT_EQ(held.take_lines(), (std::vector<std::string>{
                                   reply(5, "value", envelope("This result was too large to deliver.")),
                                   reply(8, "error", bj::value("This result was too large to deliver."))}));
  EXPECT_EQ(log.events(), (std::vector<std::pair<std::string, std::string>>{
                              {"reply-undeliverable", "main-invoke"}, {"reply-undeliverable", "asset"}}));
  EXPECT_FALSE(desktop_link_closed(*held.link));
}

TEST_F(RequestHandler, TextWrittenAlreadyIsPlacedIntoTheReplyAsItStands) {
  record.behaviour = Behaviour::Written;
  EXPECT_FALSE(handle(kMainRequest));
  EXPECT_EQ(held.take_lines(),
            std::vector<std::string>{R"({"type":"result","id":5,"value":{"ok":true,"value":{"view":[1,"two"]}}})"
                                     "\n"});
  // Past the line limit it is replaced like any other reply.
  record.behaviour = Behaviour::WrittenOversized;
  EXPECT_FALSE(handle(kMainRequest));
  EXPECT_EQ(held.take_lines(),
            std::vector<std::string>{reply(5, "value", envelope("This result was too large to deliver."))});
  // One entry for two requests: the reply that fitted was not logged.
  EXPECT_EQ(log.events(),
            (std::vector<std::pair<std::string, std::string>>{{"reply-undeliverable", "main-invoke"}}));
}

TEST_F(RequestHandler, ReplyThatCannotBeQueuedClosesTheLink) {
  held.frames.reset();  // the writer gone: even the short replacement fails
  EXPECT_FALSE(handle(kMainRequest));
  EXPECT_EQ(desktop_link_close_reason(*held.link), "reply-undeliverable");
  // The reply and its short replacement both fail, but this is logged once.
  EXPECT_EQ(log.events(),
            (std::vector<std::pair<std::string, std::string>>{{"reply-undeliverable", "main-invoke"}}));
}

TEST_F(RequestHandler, ClosedLinkIsNoDeliveryFailure) {
  close_desktop_link(*held.link);
  EXPECT_FALSE(handle(kMainRequest));
  // The reason given by the first close stays. A reply that finds the link closed neither replaces
  // it nor logs anything.
  EXPECT_EQ(desktop_link_close_reason(*held.link), "engine-closed");
  EXPECT_TRUE(log.events().empty());
}

TEST(ErrorReplyMessage, EnvelopesForTheMainWindowOnly) {
  // The envelope is a successful result that describes a failure, while the other form is a real
  // error. This is what later puts them under "value" and "error".
  EXPECT_EQ(error_reply_message(true, "Busy."), Result<bj::value>(envelope("Busy.")));
  EXPECT_EQ(error_reply_message(false, "Busy."),
            Result<bj::value>(std::unexpected(CoreError::invalid("Busy."))));
}

}  // namespace
}  // namespace brackmoor::engine
