#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"
#include "files/terminal/native_sessions.h"
#include "files/terminal/session_events.h"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::files {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::async::CancellationToken;
using common::async::Task;
using common::os::testing::TempDir;
using namespace std::chrono_literals;

// The window's side: every event the relay hands over, in order.
class WindowLog {
 public:
  void add(bj::value event) {
    {
      const std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  // Waits (generously) until some event satisfies `wanted`.
  bool wait_for(const std::function<bool(const std::vector<bj::value>&)>& wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return wanted(events_); });
  }
  std::vector<bj::value> events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bj::value> events_;
};

std::vector<std::string> kinds_of(const std::vector<bj::value>& events, const std::string& id) {
  std::vector<std::string> kinds;
  for (const bj::value& event : events) {
    if (event.at("id") == bj::value(id)) kinds.emplace_back(event.at("kind").as_string());
  }
  return kinds;
}

std::string output_of(const std::vector<bj::value>& events, const std::string& id) {
  std::string text;
  for (const bj::value& event : events) {
    if (event.at("id") == bj::value(id) && event.at("kind") == "data") text += event.at("data").as_string();
  }
  return text;
}

class NativeRegistryTest : public common::async::testing::AsyncTest {
 protected:
  NativeRegistryTest() {
    fs::create_directories(temporary);
    fs::create_directories(project);
    if (const char* tmpdir = std::getenv("TMPDIR")) saved_tmpdir = tmpdir;
    ::setenv("TMPDIR", temporary.c_str(), 1);
    program = write_program("claude", "#!/bin/sh\nprintf 'hello\\n'\nexec cat\n");
    auto [sender, receiver] = make_session_event_channel();
    // The relay thread is detached and may outlive the fixture: it holds
    // the flag itself.
    EXPECT_TRUE(start_session_event_relay(
                    std::move(receiver), [flag = locked_flag] { return flag->load(); },
                    [log = log](bj::value event) { log->add(std::move(event)); })
                    .has_value());
    SessionPrograms programs;
    programs.detect = [this](std::optional<std::string> executable,
                             CancellationToken token) -> Task<std::expected<DetectedProgram, DetectionFailure>> {
      detections.push_back(executable.value_or(""));
      if (hold_detection) {
        co_await token.wait_quietly();
        co_return std::unexpected(DetectionFailure{"Claude Code detection was cancelled.", true});
      }
      co_return DetectedProgram{.available = available, .path = program, .version = "2.0.14", .message = "not found"};
    };
    programs.command = [](std::string path,
                          std::vector<std::string> arguments) -> std::expected<TerminalCommand, std::string> {
      return TerminalCommand{std::move(path), std::move(arguments)};
    };
    programs.private_config = [](const fs::path& path) { return fs::is_regular_file(path); };
    registry = new_native_session_registry(
        std::move(sender),
        [flag = locked_flag, fails = probe_fails] {
          if (fails->load()) throw std::runtime_error("the lock probe broke");
          return flag->load();
        },
        std::move(programs));
  }
  ~NativeRegistryTest() override {
    registry.reset();
    if (saved_tmpdir) {
      ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::string write_program(const std::string& name, const std::string& text) {
    const fs::path path = root.path() / name;
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  std::expected<SessionMetadata, FileError> start_sign_in(std::optional<std::string> id = std::nullopt,
                                                          CancellationToken token = {}) {
    NativeSessionStartRequest request{
        .token = std::move(token),
        .columns = std::nullopt,
        .rows = std::nullopt,
        .id = std::move(id),
        .identity = AuthOnlySessionIdentity{.owner = kAuthOnlyProjectId, .executable = ""}};
    return run(start_native_session(*registry, std::move(request)));
  }
  std::expected<SessionMetadata, FileError> start_project(std::function<void()> on_close = {},
                                                          std::optional<std::int64_t> columns = std::nullopt,
                                                          std::optional<std::string> id = std::nullopt) {
    NativeSessionStartRequest request{.token = {},
                                      .columns = columns,
                                      .rows = std::nullopt,
                                      .id = std::move(id),
                                      .identity = ProjectSessionIdentity{.project_id = "p1",
                                                                         .folder = project,
                                                                         .executable = "  ",
                                                                         .mcp_config = std::nullopt,
                                                                         .on_close = std::move(on_close)}};
    return run(start_native_session(*registry, std::move(request)));
  }
  static std::string message(const std::expected<SessionMetadata, FileError>& outcome) {
    return outcome ? "ok" : outcome.error().message;
  }

  const SessionOwner sign_in_owner{SessionOwner::Kind::AuthOnly, kAuthOnlyProjectId};
  const SessionOwner project_owner{SessionOwner::Kind::Project, "p1"};
  std::optional<std::string> saved_tmpdir;
  TempDir root;
  fs::path temporary = root.path() / "tmp";
  fs::path project = root.path() / "project";
  std::string program;
  std::shared_ptr<WindowLog> log = std::make_shared<WindowLog>();
  std::shared_ptr<std::atomic<bool>> locked_flag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool>& locked = *locked_flag;
  std::shared_ptr<std::atomic<bool>> probe_fails = std::make_shared<std::atomic<bool>>(false);
  bool available = true;
  bool hold_detection = false;
  std::vector<std::string> detections;
  std::shared_ptr<NativeSessionRegistry> registry;
};

// A sign-in session runs in a private folder of its own, echoes what it is
// sent, and goes with its folder when stopped: one state event first, one
// exit event last.
TEST_F(NativeRegistryTest, ASignInSessionRunsInItsOwnFolderAndEndsWithOneExit) {
  auto started = start_sign_in();
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(started->project_id, "__claude_auth__");
  EXPECT_EQ(started->status, SessionStatus::Running);
  EXPECT_EQ(started->executable, program) << "the detected path, not the text given";
  EXPECT_EQ(started->version, "2.0.14");
  const fs::path folder = started->project_path;
  EXPECT_EQ(folder.parent_path(), fs::canonical(temporary));
  EXPECT_TRUE(folder.filename().string().starts_with("brackmoor-native-auth-"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(detections, std::vector<std::string>{""}) << "an empty executable lets the detection search";
  const std::string id = started->id;

  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(
      log->wait_for([&](const auto& events) { return output_of(events, id).find("hello") != std::string::npos; }));
  ASSERT_TRUE(write_native_session(*registry, sign_in_owner, upper, "ping\n").has_value());
  // The terminal echoes the line, then the program writes it back.
  EXPECT_TRUE(log->wait_for([&](const auto& events) {
    const std::string text = output_of(events, id);
    const auto first = text.find("ping");
    return first != std::string::npos && text.find("ping", first + 4) != std::string::npos;
  }));

  auto stopped = stop_native_session(*registry, sign_in_owner, id);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
  EXPECT_EQ(stopped->status, SessionStatus::Stopped);
  EXPECT_TRUE(stopped->ended_at.has_value());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(log->wait_for([&](const auto& events) {
    const auto kinds = kinds_of(events, id);
    return !kinds.empty() && kinds.back() == "exit";
  }));
  std::this_thread::sleep_for(100ms);
  const auto kinds = kinds_of(log->events(), id);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "exit"), 1);
  const auto first_state = std::find(kinds.begin(), kinds.end(), "state");
  ASSERT_NE(first_state, kinds.end());
  EXPECT_LE(std::count(kinds.begin(), first_state, "data"), 1) << "at most one event of early output first";
  EXPECT_EQ(list_native_sessions(*registry, project_owner).value().size(), 0u) << "sign-ins are not a project's";
  EXPECT_EQ(list_native_sessions(*registry, sign_in_owner).value().size(), 1u);
}

TEST_F(NativeRegistryTest, RefusesBadRequestsWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<std::string()> attempt;
    const char* refusal;
  };
  const Case cases[] = {
      {"braced id", [&] { return message(start_sign_in("{abc}")); }, "Native session ID must be a UUID."},
      {"bare digits", [&] { return message(start_sign_in("0f8fad5bd9cb469fa16570867728950e")); },
       "Native session ID must be a canonical UUID."},
      {"one column", [&] { return message(start_project({}, 1)); },
       "Terminal dimensions must be whole numbers from 2 to 400."},
      {"401 columns", [&] { return message(start_project({}, 401)); },
       "Terminal dimensions must be whole numbers from 2 to 400."},
      {"unknown session",
       [&] {
         auto written = write_native_session(*registry, project_owner, "0f8fad5b-d9cb-469f-a165-70867728950e", "x");
         return written ? std::string("ok") : written.error().message;
       },
       "Native session not found."},
      {"blank owner",
       [&] {
         auto listed = list_native_sessions(*registry, SessionOwner{SessionOwner::Kind::Project, "  "});
         return listed ? std::string("ok") : listed.error().message;
       },
       "Choose a valid session owner."},
      {"owner with a line break",
       [&] {
         auto listed = list_native_sessions(*registry, SessionOwner{SessionOwner::Kind::Project, "a\nb"});
         return listed ? std::string("ok") : listed.error().message;
       },
       "Choose a valid session owner."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.attempt(), c.refusal) << c.name;

  int closes = 0;
  available = false;
  EXPECT_EQ(message(start_project([&] { ++closes; })), "not found");
  EXPECT_EQ(closes, 1) << "a failed start runs the on-close action once";
  available = true;

  auto session = start_project();
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_EQ(session->project_path, fs::canonical(project).string());
  auto other = write_native_session(*registry, sign_in_owner, session->id, "x");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "Native session belongs to another owner.");
  auto big = write_native_session(*registry, project_owner, session->id, std::string(65'537, 'a'));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message, "Terminal input is limited to 64 KiB per message.");
  EXPECT_TRUE(write_native_session(*registry, project_owner, session->id, std::string(65'536, 'a')).has_value());
  auto narrow = resize_native_session(*registry, project_owner, session->id, 80, 201);
  ASSERT_FALSE(narrow.has_value());
  EXPECT_EQ(narrow.error().message, "Terminal dimensions must be whole numbers from 2 to 200.");
  EXPECT_EQ(resize_native_session(*registry, project_owner, session->id, 120, 40), true);
  EXPECT_EQ(message(start_project({}, std::nullopt, session->id)), "Native session ID must be a unique UUID.");

  // Four live sessions of any owners, then a fifth.
  ASSERT_TRUE(start_project().has_value());
  ASSERT_TRUE(start_project().has_value());
  ASSERT_TRUE(start_sign_in().has_value());
  EXPECT_EQ(message(start_sign_in()), "Stop a native terminal before opening another (4 sessions maximum).");
  EXPECT_TRUE(owner_has_live_session(*registry, project_owner));
  EXPECT_FALSE(owner_has_live_session(*registry, SessionOwner{SessionOwner::Kind::Project, "p2"}));
}

// A start waiting for the detection ends when its token is cancelled, and
// the lock stops every session and refuses the registry's operations.
TEST_F(NativeRegistryTest, CancellationLockAndCloseLeaveNoSession) {
  hold_detection = true;
  CancellationToken token;
  int closes = 0;
  NativeSessionStartRequest request{
      .token = token,
      .columns = std::nullopt,
      .rows = std::nullopt,
      .id = std::nullopt,
      .identity = ProjectSessionIdentity{
          .project_id = "p1", .folder = project, .executable = "", .mcp_config = std::nullopt, .on_close = [&] {
            ++closes;
          }}};
  std::thread canceller([token] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  auto cancelled = run(start_native_session(*registry, std::move(request)));
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, FileErrorKind::Cancelled);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(list_native_sessions(*registry, project_owner).value().empty());
  hold_detection = false;

  auto running = start_project([&] { ++closes; });
  ASSERT_TRUE(running.has_value());
  locked = true;
  auto refused = list_native_sessions(*registry, project_owner);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "The workspace is locked.");
  EXPECT_EQ(closes, 2) << "the lock stopped the session and ran its action";
  locked = false;
  auto listed = list_native_sessions(*registry, project_owner);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].status, SessionStatus::Stopped);

  EXPECT_TRUE(close_native_sessions(*registry));
  EXPECT_TRUE(close_native_sessions(*registry)) << "a second close is done at once";
  EXPECT_EQ(message(start_sign_in()), "Native sessions are closed.");
  auto after = list_native_sessions(*registry, project_owner);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "Native sessions are closed.");
}

// A lock probe that throws is a fault, heard by the operation that asked: it
// is not answered as the lock, and it stops no session.
TEST_F(NativeRegistryTest, AProbeThatThrowsIsNotTakenForTheLock) {
  int closes = 0;
  auto running = start_project([&] { ++closes; });
  ASSERT_TRUE(running.has_value());
  *probe_fails = true;
  EXPECT_THROW((void)list_native_sessions(*registry, project_owner), std::runtime_error);
  EXPECT_EQ(closes, 0) << "the failed probe stopped nothing";
  *probe_fails = false;
  auto listed = list_native_sessions(*registry, project_owner);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].status, SessionStatus::Running);
  EXPECT_TRUE(close_native_sessions(*registry));
  EXPECT_EQ(closes, 1);
}

// A probe that throws while the session's output is read breaks none of
// the session's locks: the output read meanwhile is dropped with the fault
// reported, and the session is listed, written to and closed after it.
TEST_F(NativeRegistryTest, AProbeThatThrowsWhileOutputIsReadLeavesTheSessionWorking) {
  program = write_program("ticks", "#!/bin/sh\nwhile :; do echo tick; sleep 0.01; done\n");
  int closes = 0;
  auto running = start_project([&] { ++closes; });
  ASSERT_TRUE(running.has_value()) << running.error().message;
  ASSERT_TRUE(log->wait_for([&](const auto& events) { return output_of(events, running->id).find("tick") != std::string::npos; }));
  *probe_fails = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  *probe_fails = false;
  const std::size_t before = output_of(log->events(), running->id).size();
  auto listed = list_native_sessions(*registry, project_owner);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].status, SessionStatus::Running);
  EXPECT_TRUE(log->wait_for([&](const auto& events) { return output_of(events, running->id).size() > before; }))
      << "the output goes on after the fault";
  EXPECT_TRUE(close_native_sessions(*registry));
  EXPECT_EQ(closes, 1);
}

