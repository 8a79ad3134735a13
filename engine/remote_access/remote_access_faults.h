// What the test unit of fault-injection builds lends the remote access
// unit, when it is listed: the backend every server serves, wrapped so that
// the end-to-end tests can hold, hang or count its calls, and token saves
// that fail while they ask. Product builds list no such unit.
#pragma once

#include "remote/backend/backend.h"

#include <memory>
#include <optional>
#include <string>

namespace brackmoor::engine::remote_access_unit {

class RemoteAccessFaults {
 public:
  virtual ~RemoteAccessFaults() = default;
  /// The backend a server serves in place of `backend`.
  virtual std::shared_ptr<remote::RemoteBackend> served(std::shared_ptr<remote::RemoteBackend> backend) = 0;
  /// The failure of a token save while the tests ask for one.
  virtual std::optional<std::string> save_failure() = 0;
};

}  // namespace brackmoor::engine::remote_access_unit
