/*
 * Keeps terminal sessions in a table on top of a pty session manager, each with an owner, a record
 * and a cleanup. A start registers its entry, detects the program, opens the terminal and then
 * announces the session; output read earlier waits in the record. Terminal events come in through
 * RegistrySink, update the record under the session's locks and go out to the event sender. Stops,
 * exits, failed starts and the final close all swap the cleanup out of the record, so whichever
 * comes first runs it and the others find none.
 */
#include "files/terminal/native_sessions.h"

#include "common/async/ranked_guarded.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "files/terminal/native_session_entry.h"
#include "files/terminal/pty_sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <system_error>
#include <utility>

namespace brackmoor::files {

namespace fs = std::filesystem;
using common::async::CancellationToken;
using common::async::Task;

namespace {

// Measured on the whole key, prefix included: "project:" takes 8 bytes, so a project's value may
// have 192, and "auth-only:" takes 10, which leaves 190.
constexpr std::size_t kMostSessionOwnerKeyBytes = 200;
constexpr std::size_t kMostSessionExecutableBytes = 4096;
constexpr std::int64_t kMostSessionColumns = 400;
constexpr std::int64_t kMostSessionRows = 200;
constexpr std::int64_t kSessionDefaultColumns = 100;
constexpr std::int64_t kSessionDefaultRows = 30;
constexpr int kSignInFolderAttempts = 8;

constexpr const char* kClosedText = "Native sessions are closed.";
constexpr const char* kLockedText = "The workspace is locked.";
constexpr const char* kStartCancelledText = "Native session start was cancelled.";
constexpr const char* kNotUniqueText = "Native session ID must be a unique UUID.";
constexpr const char* kLocalFolderText = "Choose a local project directory.";

FileError session_refusal(std::string message, FileErrorKind kind) { return FileError{std::move(message), kind}; }

using detail::SessionCleanup;

// The action runs before the folder is removed, and a throw from it does not keep the folder from
// being removed. Errors of the removal itself are dropped, so a caller learns nothing of either.
void run_session_cleanup(std::optional<SessionCleanup> cleanup) {
  if (!cleanup) return;
  if (cleanup->on_close) {
    try {
      cleanup->on_close();
    } catch (...) {
      // A failing action is nobody's concern here.
    }
  }
  if (cleanup->folder) {
    std::error_code ignored;
    fs::remove_all(*cleanup->folder, ignored);
  }
}

}  // namespace

namespace detail {

struct NativeRegistryState {
  SessionEventSender events;
  std::function<bool()> locked;
  SessionPrograms programs;
  common::async::RankedGuarded<NativeSessionTable, NativeSessionLock::Table> sessions;
  // Set once by close_native_sessions and never cleared. It is read without a lock, so code that
  // must not miss a close asks again under the table's lock.
  std::atomic<bool> closed{false};
  std::shared_ptr<PtySessionManager> manager;

  NativeRegistryState(SessionEventSender sender, std::function<bool()> probe, SessionPrograms finders)
      : events(std::move(sender)), locked(std::move(probe)), programs(std::move(finders)) {}

