/*
 * Builds the scripts the fake model server plays, the matching round requests, and the record of
 * the events a round sends. A body from sse or ndjson goes through `streamed` into a reply, `step`
 * pairs the reply with the request it answers, and `serve` starts a server with the list of steps.
 * `request` then points a provider at that server. The recorder and both event queries share
 * `events` and take `events_mutex` for it.
 */
#include "providers/http_turn/tests/support/http_turn_fixture.h"

#include "providers/client/provider_request.h"

#include "common/testing/json_text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace brackmoor::providers::testing {

common::async::Task<common::Result<std::optional<std::string>>> FixedCredentialSource::reveal_provider_credential(
    const Provider&) {
  co_return key_;
}

// Passing false for `done` leaves out the end marker, which is how tests imitate a stream that
// breaks off.
std::string sse(std::initializer_list<const char*> events, bool done) {
  std::string out;
  for (const char* event : events) out += std::string("data: ") + event + "\n\n";
  if (done) out += "data: [DONE]\n\n";
  return out;
}

std::string ndjson(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* line : lines) out += std::string(line) + "\n";
  return out;
}

bj::object step(std::string method, std::string path, bj::object reply, bj::object expect_extra) {
  bj::object expect{{"method", method}, {"path", path}};
  // Extras are written last, so one named "method" or "path" would replace the value set above.
  for (auto& member : expect_extra) expect[member.key()] = member.value();
  return bj::object{{"expect", std::move(expect)}, {"reply", std::move(reply)}};
}

// Cuts by bytes, without regard for events or characters: 8 bytes with `chunk` 3 become pieces of
// 3, 3 and 2.
bj::object streamed(const std::string& body, std::size_t chunk) {
  bj::array chunks;
  // An empty body leaves `chunk` at 0, which would never advance, but the loop below does not
  // start then and the reply has no chunks.
  if (chunk == 0) chunk = body.size();
  for (std::size_t at = 0; at < body.size(); at += chunk) chunks.push_back(bj::object{{"data", body.substr(at, chunk)}});
  return bj::object{{"status", 200}, {"headers", bj::object{{"content-type", "text/event-stream"}}}, {"chunks", chunks}};
}

bj::object json_reply(int status, const char* json) {
  return bj::object{{"status", status}, {"json", common::testing::parse(json)}};
}

HttpTurnTest::HttpTurnTest() {
  auto client = build_http_client();
  // A constructor cannot use the fatal ASSERT macros, as they return from the function, so it
  // throws and the test body does not run.
  if (!client) throw std::runtime_error("no HTTP client");
  services.client = *client;
  services.credentials = std::make_shared<FixedCredentialSource>(std::string("sk-test"));
}

void HttpTurnTest::serve(std::initializer_list<bj::object> steps, brackmoor::testing::FakeServerOptions options) {
  bj::array list;
  for (const auto& s : steps) list.push_back(s);
  auto started = brackmoor::testing::FakeModelServer::start(bj::object{{"steps", list}}, std::move(options));
  if (!started) {
    // Marks the test as failed but lets it go on with `fake` empty. Code that reads `fake` after
    // this must not assume a server.
    ADD_FAILURE() << "fake model server: " << started.error();
    return;
  }
  // Replaces an earlier server. The new one is already running by now, so both exist for a moment
  // unless the caller reset `fake` first.
  fake.emplace(std::move(*started));
}

ProviderTurnRequest HttpTurnTest::request(std::string protocol, std::string kind, std::string mode, std::string path) {
  ProviderTurnRequest request;
  request.purpose = "chat";
  request.chat_id = "c1";
  request.provider.id = "p1";
  request.provider.name = "Local";
  request.provider.kind = std::move(kind);
  request.provider.protocol = std::move(protocol);
  request.provider.mode = std::move(mode);
  // Evaluated at the time of the call. Without a started fake the URL falls back to a fixed local
  // port, which suits tests that expect no request to be sent.
  request.provider.url = (fake ? fake->base_url() : std::string("http://127.0.0.1:9")) + path;
  request.model.id = "m1";
  request.model.record = bj::object{{"id", "m1"}, {"name", "Model One"}};
  request.instructions = "Be brief.";
  request.messages.push_back(bj::object{{"role", "user"}, {"content", "Hi"}});
  return request;
}

StreamEventCallback HttpTurnTest::recorder() {
  // The callback holds `this`, so it must not be called after the fixture is gone.
  return [this](bj::value event) {
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(event));
  };
}

// Returns copies, so callers can look at them without the lock while a round is still adding
// events. Events that are not objects or have no string `type` are passed over.
std::vector<bj::value> HttpTurnTest::events_of(std::string_view type) const {
  std::lock_guard lock(events_mutex);
  std::vector<bj::value> out;
  for (const auto& event : events) {
    const auto* object = event.if_object();
    const auto* kind = object ? object->if_contains("type") : nullptr;
    if (kind && kind->is_string() && kind->get_string() == type) out.push_back(event);
  }
  return out;
}

std::vector<std::string> HttpTurnTest::event_types() const {
  std::lock_guard lock(events_mutex);
  std::vector<std::string> out;
  // Stricter than events_of: an event without a string `type` throws here instead of being
  // skipped.
  for (const auto& event : events) out.emplace_back(event.at("type").as_string());
  return out;
}

}  // namespace brackmoor::providers::testing
