// The sessions of the pseudo-terminal manager.
//
// Locks: the manager's (its map and the starts in progress) may be held
// while a session's info lock is taken, never the other way round (PtyLock
// ranks them, and development builds check the order); a session's I/O lock
// is held alone (the resizer's own lock inside it). No lock is held while a
// program starts, while an event goes to the sink or while a thread waits
// for a process.
#include "files/terminal/pty_sessions.h"

#include "common/async/ranked_guarded.h"
#include "common/errors/internal_failure.h"
#include "common/os/child.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "common/text/time.h"
#include "files/jobs/exit_data.h"
#include "files/jobs/job_record.h"
#include "files/jobs/terminal_threads.h"
#include "files/jobs/utf8_stream.h"
#include "files/terminal/pty_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <system_error>
#include <thread>

namespace brackmoor::files {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPtySessionsClosedText = "Terminal sessions are closed.";
constexpr const char* kPtyInvalidOwnerText = "Open a valid project before starting a terminal.";
constexpr const char* kPtyDimensionsText = "Terminal dimensions must be whole numbers from 2 to ";
constexpr const char* kPtyChooseProgramText = "Choose a terminal program.";
constexpr const char* kPtyChooseFolderText = "Choose a local project directory.";
constexpr const char* kPtyInvalidIdText = "Terminal session ID must be a unique UUID.";
constexpr const char* kPtyTooManyLiveText = "Stop a terminal session before opening another (";
constexpr const char* kPtyTooManyLiveEndText = " sessions maximum).";
constexpr const char* kPtyStartFailedText = "Could not start the terminal program: ";
constexpr const char* kPtyNotFoundText = "Terminal session not found.";
constexpr const char* kPtyOtherOwnerText = "Terminal session belongs to another owner.";
constexpr const char* kPtyInputTooLargeText = "Terminal input is limited to 64 KiB per message.";
constexpr const char* kPtyEndedText = "This terminal has ended.";
constexpr const char* kPtyBackloggedText = "Terminal input is backlogged; try again.";

constexpr std::size_t kPtyMostOwnerBytes = 200;
constexpr std::size_t kPtyMostProgramBytes = 4'096;
constexpr std::size_t kPtyMostInputBytes = 65'536;
constexpr std::size_t kPtyWaitingInputMessages = 16;
constexpr std::size_t kPtyMostEndedSessions = 32;
constexpr std::size_t kPtyReadBufferBytes = 65'536;
constexpr std::uint16_t kPtyDefaultColumns = 100;
constexpr std::uint16_t kPtyDefaultRows = 30;
constexpr std::uint16_t kPtyFewestCells = 2;
constexpr std::uint16_t kPtyMostColumns = 400;
constexpr std::uint16_t kPtyMostRows = 200;

/// How long a stopped program has to end by itself after SIGTERM.
constexpr auto kPtyStopGrace = 5s;
/// How long the stop then waits for the exit that SIGKILL brings.
constexpr auto kPtyKillWait = 1s;
// How long an ended program's last output may take to be read before its
// end is told: a child that outlives it and holds the terminal would keep
// the reader from ever reaching the end.
constexpr auto kPtyDrainWait = 500ms;

FileError pty_refusal(std::string message, FileErrorKind kind) { return FileError{std::move(message), kind}; }

bool is_live_pty_state(PtyState state) { return state == PtyState::Running || state == PtyState::Stopping; }

std::optional<FileError> check_pty_dimensions(std::uint16_t columns, std::uint16_t rows) {
  if (columns < kPtyFewestCells || columns > kPtyMostColumns) {
    return pty_refusal(kPtyDimensionsText + std::to_string(kPtyMostColumns) + ".", FileErrorKind::InvalidArgument);
  }
  if (rows < kPtyFewestCells || rows > kPtyMostRows) {
    return pty_refusal(kPtyDimensionsText + std::to_string(kPtyMostRows) + ".", FileErrorKind::InvalidArgument);
  }
  return std::nullopt;
}

/// The number of the signal `exit_data_of` names so.
std::optional<int> pty_signal_number(const std::string& name) {
  for (int number = 1; number < NSIG; ++number) {
    if (exit_data_of(common::os::ExitStatus{std::nullopt, number}).signal == name) return number;
  }
  return std::nullopt;
}

/// The code a session records: the exit code, or 128 and the signal's number.
std::optional<std::uint32_t> pty_exit_code_of(const ExitData& status) {
  if (status.code) return static_cast<std::uint32_t>(*status.code);
  if (status.signal) {
    if (auto number = pty_signal_number(*status.signal)) return static_cast<std::uint32_t>(128 + *number);
  }
  return std::nullopt;
}

}  // namespace

