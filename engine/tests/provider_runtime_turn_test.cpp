// Model rounds through the engine's provider runtime: its HTTP client, the
// credential keeper's key and a strict fake model server, with the turn's
// sink recording what the round reports.
#include "engine/provider_runtime/provider_runtime.h"

#include "common/crypto/crypto.h"
#include "common/testing/json_text.h"
#include "engine/tests/support/fixed_native_environment.h"
#include "providers/http_turn/tests/support/http_turn_fixture.h"
#include "services/credentials/credential_access.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::engine {
namespace {

namespace bj = boost::json;
using common::CoreError;
using common::async::Task;
using common::testing::parse;
using providers::testing::sse;
using providers::testing::step;
using providers::testing::streamed;

/// Records every event; a round over HTTP calls nothing else of the turn.
class RecordingSink final : public core::TurnEventSink {
 public:
  // Stores a copy first and calls the hook second, so a hook that looks at the recorded events
  // already finds the one it was called for.
  void emit_event(bj::value event) override {
    std::function<void(const bj::value&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      // The hook is copied under the lock and called after it is released. The mutex is not
      // recursive, so a hook that called of_type() while it was still held would lock up.
      hook = on_event;
    }
    if (hook) hook(event);
  }
  core::Task<std::optional<std::string>> check_command(std::string) override {
    // The callbacks a round should not reach mark the test as failed but still return a value, so
    // the round can run to its end instead of hanging.
    ADD_FAILURE() << "unexpected check_command";
    co_return std::nullopt;
  }
  Task<bj::value> call_host_tool(std::string name, core::ToolArguments, std::optional<core::CancelHandle>,
                                 std::string) override {
    ADD_FAILURE() << "unexpected call_host_tool " << name;
    co_return bj::value();
  }
  Task<bool> request_approval(bj::object, core::CancelHandle) override {
    ADD_FAILURE() << "unexpected request_approval";
    co_return false;
  }
  Task<std::optional<bj::object>> ask_questions(bj::object, core::CancelHandle) override {
    ADD_FAILURE() << "unexpected ask_questions";
    co_return std::nullopt;
  }
  /// A program's round withdraws the handle when it ends; none registers one here.
  void set_steer_handle(std::shared_ptr<core::SteeringHandle> handle) override {
    // An empty handle is the withdrawal and passes; only a real one fails the test.
    if (handle) ADD_FAILURE() << "unexpected steer handle";
  }

  /// The recorded events of this type, in order.
  std::vector<bj::object> of_type(std::string_view type) const {
    // Returns copies made under the lock, so the caller can go on using them while further events
    // arrive.
    std::lock_guard lock(mutex_);
    std::vector<bj::object> out;
    for (const auto& event : events_) {
      const auto* object = event.if_object();
      const auto* kind = object ? object->if_contains("type") : nullptr;
      // Events that are not objects, or whose type is absent or not text, are passed over without
      // an error.
      if (kind && kind->is_string() && kind->get_string() == type) out.push_back(*object);
    }
    return out;
  }

  /// Runs after each recorded event (set before the round starts).
  std::function<void(const bj::value&)> on_event;

