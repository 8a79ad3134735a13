// The remote access service as the desktop's remote-access actions need it:
// the backend the server serves, the start and the token file's save, the
// stored settings and the last start error. The unit holds the server; the
// service makes it and keeps its tokens.
#pragma once

#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "engine/remote_access/bind_plan.h"
#include "remote/backend/backend.h"
#include "remote/server/remote_server.h"
#include "remote/wire/records.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::engine::remote_access_unit {

using common::Result;
using common::Status;
using common::async::Task;

class RemoteAccessService {
 public:
  virtual ~RemoteAccessService() = default;

  /// A running server for `settings`: bound to 127.0.0.1, or with `lan` to
  /// the IP address in `address`, at `port` (kDefaultRemotePort for 0), its
  /// authentication state holding remote-tokens.json's tokens before it
  /// listens. The failure's text is the desktop's message.
  virtual Task<Result<std::shared_ptr<remote::RemoteServer>>> start_remote_access(remote::Settings settings) = 0;

  /// Writes the server's live tokens to remote-tokens.json.
  virtual Task<Status> save_remote_tokens(std::shared_ptr<remote::RemoteServer> server) = 0;

  /// The stored "remoteAccess" settings; the defaults when they are absent
  /// or unreadable, or the core is gone.
  virtual remote::Settings read_remote_settings() = 0;

  /// Why the last start failed, at application start or from the desktop,
  /// until a start succeeds.
  virtual std::optional<std::string> last_start_error() = 0;
  virtual void clear_last_start_error() = 0;
  /// Keeps the text of a start that failed, replacing an earlier one.
  virtual void record_start_error(std::string text) = 0;

  /// The close, once no server runs: waits for the remote mutation still
  /// running on its own (its journal written) and runs none after.
  virtual Task<void> end_mutations() = 0;
};

}  // namespace brackmoor::engine::remote_access_unit
