/*
 * Builds a router over run state that holds the fake backend and a fresh authentication state,
 * then makes requests that carry a context for the fixture's principal. Both request makers copy
 * the principal as it stands at the call, so a test that changes it affects only later requests.
 */
#include "remote/routes/tests/support/route_fixture.h"

#include "remote/routes/remote_router.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace brackmoor::remote::testing {

RouteFixture::RouteFixture() : state(std::make_shared<RemoteServerState>()) {
  // Shared, not copied: what a test sets on the fixture's backend is what the routes meet.
  state->backend = backend;
  state->auth = std::make_shared<RemoteAuthState>();
  state->request_permits = nullptr;
  router = build_remote_router(state);
}

RemoteRequest RouteFixture::request(std::string method, std::string path, std::optional<std::string> query) const {
  RemoteRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.query = std::move(query);
  request.peer = *IpAddress::parse("127.0.0.1");
  request.context = RequestContext{principal, false, state->server_token.child(), nullptr};
  return request;
}

RemoteRequest RouteFixture::post(std::string path, std::string body) const {
  RemoteRequest request = this->request("POST", std::move(path));
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

std::string header_of(const RemoteReply& reply, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& header : reply.headers) {
    if (header.name == name) values.push_back(header.value);
  }
  if (values.size() != 1) {
    // ADD_FAILURE lets the test run on, so the caller still gets a value, an empty string.
    ADD_FAILURE() << "the reply has " << values.size() << " headers " << name;
    return {};
  }
  return values.front();
}

}  // namespace brackmoor::remote::testing