 private:
  // Mutable so that the const of_type() can lock it.
  mutable std::mutex mutex_;
  std::vector<bj::value> events_;
};

/// A chat-completions request answered by `body` streamed in one chunk.
bj::object chat_step(const std::string& body, bj::object expect_extra = {}) {
  // The extra members go into the step beside method, path and reply; a test uses them to state
  // what the request must carry, such as its headers.
  return step("POST", "/v1/chat/completions", streamed(body), std::move(expect_extra));
}

class ProviderRuntimeTurns : public common::async::testing::AsyncTest {
 protected:
  // Builds the chain in order: a key, the keeper that uses it, the provider key protected by that
  // keeper, and the runtime that shares the keeper. Failures are thrown because GoogleTest's
  // ASSERT macros cannot be used in a constructor.
  ProviderRuntimeTurns() {
    std::vector<std::uint8_t> key_bytes(32);
    // Fixed bytes, 7 up to 38, so each run works with the same key.
    for (std::size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<std::uint8_t>(7 + i);
    auto key = services::new_credential_key(common::crypto::SecretBytes(std::move(key_bytes)));
    if (!key) throw std::runtime_error(key.error().text());
    // The keeper must be given a source for a legacy key; this one answers with an error, so only
    // the key made above can serve.
    services::LegacyKeySource no_legacy = []() -> Task<common::Result<common::crypto::SecretBytes>> {
      co_return std::unexpected(CoreError::invalid("no legacy key"));
    };
    keeper = services::new_credential_access(*key, std::move(no_legacy), [] { return true; });
    auto stored = services::protect_credential(*keeper, "p1", "sk-stored");
    // Two layers are checked: the call may fail, or it may succeed with nothing in it. Only after
    // both checks is the double dereference below allowed.
    if (!stored || !*stored) throw std::runtime_error("the key was not protected");
    stored_key = **stored;
    auto built = build_provider_runtime("/data", keeper, environment, runtime.blocking_pool());
    if (!built) throw std::runtime_error(built.error().display());
    provider_runtime = *built;
  }

  // Call this before request(), which copies the server's address into the provider. A failed
  // ASSERT leaves only this helper, not the test that called it.
  void serve(std::initializer_list<bj::object> steps) {
    bj::array list(steps.begin(), steps.end());
    auto started = brackmoor::testing::FakeModelServer::start(bj::object{{"steps", list}});
    ASSERT_TRUE(started) << started.error();
    fake.emplace(std::move(*started));
  }

  /// A chat round on the fake: provider "p1" (local, kind "openai", its key
  /// stored protected), model "m1", a system text, one user message and one
  /// offered tool.
  core::ModelTurnRequest request(std::string protocol = "chat", std::string kind = "openai") {
    core::ModelTurnRequest r;
    r.model.id = "m1";
    r.model.name = "Model One";
    r.purpose = "chat";
    r.chat_id = "c1";
    r.project_id = "pr1";
    r.access = "workspace";
    r.provider.id = "p1";
    r.provider.name = "Local";
    r.provider.kind = std::move(kind);
    r.provider.protocol = std::move(protocol);
    r.provider.mode = "local";
    // Without a started fake the address is a fixed local one, so a request built too early would
    // not reach the server.
    r.provider.url = (fake ? fake->base_url() : std::string("http://127.0.0.1:9")) + "/v1";
    // Only the protected form travels in the provider's record. The runtime holds the keeper, and
    // the first test expects the clear key in the authorization header.
    r.provider.extra["encryptedKey"] = stored_key;
    r.system_text = "Be brief.";
    r.messages.push_back(bj::object{{"role", "user"}, {"content", "Hi"}});
    r.tools = parse(R"([{"name":"read_file","description":"Read a file.","parameters":{"type":"object",)"
                    R"("properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false}}])")
                  .as_array();
    r.message_id = "m-answer";
    // This limit is expected again as "max_tokens" in the body that the server receives.
    r.output_token_limit = 2048;
    return r;
  }

  // Blocks until the round is over. The sink is shared by all rounds of one test, so events add up
  // from one call to the next; a default cancel handle means nothing can stop the round.
  common::Result<core::ModelTurnOutcome> round(core::ModelTurnRequest r, core::CancelHandle cancel = {}) {
    return run(provider_runtime->run_turn(std::move(r), sink, std::move(cancel)));
  }

  // Default member initialisers run before the constructor's body, so the environment exists when
  // the runtime is built. The runtime gets the same object, which lets a test lock it later.
  std::shared_ptr<testing::FixedNativeEnvironment> environment = std::make_shared<testing::FixedNativeEnvironment>();
  std::shared_ptr<services::CredentialAccess> keeper;
  std::string stored_key;
  std::shared_ptr<EngineProviderRuntime> provider_runtime;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Empty until serve() is called, so a test that reads the requests must have called it.
  std::optional<brackmoor::testing::FakeModelServer> fake;
};