  // A probe that throws is a fault of its own and reaches the caller: it is
  // neither taken for the lock nor for its absence.
  bool app_locked() const { return locked && locked(); }
};

}  // namespace detail

namespace {

using detail::NativeRegistryState;
using detail::NativeSessionEntry;
using Entry = std::shared_ptr<NativeSessionEntry>;

bool has_ended(const SessionMetadata& metadata) {
  return metadata.status == SessionStatus::Stopped || metadata.status == SessionStatus::Exited;
}

SessionStatus session_status_of(PtyState state) {
  switch (state) {
    case PtyState::Running:
      return SessionStatus::Running;
    case PtyState::Stopping:
      return SessionStatus::Stopping;
    case PtyState::Stopped:
      return SessionStatus::Stopped;
    case PtyState::Exited:
      return SessionStatus::Exited;
  }
  return SessionStatus::Running;
}

// A record that has ended keeps its end: a stop's snapshot taken before
// the exit may be applied after it.
void apply_pty_info(SessionMetadata& metadata, const PtySessionInfo& info) {
  const SessionStatus status = session_status_of(info.state);
  // For example, a record already Exited ignores a late Stopping snapshot. One ended state may
  // still replace another, so a Stopped record can take the times and exit code of a later Exited
  // one.
  if (has_ended(metadata) && is_live_status(status)) return;
  metadata.status = status;
  metadata.started_at = info.started_at;
  metadata.ended_at = info.ended_at;
  metadata.exit_code = info.exit_code;
}

void emit_native_session_event(NativeRegistryState& state, NativeSessionEvent event) {
  if (state.closed.load()) return;
  // Only output is held back while the app is locked; state and exit events still go out, so a
  // listener learns that a session ended. The probe may throw, which is why callers come here with
  // none of a session's locks held.
  if (event.kind == NativeSessionEvent::Kind::Data && state.app_locked()) return;
  state.events.offer(std::move(event));
}

void emit_all(NativeRegistryState& state, std::vector<NativeSessionEvent> events) {
  for (NativeSessionEvent& event : events) emit_native_session_event(state, std::move(event));
}

// Offers events whose producer asked about the app lock itself, before it
// took its locks.
void offer_checked(NativeRegistryState& state, std::vector<NativeSessionEvent> events) {
  for (NativeSessionEvent& event : events) {
    if (state.closed.load()) return;
    state.events.offer(std::move(event));
  }
}

// Keeps the newest `most` bytes of UTF-8 text, cut where a character begins.
void keep_newest(std::string& text, std::size_t most) {
  if (text.size() <= most) return;
  // Bytes of the form 10xxxxxx continue a character, so the cut moves on past them. With "aéb", 4
  // bytes, and most 2, the cut starts at 2, the second byte of "é", and moves to 3, leaving "b".
  // The result can thus be a little shorter than most.
  std::size_t cut = text.size() - most;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) ++cut;
  text.erase(0, cut);
}

// Under the map lock.
void prune_ended_sessions(detail::NativeSessionTable& sessions) {
  std::vector<std::pair<std::string, std::string>> ended;
  for (const auto& [id, entry] : sessions) {
    auto held = entry->record.lock();
    if (has_ended(held->metadata)) ended.emplace_back(held->metadata.ended_at.value_or(""), id);
  }
  // This return also keeps the unsigned subtraction below from wrapping round when fewer sessions
  // have ended than may be kept.
  if (ended.size() <= kMostEndedNativeSessions) return;
  // Pairs sort by end time as text, then by id, so the longest ended come first and a record
  // without an end time comes before them all.
  std::sort(ended.begin(), ended.end());
  // Only the surplus goes: with three more than allowed, the first three are erased. A thread that
  // still holds the shared pointer to such an entry can go on using it.
  for (std::size_t n = 0; n < ended.size() - kMostEndedNativeSessions; ++n) sessions.erase(ended[n].second);
}

// The caller holds the table's lock; each record is locked inside it, which the lock order allows
// because records rank after the table.
std::size_t count_live_native_sessions(const detail::NativeSessionTable& sessions) {
  std::size_t live = 0;
  for (const auto& [id, entry] : sessions) {
    auto held = entry->record.lock();
    if (is_live_status(held->metadata.status)) ++live;
  }
  return live;
}

// Copies the table so its lock is free again before the caller goes through the entries. stop_all
// takes output and finish locks, which rank before the table's and may not be taken while holding
// it.
std::vector<std::pair<std::string, Entry>> listed_entries(NativeRegistryState& state) {
  auto sessions = state.sessions.lock();
  return {sessions->begin(), sessions->end()};
}

// Deals with two kinds of session. One not yet announced is only flagged and its token cancelled,
// and its own start then tears it down through SessionStartGuard. One that is announced and live
// is stopped here and its cleanup run.
void stop_all(NativeRegistryState& state) {
  for (const auto& [id, entry] : listed_entries(state)) {
    bool stop_program = false;
    std::optional<CancellationToken> start;
    {
      const auto output = entry->output.lock();
      auto held = entry->record.lock();
      held->stop_requested = true;
      if (!held->announced) entry->abort->store(true);
      stop_program = held->announced && is_live_status(held->metadata.status);
      start = held->start_token;
    }
    // The token was copied out so that cancelling happens with the output and record locks
    // released; whatever it sets off does not run under them.
    if (start) start->cancel();
    if (!stop_program) continue;
    // None of the session's locks may be held across this call, because handle_pty_event needs
    // them to take in the program's last output and its exit.
    auto stopped = stop_terminal_session(*state.manager, id, entry->owner.key());
    const auto finish = entry->finish.lock();
    std::optional<SessionCleanup> cleanup;
    {
      auto held = entry->record.lock();
      // The program's end is in the record before the stop returns, not
      // only once its exit event comes through.
      if (stopped) apply_pty_info(held->metadata, *stopped);
      // Taken whether or not the stop succeeded. If the exit event got here first, the record
      // holds no cleanup any more and nothing runs twice.
      cleanup = std::exchange(held->cleanup, std::nullopt);
    }
    run_session_cleanup(std::move(cleanup));
  }
  auto sessions = state.sessions.lock();
  prune_ended_sessions(*sessions);
}

std::expected<void, FileError> check_sessions_open(NativeRegistryState& state) {
  if (state.closed.load()) return std::unexpected(session_refusal(kClosedText, FileErrorKind::Unavailable));
  if (state.app_locked()) {
    // Asking while the app is locked has an effect of its own: it stops the sessions of all
    // owners, not only the caller's. As stop_all takes output, finish and table locks, this
    // function must be called with none of them held.
    stop_all(state);
    return std::unexpected(session_refusal(kLockedText, FileErrorKind::NotPermitted));
  }
  return {};
}

bool holds_line_breaks_or_nul(std::string_view text) {
  // The length 3 is needed because the set begins with a NUL; a view built from the bare literal
  // would be empty and match nothing.
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

std::expected<void, FileError> validate_session_owner(const SessionOwner& owner) {
  if (common::text::is_blank(owner.value) || owner.key().size() > kMostSessionOwnerKeyBytes ||
      holds_line_breaks_or_nul(owner.value)) {
    return std::unexpected(session_refusal("Choose a valid session owner.", FileErrorKind::InvalidArgument));
  }
  return {};
}

std::expected<std::uint16_t, FileError> check_terminal_dimension(std::optional<std::int64_t> value,
                                                                 std::int64_t fallback, std::int64_t most) {
  // The range is checked on the 64-bit value, before it is narrowed. Cast first, 65,616 would wrap
  // to 80 and pass as a fair width.
  const std::int64_t chosen = value.value_or(fallback);
  if (chosen < 2 || chosen > most) {
    return std::unexpected(
        session_refusal("Terminal dimensions must be whole numbers from 2 to " + std::to_string(most) + ".",
                        FileErrorKind::InvalidArgument));
  }
  return static_cast<std::uint16_t>(chosen);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The 32 digits of a UUID in one of the forms a UUID is written in:
// hyphenated, bare, braced, or as a URN.
std::optional<std::string> uuid_digits(std::string_view text) {
  // A URN has 9 characters of prefix and 36 of UUID, 45 in all; the braced form has 36 and two
  // braces, 38. Once stripped, both go on as the hyphenated form.
  if (text.size() == 45 && common::text::ascii_lowered(text.substr(0, 9)) == "urn:uuid:") text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      const bool hyphen_place = at == 8 || at == 13 || at == 18 || at == 23;
      // Refuses both a missing hyphen at one of the four places and a hyphen anywhere else.
      if (hyphen_place != (text[at] == '-')) return std::nullopt;
      if (!hyphen_place) digits += text[at];
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  if (!std::all_of(digits.begin(), digits.end(), is_hex_digit)) return std::nullopt;
  return digits;
}

std::expected<Entry, FileError> find_owned_native_session(NativeRegistryState& state, const SessionOwner& owner,
                                                          std::string_view text) {
  if (auto valid = validate_session_owner(owner); !valid) return std::unexpected(std::move(valid.error()));
  auto id = canonical_session_id(text);
  if (!id) return std::unexpected(std::move(id.error()));
  Entry entry;
  {
    auto sessions = state.sessions.lock();
    const auto found = sessions->find(*id);
    if (found == sessions->end()) {
      return std::unexpected(session_refusal("Native session not found.", FileErrorKind::NotFound));
    }
    // The shared pointer keeps the entry alive once the table's lock is released, even if the
    // session is pruned meanwhile.
    entry = found->second;
  }
  // Needs no lock: the owner is set before the entry enters the table and is not altered
  // afterwards.
  if (!(entry->owner == owner)) {
    return std::unexpected(session_refusal("Native session belongs to another owner.", FileErrorKind::NotPermitted));
  }
  return entry;
}

// Takes a failed start out of the registry. The finish lock is held while the cleanup runs, so
// another thread that is ending the same session waits until it is done.
void discard_native_session(NativeRegistryState& state, const std::string& id, const Entry& entry) {
  {
    const auto finish = entry->finish.lock();
    std::optional<SessionCleanup> cleanup;
    {
      const auto output = entry->output.lock();
      auto held = entry->record.lock();
      held->stop_requested = true;
      held->start_token.reset();
      cleanup = std::exchange(held->cleanup, std::nullopt);
    }
    run_session_cleanup(std::move(cleanup));
  }
  auto sessions = state.sessions.lock();
  const auto found = sessions->find(id);
  // The pointers are compared as well as the id, so that an entry registered under the same id by
  // another start stays. The id may also be gone already, when a close has emptied the table.
  if (found != sessions->end() && found->second == entry) sessions->erase(found);
}

void handle_pty_event(NativeRegistryState& state, PtyEvent event) {
  Entry entry;
  {
    auto sessions = state.sessions.lock();
    const auto found = sessions->find(event.kind == PtyEvent::Kind::Output ? event.session_id : event.info.id);
    // Events for a session that was discarded, pruned or taken by a close are dropped here.
    if (found == sessions->end()) return;
    entry = found->second;
  }
  std::vector<NativeSessionEvent> produced;
  if (event.kind == PtyEvent::Kind::Output) {
    // The app lock is asked before the session's locks are taken: a probe
    // that throws leaves none of them broken (its fault goes to the reader,
    // which reports it), and the session goes on.
    const bool app_locked = state.app_locked();
    // Offered under the output lock: the end, which takes that lock first,
    // is then never overtaken by output read before it.
    const auto output = entry->output.lock();
    {
      auto held = entry->record.lock();
      // Until the start is announced nobody has been told of the session, so its output is
      // gathered, newest bytes only, and start_native_session sends it along with the
      // announcement.
      if (!held->announced) {
        held->pending_output += event.data;
        keep_newest(held->pending_output, kMostTerminalInputBytes);
      } else if (!held->stop_requested && !state.closed.load() && !app_locked) {
        produced.push_back(new_data_event(held->metadata, std::move(event.data)));
      }
    }
    offer_checked(state, std::move(produced));
    return;
  }
  {
    // Taken first and held until the cleanup has run, so a stop on another thread that reaches
    // this lock returns only when the cleanup is complete.
    const auto finish = entry->finish.lock();
    std::optional<SessionCleanup> cleanup;
    {
      const auto output = entry->output.lock();
      auto held = entry->record.lock();
      apply_pty_info(held->metadata, event.info);
      if (has_ended(held->metadata)) {
        held->stop_requested = true;
        held->start_token.reset();
        cleanup = std::exchange(held->cleanup, std::nullopt);
        // A program may exit before its start is announced. Then exit_reported stays false and no
        // event is made here; start_native_session finds the ended record and reports the exit
        // itself.
        if (held->announced && !held->exit_reported) {
          held->exit_reported = true;
          produced.push_back(new_exit_event(held->metadata));
        }
      } else if (held->announced) {
        produced.push_back(new_state_event(held->metadata));
      }
    }
    run_session_cleanup(std::move(cleanup));
  }
  // Sent after the finish lock is released. An exit event therefore goes out only once a cleanup
  // claimed by this call has run.
  emit_all(state, std::move(produced));
}

// The terminal layer's events, while the registry still exists.
class RegistrySink final : public PtyEventSink {
 public:
  explicit RegistrySink(std::weak_ptr<NativeRegistryState> state) : state_(std::move(state)) {}
  void emit(PtyEvent event) override {
    if (auto state = state_.lock()) handle_pty_event(*state, std::move(event));
  }

 private:
  // Weak, because the state owns the manager and the manager is given this sink: a strong pointer
  // here would let the state keep itself alive. Events that come after the state is gone are
  // dropped.
  std::weak_ptr<NativeRegistryState> state_;
};

// A new private folder "brackmoor-native-auth-<uuid>" (0700) in the
// system's temporary folder; its canonical path.
std::expected<fs::path, FileError> create_sign_in_folder() {
  const char* configured = std::getenv("TMPDIR");
  // A TMPDIR that is unset or empty gives "/tmp".
  const fs::path temporary = configured && *configured ? fs::path(configured) : fs::path("/tmp");
  for (int attempt = 0; attempt < kSignInFolderAttempts; ++attempt) {
    const fs::path folder = temporary / ("brackmoor-native-auth-" + common::text::new_uuid_v4());
    if (::mkdir(folder.c_str(), 0700) != 0) {
      // mkdir fails on a name that exists, so success means the folder was made by this call. Only
      // a name already in use is worth a new UUID; any other error ends the attempts at once.
      if (errno == EEXIST) continue;
      return std::unexpected(describe_io_error(std::error_code(errno, std::generic_category())));
    }
    std::error_code failure;
    fs::path canonical = fs::canonical(folder, failure);
    if (failure) {
      std::error_code ignored;
      // The caller gets no path on this branch and so could not remove the folder itself.
      fs::remove(folder, ignored);
      return std::unexpected(describe_io_error(failure));
    }
    return canonical;
  }
  return std::unexpected(session_refusal("Could not create a private sign-in directory.", FileErrorKind::Unavailable));
}

std::optional<fs::path> canonical_directory(const fs::path& folder) {
  std::error_code failure;
  fs::path canonical = fs::canonical(folder, failure);
  // A missing folder, a path that is not a directory and a failed lookup all give the same empty
  // answer. The error code is looked at twice because is_directory sets it anew.
  if (failure || !fs::is_directory(canonical, failure) || failure) return std::nullopt;
  return canonical;
}

// What the program runs with.
struct BuiltCommand {
  TerminalCommand command;
  fs::path folder;
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> remove;
};

std::expected<BuiltCommand, FileError> build_terminal_command(const SessionPrograms& programs,
                                                              const DetectedProgram& detected, const fs::path& folder,
                                                              const std::optional<fs::path>& mcp_config,
                                                              const std::string& id) {
  const auto invalid = [](std::string message) {
    return std::unexpected(session_refusal(std::move(message), FileErrorKind::InvalidArgument));
  };
  if (!detected.available) return invalid(detected.message);
  if (id.size() != 36 || !std::all_of(id.begin(), id.end(), [](char c) { return c == '-' || is_hex_digit(c); })) {
    return invalid(kNotUniqueText);
  }
  // Resolved a second time, although start_native_session has done so already: the folder may have
  // gone while the program was being detected.
  auto canonical = canonical_directory(folder);
  if (!canonical) return invalid(kLocalFolderText);
  std::vector<std::string> arguments;
  if (mcp_config) {
    // A config is refused also when no private_config check was supplied, so it is never passed on
    // unchecked.
    if (!programs.private_config || !programs.private_config(*mcp_config)) {
      return invalid("Native project-tools config must be a private regular file under 64 KiB.");
    }
    arguments = {"--mcp-config", mcp_config->string()};
  }
  if (!programs.command) return invalid("Choose the installed official Claude Code executable.");
  auto command = programs.command(detected.path, std::move(arguments));
  if (!command) return invalid(std::move(command.error()));
  // The program inherits the environment, so these names have to be removed by hand. NODE_OPTIONS,
  // for one, adds its options to any Node.js process that is started with it.
  return BuiltCommand{.command = std::move(*command),
                      .folder = std::move(*canonical),
                      .environment = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}},
                      .remove = {"ELECTRON_RUN_AS_NODE", "NODE_OPTIONS", "NODE_PATH"}};
}

// Holds a registered start until it is announced: a start that fails or is
// abandoned stops its program (once started) and leaves no entry.
class SessionStartGuard {
 public:
  SessionStartGuard(NativeRegistryState& state, std::string id, Entry entry)
      : state_(state), id_(std::move(id)), entry_(std::move(entry)) {}
  SessionStartGuard(const SessionStartGuard&) = delete;
  SessionStartGuard& operator=(const SessionStartGuard&) = delete;
  // Covers the ways out that do not go through fail(), such as an exception or a coroutine
  // destroyed while it waits for the detection.
  ~SessionStartGuard() {
    if (armed_) abandon();
  }