// A program that ends before its start is announced gets its exit event
// and no state event; its early output comes first, at most the newest
// 64 KiB of it, cut where a character begins.
TEST_F(NativeRegistryTest, EarlyOutputAndAnEarlyExitAreAnnouncedInOrder) {
  program = write_program("quick", "#!/bin/sh\nprintf 'bye'\nexit 3\n");
  auto quick = start_project();
  ASSERT_TRUE(quick.has_value()) << quick.error().message;
  EXPECT_TRUE(log->wait_for([&](const auto& events) {
    const auto kinds = kinds_of(events, quick->id);
    return std::find(kinds.begin(), kinds.end(), "exit") != kinds.end();
  }));
  auto listed = list_native_sessions(*registry, project_owner).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].status, SessionStatus::Exited);
  EXPECT_EQ(listed[0].exit_code, 3u);
  EXPECT_EQ(output_of(log->events(), quick->id), "bye");
  for (const bj::value& event : log->events()) {
    if (event.at("kind") == "exit") {
      EXPECT_EQ(event.at("exitCode"), 3);
    }
  }
}

// Writes, resizes, stops, the lock's stop of everything and the close meet
// on one session from threads of their own; whatever order they take,
// nothing is left running and the session ends with one exit event.
TEST_F(NativeRegistryTest, OperationsRacingOnOneSessionLeaveItEndedOnce) {
  for (int round = 0; round < 3; ++round) {
    auto session = start_sign_in();
    ASSERT_TRUE(session.has_value()) << session.error().message;
    const std::string id = session->id;
    std::vector<std::thread> racers;
    racers.emplace_back([&] {
      for (int n = 0; n < 50; ++n) (void)write_native_session(*registry, sign_in_owner, id, "x\n");
    });
    racers.emplace_back([&] {
      for (int n = 0; n < 20; ++n) (void)resize_native_session(*registry, sign_in_owner, id, 80 + n, 24);
    });
    racers.emplace_back([&] { (void)stop_native_session(*registry, sign_in_owner, id); });
    racers.emplace_back([&] { stop_all_native_sessions(*registry); });
    racers.emplace_back([&] { (void)list_native_sessions(*registry, sign_in_owner); });
    for (std::thread& racer : racers) racer.join();
    EXPECT_FALSE(owner_has_live_session(*registry, sign_in_owner));
    EXPECT_TRUE(log->wait_for([&](const auto& events) {
      const auto kinds = kinds_of(events, id);
      return std::count(kinds.begin(), kinds.end(), "exit") == 1;
    }));
  }
  auto last = start_sign_in();
  ASSERT_TRUE(last.has_value());
  std::thread closer([&] { EXPECT_TRUE(close_native_sessions(*registry)); });
  (void)write_native_session(*registry, sign_in_owner, last->id, "x\n");
  closer.join();
  EXPECT_FALSE(owner_has_live_session(*registry, sign_in_owner));
  auto after = write_native_session(*registry, sign_in_owner, last->id, "x\n");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "Native sessions are closed.");
}