TEST_F(ProviderRuntimeTurns, AStreamedAnswerComesBackWithItsEventsToolCallsAndUsage) {
  // The tool call arrives in two pieces. Only the first has the id and the name; the second is
  // matched by its index 0, and its text completes the arguments to {"path":"a.txt"}.
  serve({chat_step(
      sse({R"({"id":"r1","choices":[{"index":0,"delta":{"content":"Hel"}}]})",
           R"({"id":"r1","choices":[{"index":0,"delta":{"content":"lo"}}]})",
           R"({"id":"r1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
           R"("function":{"name":"read_file","arguments":"{\"path\":"}}]}}]})",
           R"({"id":"r1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]}}]})",
           R"({"id":"r1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
           R"({"id":"r1","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})"}),
      bj::object{{"headers", bj::object{{"authorization", "Bearer sk-stored"}}}})});
  const auto outcome = round(request());
  ASSERT_TRUE(outcome) << outcome.error().display();

  EXPECT_EQ(outcome->text, "Hello");
  ASSERT_EQ(outcome->tool_calls.size(), 1u);
  EXPECT_EQ(outcome->tool_calls[0].id, "call_1");
  EXPECT_EQ(outcome->tool_calls[0].name, "read_file");
  // Both sides are parsed, so spacing in the joined arguments makes no difference.
  EXPECT_EQ(parse(outcome->tool_calls[0].arguments), parse(R"({"path":"a.txt"})"));
  EXPECT_FALSE(outcome->tool_protocol);
  EXPECT_FALSE(outcome->session_ref);
  EXPECT_EQ(outcome->message.at("role"), "assistant");

  // The text must be passed on piece by piece as it arrives: a single "Hello" would give the right
  // outcome text and still fail here.
  std::vector<std::string> deltas;
  for (const auto& event : sink->of_type("delta")) deltas.emplace_back(event.at("delta").as_string());
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hel", "lo"}));

  // The members the core's usage recording and the ledger read; the turn's
  // sink adds the chat, message and project ids.
  const auto usage = sink->of_type("usage-record");
  // One round gives one usage record, although the stream came in six parts.
  ASSERT_EQ(usage.size(), 1u);
  const bj::object& record = usage[0];
  EXPECT_FALSE(record.at("requestId").as_string().empty());
  EXPECT_EQ(record.at("providerId"), "p1");
  EXPECT_EQ(record.at("providerName"), "Local");
  EXPECT_EQ(record.at("modelId"), "m1");
  EXPECT_EQ(record.at("purpose"), "chat");
  EXPECT_EQ(record.at("outcome"), "completed");
  // The stream carried its own token counts, 12 and 5, and the record must not be marked as an
  // estimate.
  EXPECT_EQ(record.at("estimated"), false);
  EXPECT_EQ(record.at("usageKind"), "request");
  EXPECT_TRUE(record.at("usage").is_object());
  EXPECT_TRUE(record.contains("referencePricing"));
  EXPECT_TRUE(record.contains("monetary"));
  // The provider's record carries the protected key, and it must not be copied into usage data.
  EXPECT_FALSE(record.contains("encryptedKey"));

  const auto body = parse(fake->requests().at(0).body).as_object();
  EXPECT_EQ(body.at("model"), "m1");
  // The system text is sent as the first message, ahead of the request's own messages.
  EXPECT_EQ(body.at("messages"), parse(R"([{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}])"));
  ASSERT_EQ(body.at("tools").as_array().size(), 1u);
  EXPECT_EQ(body.at("tools").at(0).at("function").at("name"), "read_file");
  EXPECT_EQ(body.at("max_tokens"), 2048);
}