  // Has to be called as soon as the terminal is open; without it abandon() would discard the entry
  // and leave the program running.
  void program_started() noexcept { program_started_ = true; }
  void disarm() noexcept { armed_ = false; }

  // The start failed: the program stopped, the entry discarded.
  FileError fail(FileError failure) {
    abandon();
    return failure;
  }

 private:
  void abandon() {
    // Cleared first so that the destructor, which still runs after fail(), does not tear the
    // session down again.
    armed_ = false;
    if (program_started_) {
      {
        auto held = entry_->record.lock();
        held->stop_requested = true;
      }
      (void)stop_terminal_session(*state_.manager, id_, entry_->owner.key());
    }
    // Comes after the stop, because the cleanup may delete the sign-in folder the program was
    // started in.
    discard_native_session(state_, id_, entry_);
  }

  NativeRegistryState& state_;
  std::string id_;
  Entry entry_;
  bool program_started_ = false;
  bool armed_ = true;
};

// Two signals end a start: the caller's token, and the entry's abort flag, which stop_all and
// close_native_sessions set on sessions not yet announced.
bool start_abandoned(const CancellationToken& token, const Entry& entry) {
  return token.is_cancelled() || entry->abort->load();
}

}  // namespace

// The prefix keeps a project and a sign-in with the same value from sharing a key in the terminal
// layer.
std::string SessionOwner::key() const { return (kind == Kind::Project ? "project:" : "auth-only:") + value; }

