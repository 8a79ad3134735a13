// The routes' tests' run state: the router over the strict fake backend and
// a real authentication state, and requests as the guard hands them on.
#pragma once

#include "remote/server/remote_request.h"
#include "remote/server/tests/support/fake_backend.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::remote::testing {

/// The run state over a fake backend and a real authentication state.
struct RouteFixture {
  RouteFixture();

  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<RemoteServerState> state;
  std::shared_ptr<RemoteRouter> router;
  Principal principal = phone_principal();

  /// A request as the guard hands it on: the context of `principal` attached.
  RemoteRequest request(std::string method, std::string path, std::optional<std::string> query = std::nullopt) const;
  /// A write with a JSON body and Content-Type application/json.
  RemoteRequest post(std::string path, std::string body) const;
};

/// The value of the reply's only header of that name; fails the test otherwise.
std::string header_of(const RemoteReply& reply, std::string_view name);

}  // namespace brackmoor::remote::testing