TEST_F(ProviderRuntimeTurns, TheToolProtocolMarkerTravelsInAndOut) {
  // A local server on the tool-decision protocol whose earlier round answered
  // structured: this round asks for a decision instead of offering tools.
  serve({chat_step(sse({R"({"choices":[{"index":0,"delta":{"content":"{\"action\":\"respond\",\"arguments\":{},\"response\":\"Done.\"}"}}]})",
                        R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}))});
  // The kind "vllm" in the request's "local" mode is what the structured road needs here, together
  // with the marker set next.
  auto r = request("chat", "vllm");
  r.tool_protocol = "structured";
  const auto outcome = round(std::move(r));
  ASSERT_TRUE(outcome) << outcome.error().display();
  // The streamed content is itself a JSON decision. Only its "response" member becomes the answer;
  // the wrapper must not show up in the text.
  EXPECT_EQ(outcome->text, "Done.");
  // The marker has to come back out so that the caller can hand it to the next round.
  EXPECT_EQ(outcome->tool_protocol, "structured");
  EXPECT_TRUE(outcome->tool_calls.empty());
  const auto body = parse(fake->requests().at(0).body).as_object();
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_TRUE(body.contains("response_format"));
}

TEST_F(ProviderRuntimeTurns, CancellingStopsTheRound) {
  bj::object stalled = streamed(sse({R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})"}, false));
  // The reply stops after its first chunk, so the round cannot finish by itself and has to end
  // through the cancel.
  stalled["stallAfterChunks"] = 1;
  serve({step("POST", "/v1/chat/completions", std::move(stalled))});
  core::CancelHandle scope = core::new_cancel_scope();
  // Cancelling from inside the delivery of the first delta fixes the moment: the answer has
  // started and is not complete. The scope is captured by value, so the hook keeps its own handle.
  sink->on_event = [scope](const bj::value& event) {
    if (event.at("type") == "delta") core::cancel_with_reason(scope, "Stopped by you.");
  };
  const auto outcome = round(request(), scope);
  ASSERT_FALSE(outcome);
  // The reason given to the scope comes back unchanged as the error's text.
  EXPECT_EQ(outcome.error(), CoreError::cancelled("Stopped by you."));
  // One request in all: the stopped round must not be tried again.
  EXPECT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(sink->of_type("delta").size(), 1u);
}

TEST_F(ProviderRuntimeTurns, ProgramRoundsAreRefusedWithoutARequestWhenStoppedLockedOrWithoutTheirDriver) {
  // A server with no steps has nothing to answer with; it is there so that a request sent by
  // mistake is recorded and seen at the end.
  serve({});
  // A round without tools: a bridge would open under the data folder.
  auto request = [this](const char* protocol) {
    // The lambda hides the fixture's method of the same name, hence the explicit this.
    auto r = this->request(protocol, "claude-code");
    r.tools.clear();
    return r;
  };
  for (const char* protocol : {"claude-native", "codex"}) {
    SCOPED_TRACE(protocol);
    // Set anew for each protocol because the last part of the loop locks the environment.
    environment->unlocked = true;
    // Only a starting value so the variable can be declared; it is overwritten before anything
    // checks it.
    common::Result<core::ModelTurnOutcome> refused = std::unexpected(CoreError::invalid(""));
    if (std::string_view(protocol) == "codex") {
      // The Codex road reaches its driver, which cannot start a program that is not there.
      auto missing = request(protocol);
      // The path must not exist: the test wants the error from launching the program, which shows
      // that this protocol does reach its driver.
      missing.provider.command = "/nonexistent/codex";
      refused = round(std::move(missing));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), CoreError::service("Cannot launch Codex: entity not found. Install the Codex CLI or "
                                                    "set its executable path."));
    }

    core::CancelHandle stopped = core::new_cancel_scope();
    // The scope is cancelled before the round starts, and the environment is still unlocked, so
    // the stop alone explains the refusal.
    core::cancel_with_reason(stopped, "Stopped by you.");
    refused = round(request(protocol), stopped);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::cancelled("Stopped by you."));

    // No cancel handle is passed this time, so the locked environment is the only reason left to
    // refuse.
    environment->unlocked = false;
    refused = round(request(protocol));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::locked());
  }
  // Checked once after the loop: five refused rounds, two for "claude-native" and three for
  // "codex", sent no request and recorded no usage.
  EXPECT_TRUE(fake->requests().empty());
  EXPECT_TRUE(sink->of_type("usage-record").empty());
}

}  // namespace
}  // namespace brackmoor::engine