// A registry already closed by hand passes through here without effect, because a second close
// returns at once.
NativeSessionRegistry::~NativeSessionRegistry() { close_native_sessions(*this); }

std::shared_ptr<NativeSessionRegistry> new_native_session_registry(SessionEventSender events,
                                                                   std::function<bool()> locked,
                                                                   SessionPrograms programs) {
  auto state = std::make_shared<NativeRegistryState>(std::move(events), std::move(locked), std::move(programs));
  // Made after the state, since the sink needs a pointer to it.
  state->manager = new_pty_session_manager(
      PtyManagerConfig{.sink = std::make_shared<RegistrySink>(state), .max_live = kMostLiveNativeSessions});
  return std::make_shared<NativeSessionRegistry>(std::move(state));
}

std::expected<std::string, FileError> canonical_session_id(std::optional<std::string_view> text) {
  // No id given means a new one; an id that is given must be well formed and is never replaced.
  if (!text) return common::text::new_uuid_v4();
  auto digits = uuid_digits(*text);
  if (!digits)
    return std::unexpected(session_refusal("Native session ID must be a UUID.", FileErrorKind::InvalidArgument));
  std::string canonical = common::text::ascii_lowered(*digits);
  // Inserted from the back so that the earlier offsets still hold. Offsets 20, 16, 12 and 8 in the
  // 32 digits become hyphens at 23, 18, 13 and 8 in the result.
  for (std::size_t at : {20U, 16U, 12U, 8U}) canonical.insert(at, "-");
  // Capitals are accepted and lowered. The bare, braced and URN forms are UUIDs too but are turned
  // down here, with an error of their own.
  if (text->size() != 36 || common::text::ascii_lowered(*text) != canonical) {
    return std::unexpected(
        session_refusal("Native session ID must be a canonical UUID.", FileErrorKind::InvalidArgument));
  }
  return canonical;
}