/// What a live session writes to and resizes; gone once the program ended.
struct PtyIo {
  TerminalInputSender input;
  std::shared_ptr<PtyResizer> resizer;
};

/// The manager's lock and a session's info lock, in the one order in which
/// a thread may hold them together.
enum class PtyLock : unsigned { Manager = 0, Info = 1 };

struct PtySession;

/// What a session's info lock guards.
struct PtyLiveInfo {
  PtySessionInfo info;
  std::shared_ptr<TerminalProcessTree> process;  ///< until the exit
};

/// What the manager's lock guards.
struct PtyTable {
  std::map<std::string, std::shared_ptr<PtySession>> sessions;
  std::set<std::string> pending;  ///< ids of starts still in progress
};

}  // namespace brackmoor::files

template <>
struct brackmoor::common::async::LockOrder<brackmoor::files::PtyLock> {
  static constexpr std::array<const char*, 2> names = {"the terminal manager's lock", "a terminal session's info lock"};
};

namespace brackmoor::files {

struct PtySession {
  PtySession(PtySessionInfo first, pid_t leader, std::shared_ptr<TerminalProcessTree> tree)
      : id(first.id),
        owner(first.owner),
        pid(leader),
        live(PtyLiveInfo{.info = std::move(first), .process = std::move(tree)}) {}

  const std::string id;
  const std::string owner;
  /// The program's group. Signalled only through a hold on `process`,
  /// whose leader stays unreaped until the last hold goes.
  const pid_t pid;

  common::async::RankedGuarded<PtyLiveInfo, PtyLock::Info> live;
  std::condition_variable ended;  ///< with `live`: the session is no longer live

  common::async::Guarded<std::optional<PtyIo>> io;

  common::async::Guarded<bool> drained{false};
  std::condition_variable drain;  ///< with `drained`: the reader read all there was

  void finish_reading() {
    *drained.lock() = true;
    drain.notify_all();
  }

  PtySessionInfo snapshot() { return live.lock()->info; }
  PtyState state() { return live.lock()->info.state; }
};

class PtySessionManager {
 public:
  explicit PtySessionManager(PtyManagerConfig config) : sink(std::move(config.sink)), max_live(config.max_live) {}

