// A native session's entry as the registry keeps it, and the order of the
// locks its start, its output and its end take.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/ranked_guarded.h"
#include "files/terminal/native_sessions.h"
#include "files/terminal/session_records.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::files::detail {

// A session's locks in the one order in which a thread may hold them
// together: its end's, its output's, the registry's table, its record (any
// may be skipped). The table's holder reads records; output is offered under
// the output lock, so an end, which takes it first, is never overtaken by
// output read before it.
enum class NativeSessionLock : unsigned { Finish = 0, Output = 1, Table = 2, Record = 3 };

}  // namespace brackmoor::files::detail

template <>
struct brackmoor::common::async::LockOrder<brackmoor::files::detail::NativeSessionLock> {
  static constexpr std::array<const char*, 4> names = {
      "a native session's finish lock", "a native session's output lock", "the native session table's lock",
      "a native session's record lock"};
};

namespace brackmoor::files::detail {

// What a session leaves to undo: the project's own action, and a sign-in's folder.
struct SessionCleanup {
  std::function<void()> on_close;
  std::optional<std::filesystem::path> folder;
};

// What a session's start, its output and its end share.
struct NativeSessionRecord {
  SessionMetadata metadata;
  std::string pending_output;
  std::optional<SessionCleanup> cleanup;
  std::optional<common::async::CancellationToken> start_token;
  bool announced = false;
  bool stop_requested = false;
  bool exit_reported = false;
};

// One session: its owner, its record and the locks its end and its output
// are told in order by.
struct NativeSessionEntry {
  SessionOwner owner;
  common::async::RankedMutex<NativeSessionLock::Finish> finish;
  common::async::RankedMutex<NativeSessionLock::Output> output;
  common::async::RankedGuarded<NativeSessionRecord, NativeSessionLock::Record> record;
  std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);
};

using NativeSessionTable = std::map<std::string, std::shared_ptr<NativeSessionEntry>, std::less<>>;

}  // namespace brackmoor::files::detail