Task<std::expected<SessionMetadata, FileError>> start_native_session(NativeSessionRegistry& registry,
                                                                     NativeSessionStartRequest request) {
  NativeRegistryState& state = registry.state();
  if (auto open = check_sessions_open(state); !open) co_return std::unexpected(std::move(open.error()));
  const auto project = std::get_if<ProjectSessionIdentity>(&request.identity);
  const auto sign_in = std::get_if<AuthOnlySessionIdentity>(&request.identity);
  // Before registration a failure runs what was gathered to undo.
  SessionCleanup gathered;
  if (project) gathered.on_close = std::move(project->on_close);
  // Usable only until gathered moves into the record below. From then on the cleanup belongs to
  // the entry, and the refusal branch or the guard runs it.
  const auto fail_early = [&gathered](FileError failure) {
    run_session_cleanup(std::move(gathered));
    return std::unexpected(std::move(failure));
  };
  if (request.token.is_cancelled())
    co_return fail_early(session_refusal(kStartCancelledText, FileErrorKind::Cancelled));
  const SessionOwner owner = project ? SessionOwner{SessionOwner::Kind::Project, project->project_id}
                                     : SessionOwner{SessionOwner::Kind::AuthOnly, sign_in->owner};
  if (auto valid = validate_session_owner(owner); !valid) co_return fail_early(std::move(valid.error()));
  auto id = canonical_session_id(request.id ? std::optional<std::string_view>(*request.id) : std::nullopt);
  if (!id) co_return fail_early(std::move(id.error()));
  auto columns = check_terminal_dimension(request.columns, kSessionDefaultColumns, kMostSessionColumns);
  if (!columns) co_return fail_early(std::move(columns.error()));
  auto rows = check_terminal_dimension(request.rows, kSessionDefaultRows, kMostSessionRows);
  if (!rows) co_return fail_early(std::move(rows.error()));
  const std::string executable(common::text::trim(project ? project->executable : sign_in->executable));
  if (executable.size() > kMostSessionExecutableBytes || holds_line_breaks_or_nul(executable)) {
    co_return fail_early(
        session_refusal("Choose the installed official Claude Code executable.", FileErrorKind::InvalidArgument));
  }
  fs::path folder;
  std::optional<fs::path> mcp_config;
  if (project) {
    folder = project->folder;
    mcp_config = project->mcp_config;
  } else {
    auto made = create_sign_in_folder();
    if (!made) co_return fail_early(std::move(made.error()));
    folder = *made;
    // Noted at once, so that each later failure removes the folder again.
    gathered.folder = *made;
  }
  auto canonical = canonical_directory(folder);
  if (!canonical) co_return fail_early(session_refusal(kLocalFolderText, FileErrorKind::NoProjectFolder));

  auto entry = std::make_shared<NativeSessionEntry>();
  entry->owner = owner;
  {
    auto held = entry->record.lock();
    held->metadata = SessionMetadata{.id = *id,
                                     .project_id = project ? project->project_id : std::string(kAuthOnlyProjectId),
                                     .project_path = canonical->string(),
                                     .executable = executable,
                                     .version = std::nullopt,
                                     .status = SessionStatus::Starting,
                                     .started_at = "",
                                     .ended_at = std::nullopt,
                                     .exit_code = std::nullopt};
    held->cleanup = std::move(gathered);
    held->start_token = request.token;
  }
  {
    std::optional<FileError> refused;
    {
      auto sessions = state.sessions.lock();
      // Asked under the table's lock. A close sets the flag before it empties the table under the
      // same lock, so a start either sees the flag here or has its entry taken by the close.
      if (state.closed.load()) {
        refused = session_refusal(kClosedText, FileErrorKind::Unavailable);
      } else if (count_live_native_sessions(*sessions) >= kMostLiveNativeSessions) {
        refused = session_refusal("Stop a native terminal before opening another (4 sessions maximum).",
                                  FileErrorKind::Unavailable);
      } else if (sessions->contains(*id)) {
        refused = session_refusal(kNotUniqueText, FileErrorKind::InvalidArgument);
      } else {
        prune_ended_sessions(*sessions);
        sessions->emplace(*id, entry);
      }
    }
    if (refused) {
      run_session_cleanup(std::exchange(entry->record.lock()->cleanup, std::nullopt));
      co_return std::unexpected(std::move(*refused));
    }
  }
  SessionStartGuard guard(state, *id, entry);

  std::optional<std::string> asked;
  // A blank executable leaves asked empty, so the detection is given no path to go by.
  if (!executable.empty()) asked = executable;
  if (!state.programs.detect)
    co_return std::unexpected(guard.fail(
        session_refusal("Choose the installed official Claude Code executable.", FileErrorKind::Unavailable)));
  auto detecting = state.programs.detect(asked, request.token);
  // The coroutine may be suspended here for a while, with no lock held. The app may be locked, the
  // registry closed or the start cancelled meanwhile, which is why the checks are repeated below.
  auto detected = co_await std::move(detecting);
  if (!detected) {
    co_return std::unexpected(guard.fail(session_refusal(
        detected.error().message, detected.error().cancelled ? FileErrorKind::Cancelled : FileErrorKind::Unavailable)));
  }
  if (!detected->available)
    co_return std::unexpected(guard.fail(session_refusal(detected->message, FileErrorKind::Unavailable)));
  if (start_abandoned(request.token, entry)) {
    co_return std::unexpected(guard.fail(session_refusal(kStartCancelledText, FileErrorKind::Cancelled)));
  }
  if (auto open = check_sessions_open(state); !open) co_return std::unexpected(guard.fail(std::move(open.error())));
  auto built = build_terminal_command(state.programs, *detected, *canonical, mcp_config, *id);
  if (!built) co_return std::unexpected(guard.fail(std::move(built.error())));
  PtyStartRequest start{.owner = owner.key(),
                        .program = std::move(built->command.program),
                        .arguments = std::move(built->command.arguments),
                        .environment = std::move(built->environment),
                        .remove = std::move(built->remove),
                        .inherit_environment = true,
                        .folder = std::move(built->folder),
                        .id = *id,
                        .label = "Claude Code",
                        .columns = *columns,
                        .rows = *rows};
  // The last look before a program exists; beyond this point giving up also means stopping it.
  if (start_abandoned(request.token, entry)) {
    co_return std::unexpected(guard.fail(session_refusal(kStartCancelledText, FileErrorKind::Cancelled)));
  }
  auto opened = open_terminal_session(state.manager, std::move(start));
  if (!opened) co_return std::unexpected(guard.fail(std::move(opened.error())));
  guard.program_started();
  {
    auto held = entry->record.lock();
    held->metadata.executable = detected->path;
    held->metadata.version = detected->version;
    // The exit event may have come in before this line. apply_pty_info then keeps the end and does
    // not set the record back to running.
    apply_pty_info(held->metadata, *opened);
  }
  if (start_abandoned(request.token, entry) || state.closed.load()) {
    co_return std::unexpected(guard.fail(state.closed.load()
                                             ? session_refusal(kClosedText, FileErrorKind::Unavailable)
                                             : session_refusal(kStartCancelledText, FileErrorKind::Cancelled)));
  }
  if (auto open = check_sessions_open(state); !open) co_return std::unexpected(guard.fail(std::move(open.error())));
  // Asked once more because check_sessions_open runs the app lock probe, and a stop may have come
  // during it.
  if (start_abandoned(request.token, entry)) {
    co_return std::unexpected(guard.fail(session_refusal(kStartCancelledText, FileErrorKind::Cancelled)));
  }

  // From here the entry stays in the table, and a stop, the exit event or a close runs its
  // cleanup.
  guard.disarm();
  std::vector<NativeSessionEvent> produced;
  SessionMetadata answer;
  {
    // Held until announced is set. An output event thus either has its text in pending_output
    // already or finds the session announced; none falls in between.
    const auto output = entry->output.lock();
    auto now = terminal_session_info(*state.manager, *id, owner.key());
    // If the manager cannot describe the session any more, the snapshot from opening it serves
    // instead.
    const PtySessionInfo& info = now ? *now : *opened;
    auto held = entry->record.lock();
    // An end the terminal knows of but has not told yet is told by its own
    // event, once the program's last output has been read: taking it here
    // would let that output follow the end.
    if (is_live_status(session_status_of(info.state))) apply_pty_info(held->metadata, info);
    held->announced = true;
    held->start_token.reset();
    // Output read before the start was announced is shown, also when the
    // program has ended since.
    std::string pending = std::exchange(held->pending_output, std::string());
    if (!pending.empty()) produced.push_back(new_data_event(held->metadata, std::move(pending)));
    if (held->metadata.status == SessionStatus::Running || held->metadata.status == SessionStatus::Stopping) {
      produced.push_back(new_state_event(held->metadata));
    } else if (!held->exit_reported) {
      held->exit_reported = true;
      produced.push_back(new_exit_event(held->metadata));
    }
    answer = held->metadata;
  }
  emit_all(state, std::move(produced));
  {
    auto sessions = state.sessions.lock();
    // A session that ended during its own start now counts among the ended ones and may push the
    // oldest out.
    prune_ended_sessions(*sessions);
  }
  co_return answer;
}

