// Every remote mutation (create a chat, send, steer, stop) reaches the core
// here: one at a time, journalled in remote-requests.json before and after it
// runs, so that a repeat of a request is answered from the journal, also
// after a restart, and never runs twice.
#pragma once

#include "common/async/blocking_pool.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "engine/remote_access/remote_chats.h"
#include "remote/backend/backend.h"
#include "remote/wire/records.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace brackmoor::engine::remote_access_unit {

/// What the executor works with; shared by the executions it starts.
struct RemoteExecutor {
  RemoteCoreAccess access;
  std::filesystem::path data_dir;
  common::async::BlockingPool* pool = nullptr;
  /// Where executions run: the engine's own run time, never a thread of
  /// the server whose request started one, which ends with the server.
  boost::asio::any_io_executor home;
  /// Seconds since 1970, for the journal's completion times.
  std::function<std::uint64_t()> unix_now;
  /// One execution at a time, in arrival order.
  common::async::Semaphore journal_lock{1};
  /// Set under the journal lock when the service closes: no execution runs after.
  bool closed = false;
};

/// Who asks: the request's principal and the request id its body gave.
struct RemoteCaller {
  remote::Principal principal;
  remote::Uuid request_id;
};

using ReceiptResult = std::expected<boost::json::value, remote::BackendErrorKind>;

/// Runs "create", "send", "steer" or "stop" with the route's arguments and
/// answers its receipt, or the stored one of a repeat. Once the execution
/// holds the journal lock it runs to its end on its own: a caller that
/// stops waiting leaves it to complete its journal entry.
common::async::Task<ReceiptResult> execute_remote_request(std::shared_ptr<RemoteExecutor> executor, RemoteCaller caller,
                                                          std::string operation, boost::json::object arguments);

/// Waits until the execution in progress, if any, has ended with its
/// journal written; every execution after answers backend unavailable.
common::async::Task<void> close_remote_executor(RemoteExecutor& executor);

}  // namespace brackmoor::engine::remote_access_unit