  common::async::RankedGuarded<PtyTable, PtyLock::Manager> table;
  const std::shared_ptr<PtyEventSink> sink;
  const std::size_t max_live;
  std::atomic<bool> closed{false};
};

namespace {

void emit_pty_event(PtySessionManager& manager, PtyEvent event) {
  if (!manager.sink) return;
  try {
    manager.sink->emit(std::move(event));
  } catch (...) {
    // The reader goes on; the sink's fault is reported, not hidden.
    common::report_exception(std::current_exception());
  }
}

void emit_pty_info(PtySessionManager& manager, PtyEvent::Kind kind, PtySessionInfo info) {
  PtyEvent event;
  event.kind = kind;
  event.session_id = info.id;
  event.owner = info.owner;
  event.info = std::move(info);
  emit_pty_event(manager, std::move(event));
}

std::expected<std::shared_ptr<PtySession>, FileError> find_owned_pty_session(PtySessionManager& manager,
                                                                             std::string_view id,
                                                                             std::string_view owner) {
  auto table = manager.table.lock();
  const auto found = table->sessions.find(std::string(id));
  if (found == table->sessions.end()) return std::unexpected(pty_refusal(kPtyNotFoundText, FileErrorKind::NotFound));
  if (found->second->owner != owner)
    return std::unexpected(pty_refusal(kPtyOtherOwnerText, FileErrorKind::NotPermitted));
  return found->second;
}

/// With the manager's lock held.
std::size_t count_live_pty_sessions(const PtyTable& table) {
  std::size_t live = 0;
  for (const auto& [id, session] : table.sessions) {
    if (is_live_pty_state(session->state())) ++live;
  }
  return live;
}

/// Ends a live session's program: SIGTERM to its group, then SIGKILL once
/// the grace has passed. Returns once it ended or the waits gave up.
void request_pty_session_stop(PtySessionManager& manager, PtySession& session) {
  std::shared_ptr<TerminalProcessTree> tree;
  std::optional<PtySessionInfo> stopping;
  {
    auto live = session.live.lock();
    if (!is_live_pty_state(live->info.state)) return;
    if (live->info.state == PtyState::Running) {
      live->info.state = PtyState::Stopping;
      stopping = live->info;
    }
    tree = live->process;
  }
  if (stopping) {
    emit_pty_info(manager, PtyEvent::Kind::Updated, std::move(*stopping));
    // The hold on the tree keeps the group id this program's.
    if (tree) ::kill(-session.pid, SIGTERM);
  }
  const auto ended = [](const PtyLiveInfo& live) { return !is_live_pty_state(live.info.state); };
  if (session.live.lock().wait_for(session.ended, kPtyStopGrace, ended)) return;
  if (tree) tree->kill_process_tree();
  (void)session.live.lock().wait_for(session.ended, kPtyKillWait, ended);
}

/// The end of a session's program, from its exit waiter.
void finish_pty_session_exit(PtySessionManager& manager, PtySession& session, const ExitData& status) {
  std::optional<PtyIo> io;
  io.swap(*session.io.lock());
  // The writer ends once what is queued is written; the terminal's
  // controlling side closes with the resizer.
  io.reset();

  std::shared_ptr<TerminalProcessTree> released;
  PtySessionInfo last;
  {
    auto live = session.live.lock();
    live->info.state = live->info.state == PtyState::Stopping ? PtyState::Stopped : PtyState::Exited;
    if (auto code = pty_exit_code_of(status)) live->info.exit_code = *code;
    live->info.ended_at = utc_now_iso8601();
    released = std::move(live->process);
    last = live->info;
  }
  session.ended.notify_all();
  released.reset();
  {
    // The output the program wrote before it ended comes before its end.
    (void)session.drained.lock().wait_for(session.drain, kPtyDrainWait, [](bool drained) { return drained; });
  }
  emit_pty_info(manager, PtyEvent::Kind::Exited, std::move(last));

  // The oldest ended sessions leave the map; live ones always stay.
  auto table = manager.table.lock();
  std::vector<std::pair<std::string, std::string>> finished;
  for (const auto& [id, each] : table->sessions) {
    auto live = each->live.lock();
    if (!is_live_pty_state(live->info.state)) finished.emplace_back(live->info.ended_at.value_or(""), id);
  }
  if (finished.size() <= kPtyMostEndedSessions) return;
  std::sort(finished.begin(), finished.end());
  for (std::size_t i = 0; i < finished.size() - kPtyMostEndedSessions; ++i) table->sessions.erase(finished[i].second);
}

/// The output reader's body: one event for each read, a character split
/// between reads kept whole, until the terminal's end (EIO) or a failure.
void read_pty_output(PtySessionManager& manager, PtySession& session, common::os::UniqueFd reader) {
  std::vector<char> buffer(kPtyReadBufferBytes);
  Utf8StreamDecoder decoder;
  const auto forward = [&](std::string text) {
    if (text.empty()) return;
    PtyEvent event;
    event.kind = PtyEvent::Kind::Output;
    event.session_id = session.id;
    event.owner = session.owner;
    event.data = std::move(text);
    emit_pty_event(manager, std::move(event));
  };
  for (;;) {
    const ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
    if (n > 0) {
      forward(decoder.decode(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The next read after a hang-up fails with EIO.
      pollfd readable{reader.get(), POLLIN, 0};
      if (::poll(&readable, 1, -1) < 0 && errno != EINTR) break;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  forward(decoder.finish());
  session.finish_reading();
}

class SessionExitRecorder final : public TerminalExitRecorder {
 public:
  SessionExitRecorder(std::shared_ptr<PtySessionManager> manager, std::shared_ptr<PtySession> session)
      : manager_(std::move(manager)), session_(std::move(session)) {}
  void record_terminal_exit(ExitData status) override { finish_pty_session_exit(*manager_, *session_, status); }

 private:
  std::shared_ptr<PtySessionManager> manager_;
  std::shared_ptr<PtySession> session_;
};

std::string pty_label_of(const PtyStartRequest& request) {
  if (request.label) return *request.label;
  return common::text::to_valid_utf8_lossy(fs::path(request.program).filename().native());
}

}  // namespace

std::shared_ptr<PtySessionManager> new_pty_session_manager(PtyManagerConfig config) {
  return std::make_shared<PtySessionManager>(std::move(config));
}

std::expected<PtySessionInfo, FileError> open_terminal_session(const std::shared_ptr<PtySessionManager>& manager,
                                                               PtyStartRequest request) {
  PtySessionManager& self = *manager;
  if (self.closed.load()) return std::unexpected(pty_refusal(kPtySessionsClosedText, FileErrorKind::Unavailable));
  if (request.owner.empty() || request.owner.size() > kPtyMostOwnerBytes) {
    return std::unexpected(pty_refusal(kPtyInvalidOwnerText, FileErrorKind::InvalidArgument));
  }
  const std::uint16_t columns = request.columns.value_or(kPtyDefaultColumns);
  const std::uint16_t rows = request.rows.value_or(kPtyDefaultRows);
  if (auto refused = check_pty_dimensions(columns, rows)) return std::unexpected(std::move(*refused));
  if (request.program.empty() || request.program.size() > kPtyMostProgramBytes ||
      request.program.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return std::unexpected(pty_refusal(kPtyChooseProgramText, FileErrorKind::InvalidArgument));
  }
  std::error_code error;
  const fs::path folder = fs::canonical(request.folder, error);
  if (error || !fs::is_directory(folder, error) || error) {
    return std::unexpected(pty_refusal(kPtyChooseFolderText, FileErrorKind::NoProjectFolder));
  }
  std::string id = request.id ? common::text::ascii_lowered(*request.id) : common::text::new_uuid_v4();
  if (!is_valid_job_id(id)) return std::unexpected(pty_refusal(kPtyInvalidIdText, FileErrorKind::InvalidArgument));

  {
    auto table = self.table.lock();
    if (count_live_pty_sessions(*table) + table->pending.size() >= self.max_live) {
      return std::unexpected(pty_refusal(kPtyTooManyLiveText + std::to_string(self.max_live) + kPtyTooManyLiveEndText,
                                         FileErrorKind::Unavailable));
    }
    if (table->sessions.contains(id) || table->pending.contains(id)) {
      return std::unexpected(pty_refusal(kPtyInvalidIdText, FileErrorKind::InvalidArgument));
    }
    table->pending.insert(id);
  }

  PtyCommand command{.program = request.program,
                     .arguments = std::move(request.arguments),
                     .environment = std::move(request.environment),
                     .remove = std::move(request.remove),
                     .inherit_environment = request.inherit_environment,
                     .folder = folder,
                     .columns = columns,
                     .rows = rows};
  std::expected<PtyProcess, std::error_code> started = std::unexpected(std::error_code());
  try {
    started = spawn_pty_process(command);
  } catch (const std::system_error& failure) {
    // No thread to start it on: refused like any failed start, its id released.
    started = std::unexpected(failure.code());
  }

  auto [sender, receiver] = make_terminal_input_channel(kPtyWaitingInputMessages);
  std::shared_ptr<PtySession> session;
  {
    std::optional table(self.table.lock());
    (*table)->pending.erase(id);
    if (!started) {
      return std::unexpected(
          pty_refusal(kPtyStartFailedText + common::os::describe_error(started.error()), FileErrorKind::Io));
    }
    if (self.closed.load()) {
      table.reset();
      started->tree->kill_process_tree();
      (void)started->tree->wait_process_tree();
      return std::unexpected(pty_refusal(kPtySessionsClosedText, FileErrorKind::Unavailable));
    }
    PtySessionInfo info;
    info.id = id;
    info.owner = request.owner;
    info.label = pty_label_of(request);
    info.started_at = utc_now_iso8601();
    info.pid = static_cast<std::uint32_t>(started->pid);
    info.columns = columns;
    info.rows = rows;
    info.state = PtyState::Running;
    session = std::make_shared<PtySession>(std::move(info), started->pid, started->tree);
    session->io.lock()->emplace(PtyIo{std::move(sender), std::move(started->resizer)});
    (*table)->sessions.emplace(id, session);
  }

  // A thread that cannot start ends the program, so the session ends too
  // rather than hang half served.
  bool complete = true;
  auto writer = spawn_terminal_input_writer(std::move(receiver), std::move(started->writer));
  if (writer) writer->detach();
  complete = complete && writer.has_value();
  auto reader = spawn_terminal_output_reader(
      [manager, session](common::os::UniqueFd fd) { read_pty_output(*manager, *session, std::move(fd)); },
      std::move(started->reader));
  if (reader) {
    reader->detach();
  } else {
    session->finish_reading();  // nothing will be read
  }
  complete = complete && reader.has_value();
  // The start's Updated goes out before the exit waiter runs, so it always
  // comes before the session's Exited.
  PtySessionInfo answer = session->snapshot();
  emit_pty_info(self, PtyEvent::Kind::Updated, answer);
  if (!complete) started->tree->kill_process_tree();
  auto recorder = std::make_shared<SessionExitRecorder>(manager, session);
  auto waiter = spawn_terminal_exit_waiter(recorder, started->tree);
  if (waiter) {
    waiter->detach();
  } else {
    started->tree->kill_process_tree();
    await_terminal_exit(std::move(recorder), std::move(started->tree));
  }
  return answer;
}

std::expected<void, FileError> write_terminal_input(PtySessionManager& manager, std::string_view id,
                                                    std::string_view owner, std::string bytes) {
  auto session = find_owned_pty_session(manager, id, owner);
  if (!session) return std::unexpected(std::move(session.error()));
  if (bytes.size() > kPtyMostInputBytes) {
    return std::unexpected(pty_refusal(kPtyInputTooLargeText, FileErrorKind::SizeLimit));
  }
  if ((*session)->state() != PtyState::Running) {
    return std::unexpected(pty_refusal(kPtyEndedText, FileErrorKind::Unavailable));
  }
  auto io = (*session)->io.lock();
  if (!*io) return std::unexpected(pty_refusal(kPtyEndedText, FileErrorKind::Unavailable));
  switch ((*io)->input.try_send(std::move(bytes))) {
    case TerminalSendResult::Sent:
      return {};
    case TerminalSendResult::Full:
      return std::unexpected(pty_refusal(kPtyBackloggedText, FileErrorKind::Unavailable));
    case TerminalSendResult::Ended:
      break;
  }
  return std::unexpected(pty_refusal(kPtyEndedText, FileErrorKind::Unavailable));
}

std::expected<bool, FileError> resize_terminal_session(PtySessionManager& manager, std::string_view id,
                                                       std::string_view owner, std::uint16_t columns,
                                                       std::uint16_t rows) {
  auto session = find_owned_pty_session(manager, id, owner);
  if (!session) return std::unexpected(std::move(session.error()));
  if (auto refused = check_pty_dimensions(columns, rows)) return std::unexpected(std::move(*refused));
  PtySession& self = **session;
  if (self.state() != PtyState::Running) return false;
  {
    auto io = self.io.lock();
    if (!*io) return false;
    if (auto resized = (*io)->resizer->resize(columns, rows); !resized) {
      return std::unexpected(describe_io_error(resized.error()));
    }
  }
  PtySessionInfo updated;
  {
    auto live = self.live.lock();
    live->info.columns = columns;
    live->info.rows = rows;
    updated = live->info;
  }
  emit_pty_info(manager, PtyEvent::Kind::Updated, std::move(updated));
  return true;
}

std::expected<PtySessionInfo, FileError> stop_terminal_session(PtySessionManager& manager, std::string_view id,
                                                               std::string_view owner) {
  auto session = find_owned_pty_session(manager, id, owner);
  if (!session) return std::unexpected(std::move(session.error()));
  request_pty_session_stop(manager, **session);
  return (*session)->snapshot();
}

std::expected<PtySessionInfo, FileError> terminal_session_info(PtySessionManager& manager, std::string_view id,
                                                               std::string_view owner) {
  auto session = find_owned_pty_session(manager, id, owner);
  if (!session) return std::unexpected(std::move(session.error()));
  return (*session)->snapshot();
}

bool close_all_terminal_sessions(PtySessionManager& manager) {
  manager.closed.store(true);
  std::vector<std::shared_ptr<PtySession>> sessions;
  {
    auto table = manager.table.lock();
    for (const auto& [id, session] : table->sessions) sessions.push_back(session);
  }
  // Every stop at once, so the whole close takes one grace, not one each.
  std::vector<std::thread> stoppers;
  for (const auto& session : sessions) {
    try {
      stoppers.emplace_back([&manager, session] { request_pty_session_stop(manager, *session); });
    } catch (const std::system_error&) {
      request_pty_session_stop(manager, *session);
    }
  }
  for (auto& stopper : stoppers) stopper.join();
  bool all_ended = true;
  for (const auto& session : sessions) {
    if (is_live_pty_state(session->state())) {
      all_ended = false;
      break;
    }
  }
  manager.table.lock()->sessions.clear();
  return all_ended;
}

std::string utc_now_iso8601() {
  return common::text::format_rfc3339_ms(std::max<std::int64_t>(0, common::text::now_unix_ms()));
}

}  // namespace brackmoor::files