TEST(SessionRecords, MetadataAndEventsAreWrittenWithTheirMembersInOrder) {
  SessionMetadata metadata{.id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                           .project_id = "__claude_auth__",
                           .project_path = "/tmp/x",
                           .executable = "",
                           .version = std::nullopt,
                           .status = SessionStatus::Starting,
                           .started_at = "",
                           .ended_at = std::nullopt,
                           .exit_code = std::nullopt};
  EXPECT_EQ(bj::serialize(serialize_session_metadata(metadata)),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","projectId":"__claude_auth__","projectPath":"/tmp/x",)"
            R"("executable":"","version":null,"status":"starting","startedAt":"","endedAt":null,"exitCode":null})");
  EXPECT_EQ(bj::serialize(serialize_native_session_event(new_data_event(metadata, "hi"))),
            R"({"type":"claude-native","kind":"data","id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("projectId":"__claude_auth__","data":"hi"})");
  metadata.exit_code = 3221225786U;
  const bj::object exit = serialize_native_session_event(new_exit_event(metadata));
  EXPECT_EQ(exit.at("exitCode"), -1073741510);
  EXPECT_EQ(exit.at("session").at("exitCode"), -1073741510);
  EXPECT_FALSE(serialize_native_session_event(new_state_event(metadata)).contains("exitCode"));
}