std::expected<std::vector<SessionMetadata>, FileError> list_native_sessions(NativeSessionRegistry& registry,
                                                                            const SessionOwner& owner) {
  NativeRegistryState& state = registry.state();
  if (auto open = check_sessions_open(state); !open) return std::unexpected(std::move(open.error()));
  if (auto valid = validate_session_owner(owner); !valid) return std::unexpected(std::move(valid.error()));
  std::vector<SessionMetadata> listed;
  {
    auto sessions = state.sessions.lock();
    for (const auto& [id, entry] : *sessions) {
      if (!(entry->owner == owner)) continue;
      auto held = entry->record.lock();
      listed.push_back(held->metadata);
    }
  }
  // Times are compared as text. A session still starting has an empty started_at and comes first;
  // equal times keep the table's order by id.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const SessionMetadata& a, const SessionMetadata& b) { return a.started_at < b.started_at; });
  return listed;
}

std::expected<void, FileError> write_native_session(NativeSessionRegistry& registry, const SessionOwner& owner,
                                                    std::string_view id, std::string bytes) {
  NativeRegistryState& state = registry.state();
  if (auto open = check_sessions_open(state); !open) return std::unexpected(std::move(open.error()));
  auto entry = find_owned_native_session(state, owner, id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // A message of exactly the limit passes. A longer one is refused whole, so no part of it reaches
  // the program.
  if (bytes.size() > kMostTerminalInputBytes) {
    return std::unexpected(
        session_refusal("Terminal input is limited to 64 KiB per message.", FileErrorKind::SizeLimit));
  }
  // Lowering is enough to get the table's id: the lookup above has accepted only text whose
  // lowered form is the canonical one.
  return write_terminal_input(*state.manager, common::text::ascii_lowered(id), owner.key(), std::move(bytes));
}

std::expected<bool, FileError> resize_native_session(NativeSessionRegistry& registry, const SessionOwner& owner,
                                                     std::string_view id, std::int64_t columns, std::int64_t rows) {
  NativeRegistryState& state = registry.state();
  if (auto open = check_sessions_open(state); !open) return std::unexpected(std::move(open.error()));
  // The sizes are checked before the session is looked up, so a bad size is reported even for an
  // unknown id. The fallback is never used here, since a value is always given.
  auto checked_columns = check_terminal_dimension(columns, kSessionDefaultColumns, kMostSessionColumns);
  if (!checked_columns) return std::unexpected(std::move(checked_columns.error()));
  auto checked_rows = check_terminal_dimension(rows, kSessionDefaultRows, kMostSessionRows);
  if (!checked_rows) return std::unexpected(std::move(checked_rows.error()));
  auto entry = find_owned_native_session(state, owner, id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return resize_terminal_session(*state.manager, common::text::ascii_lowered(id), owner.key(), *checked_columns,
                                 *checked_rows);
}

std::expected<SessionMetadata, FileError> stop_native_session(NativeSessionRegistry& registry,
                                                              const SessionOwner& owner, std::string_view id) {
  NativeRegistryState& state = registry.state();
  if (auto open = check_sessions_open(state); !open) return std::unexpected(std::move(open.error()));
  auto found = find_owned_native_session(state, owner, id);
  if (!found) return std::unexpected(std::move(found.error()));
  const Entry& entry = *found;
  {
    const auto output = entry->output.lock();
    auto held = entry->record.lock();
    // Set under the output lock, which handle_pty_event holds from its check of this flag until it
    // has offered the data. Once this block is left, no more output of the session is offered.
    held->stop_requested = true;
  }
  // Called with no lock held, for the exit event needs the session's locks and may come in while
  // this call waits.
  auto stopped = stop_terminal_session(*state.manager, common::text::ascii_lowered(id), owner.key());
  // On failure the cleanup stays in the record, for the exit event, a later stop or the close to
  // run.
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  {
    // The exit event may be running the cleanup at this moment. Waiting for its lock means that
    // the cleanup is done when this function answers, whichever of the two claimed it.
    const auto finish = entry->finish.lock();
    std::optional<SessionCleanup> cleanup;
    {
      auto held = entry->record.lock();
      apply_pty_info(held->metadata, *stopped);
      cleanup = std::exchange(held->cleanup, std::nullopt);
    }
    run_session_cleanup(std::move(cleanup));
  }
  {
    auto sessions = state.sessions.lock();
    prune_ended_sessions(*sessions);
  }
  // The prune above may have erased this very session; the shared pointer in found keeps the
  // record readable.
  auto held = entry->record.lock();
  return held->metadata;
}

void stop_all_native_sessions(NativeSessionRegistry& registry) { stop_all(registry.state()); }

bool close_native_sessions(NativeSessionRegistry& registry) {
  NativeRegistryState& state = registry.state();
  // The exchange lets one caller do the work; each later call gets true at once.
  if (state.closed.exchange(true)) return true;
  std::map<std::string, Entry, std::less<>> taken;
  {
    auto sessions = state.sessions.lock();
    // Emptied in one step, so events that come from now on find no entry. The loops below can then
    // take output and finish locks, which may not be taken under the table's lock.
    taken.swap(*sessions);
  }
  for (const auto& [id, entry] : taken) {
    std::optional<CancellationToken> start;
    {
      const auto output = entry->output.lock();
      auto held = entry->record.lock();
      held->stop_requested = true;
      // A start still under way sees the flag at its next check and gives up with an error.
      if (!held->announced) entry->abort->store(true);
      start = held->start_token;
    }
    if (start) start->cancel();
  }
  // Comes before the cleanups, so that the programs are told to end before their sign-in folders
  // are removed.
  const bool ended = close_all_terminal_sessions(*state.manager);
  for (const auto& [id, entry] : taken) {
    // Waits for an exit or a stop that is in the middle of the cleanup; the record is then empty
    // and there is nothing left to run.
    const auto finish = entry->finish.lock();
    std::optional<SessionCleanup> cleanup;
    {
      auto held = entry->record.lock();
      cleanup = std::exchange(held->cleanup, std::nullopt);
    }
    run_session_cleanup(std::move(cleanup));
  }
  return ended;
}

// Asks neither whether the registry is closed nor whether the app is locked, so it stops nothing.
// After a close the table is empty and the answer is false.
bool owner_has_live_session(NativeSessionRegistry& registry, const SessionOwner& owner) {
  NativeRegistryState& state = registry.state();
  auto sessions = state.sessions.lock();
  for (const auto& [id, entry] : *sessions) {
    if (!(entry->owner == owner)) continue;
    auto held = entry->record.lock();
    if (is_live_status(held->metadata.status)) return true;
  }
  return false;
}

std::optional<SessionOwner> native_session_owner(NativeSessionRegistry& registry, std::string_view text) {
  auto id = canonical_session_id(text);
  // A malformed id and an unknown one give the same empty answer, without an error.
  if (!id) return std::nullopt;
  NativeRegistryState& state = registry.state();
  auto sessions = state.sessions.lock();
  const auto found = sessions->find(*id);
  if (found == sessions->end()) return std::nullopt;
  return found->second->owner;
}

}  // namespace brackmoor::files
