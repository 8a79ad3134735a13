// A real run time, the model client's services over a real HTTP client, a
// strict fake model server per test and the events a round sends.
#pragma once

#include "providers/api/provider_turn.h"
#include "providers/api/stream_context.h"
#include "providers/http_turn/runtime_services.h"

#include "common/async/tests/support/async_test_support.h"
#include "tests/fakes/fake_model_server.h"

#include <boost/json/value.hpp>

#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::providers::testing {

namespace bj = boost::json;

/// Hands out one fixed key (or none) and counts the look-ups.
class FixedCredentialSource : public ProviderCredentialSource {
 public:
  explicit FixedCredentialSource(std::optional<std::string> key) : key_(std::move(key)) {}
  common::async::Task<common::Result<std::optional<std::string>>> reveal_provider_credential(
      const Provider& provider) override;

 private:
  std::optional<std::string> key_;
};

/// Server-sent events: "data: {json}\n\n" per event, then "data: [DONE]\n\n"
/// when `done`.
std::string sse(std::initializer_list<const char*> events, bool done = true);
/// One JSON text per line.
std::string ndjson(std::initializer_list<const char*> lines);
/// A script step: the expected request and the reply.
bj::object step(std::string method, std::string path, bj::object reply, bj::object expect_extra = {});
/// A 200 reply streaming `body` in chunks of `chunk` bytes (0: one chunk).
bj::object streamed(const std::string& body, std::size_t chunk = 0);
/// A reply with a status and a JSON body.
bj::object json_reply(int status, const char* json);

class HttpTurnTest : public common::async::testing::AsyncTest {
 protected:
  /// Builds the services with a real client and the key "sk-test".
  HttpTurnTest();

  /// Starts the fake with these steps; fails the test when it does not start.
  void serve(std::initializer_list<bj::object> steps, brackmoor::testing::FakeServerOptions options = {});
  /// A round on the fake: provider "p1" named "Local" with this protocol,
  /// kind and mode at `fake->base_url() + path`, model "m1", one user
  /// message "Hi", system prompt "Be brief.".
  ProviderTurnRequest request(std::string protocol, std::string kind = "vllm", std::string mode = "local",
                              std::string path = "/v1");
  /// Appends every event to `events`.
  StreamEventCallback recorder();
  /// The recorded events of this type.
  std::vector<bj::value> events_of(std::string_view type) const;
  /// The recorded events' types in order.
  std::vector<std::string> event_types() const;

  ProviderRuntimeServices services;
  std::optional<brackmoor::testing::FakeModelServer> fake;
  mutable std::mutex events_mutex;
  std::vector<bj::value> events;
};

}  // namespace brackmoor::providers::testing