TEST(SessionRecords, EachStatusIsWrittenAsTheDesktopReadsItAndOnlyThreeAreLive) {
  const struct {
    SessionStatus status;
    const char* text;
    bool live;
  } statuses[] = {
      {SessionStatus::Starting, "starting", true}, {SessionStatus::Running, "running", true},
      {SessionStatus::Stopping, "stopping", true}, {SessionStatus::Stopped, "stopped", false},
      {SessionStatus::Exited, "exited", false},
  };
  for (const auto& each : statuses) {
    SCOPED_TRACE(each.text);
    SessionMetadata metadata;
    metadata.status = each.status;
    EXPECT_EQ(serialize_session_metadata(metadata).at("status"), each.text);
    EXPECT_EQ(is_live_status(each.status), each.live);
  }
}

TEST(SessionEventRelay, DropsWhatItTakesWhileLockedAndDeliversTheRestInOrder) {
  auto [sender, receiver] = make_session_event_channel(3);
  SessionMetadata metadata;
  metadata.id = "a";
  std::atomic<bool> locked = true;
  EXPECT_TRUE(sender.offer(new_data_event(metadata, "while locked")));
  EXPECT_TRUE(sender.offer(new_data_event(metadata, "1")));
  EXPECT_TRUE(sender.offer(new_data_event(metadata, "2")));
  EXPECT_FALSE(sender.offer(new_data_event(metadata, "dropped"))) << "a full queue drops at once";
  std::vector<std::string> delivered;
  bool first = true;
  { auto moved = std::move(sender); }
  // The relay returns once the last sender went and the queue is empty.
  relay_terminal_session_events(
      std::move(receiver),
      [&] {
        const bool answer = locked.load();
        if (first) locked = false;
        first = false;
        return answer;
      },
      [&](bj::value event) { delivered.emplace_back(event.at("data").as_string()); });
  EXPECT_EQ(delivered, (std::vector<std::string>{"1", "2"}));
}

// A lock probe that throws is not taken for the lock: the relay ends with
// its exception instead of dropping what it takes.
TEST(SessionEventRelay, AProbeThatThrowsEndsTheRelayWithItsFault) {
  auto [sender, receiver] = make_session_event_channel();
  SessionMetadata metadata;
  metadata.id = "a";
  EXPECT_TRUE(sender.offer(new_data_event(metadata, "1")));
  { auto moved = std::move(sender); }
  std::vector<std::string> delivered;
  EXPECT_THROW(relay_terminal_session_events(
                   std::move(receiver), []() -> bool { throw std::runtime_error("the lock probe broke"); },
                   [&](bj::value event) { delivered.emplace_back(event.at("data").as_string()); }),
               std::runtime_error);
  EXPECT_TRUE(delivered.empty());
}

// A flood of output fills the queue; a session's end still gets through,
// in the place of the oldest output, and a queue of ends alone stays bounded.
TEST(SessionEventRelay, AFullQueueKeepsStatesAndExitsOverOutput) {
  auto [sender, receiver] = make_session_event_channel(3);
  SessionMetadata metadata;
  metadata.id = "a";
  for (const char* text : {"1", "2", "3"}) EXPECT_TRUE(sender.offer(new_data_event(metadata, text)));
  EXPECT_FALSE(sender.offer(new_data_event(metadata, "4")));
  EXPECT_TRUE(sender.offer(new_state_event(metadata)));
  EXPECT_TRUE(sender.offer(new_exit_event(metadata)));
  EXPECT_TRUE(sender.offer(new_exit_event(metadata)));
  EXPECT_FALSE(sender.offer(new_exit_event(metadata))) << "no output is left to give way";
  std::vector<std::string> delivered;
  { auto moved = std::move(sender); }
  relay_terminal_session_events(std::move(receiver), {}, [&](bj::value event) {
    delivered.emplace_back(event.at("kind").as_string());
  });
  EXPECT_EQ(delivered, (std::vector<std::string>{"state", "exit", "exit"}));
}

TEST(CanonicalSessionId, AcceptsOnlyTheHyphenatedFormInAnyCase) {
  EXPECT_EQ(canonical_session_id("0F8FAD5B-D9CB-469F-A165-70867728950E").value(),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
  for (const char* form : {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
                           "0f8fad5bd9cb469fa16570867728950e"}) {
    EXPECT_EQ(canonical_session_id(form).error().message, "Native session ID must be a canonical UUID.") << form;
  }
  for (const char* form : {"abc", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
    EXPECT_EQ(canonical_session_id(form).error().message, "Native session ID must be a UUID.") << form;
  }
  EXPECT_EQ(canonical_session_id(std::nullopt).value().size(), 36u);
}

}  // namespace
}  // namespace brackmoor::files
