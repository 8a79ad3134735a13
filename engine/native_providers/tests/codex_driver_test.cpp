// The Codex road's driver over the strict fake app server, reached as the
// runner reaches it: through the round's adapter, whose steering handle
// feeds the running turn's "turn/steer".
#include "engine/native_providers/codex_driver.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/testing/source_file.h"
#include "engine/native_providers/tests/support/recording_turn_sink.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace brackmoor::engine::native_providers_unit {
namespace {

namespace fs = std::filesystem;
using common::async::Task;

// Runs the driver against a scripted program in a scratch folder. A test writes the script first,
// runs a turn, then reads from the program's log what the driver sent to it.
class CodexProgramDriverTest : public common::async::testing::AsyncTest {
 protected:
  CodexProgramDriverTest() {
    // Writing to a program that has already exited raises SIGPIPE, which by default would kill the
    // whole test process. Ignored, it becomes an ordinary write error.
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(root / "bin");
    fs::create_directories(project);
    // The target is made absolute because a relative one would be resolved from the link's own
    // folder, root/bin, and not from the working directory.
    fs::create_symlink(fs::absolute(common::testing::source_file("tests/fakes/fake_codex.py")), program);
    ::setenv("BRACKMOOR_FAKE_CODEX_CONTROL", (root / "control.json").c_str(), 1);
  }
  ~CodexProgramDriverTest() override {
    ::unsetenv("BRACKMOOR_FAKE_CODEX_CONTROL");
    fs::remove_all(root);
  }

  // Writes the control file anew and drops the old log, so steer_lines sees just the lines of the
  // current case. The methods text is pasted in as it is and must be valid JSON; the log's path
  // goes through the JSON writer, which quotes and escapes it.
  void script(const std::string& methods) {
    fs::remove(root / "log.jsonl");
    std::ofstream(root / "control.json")
        << R"({"log":)" << common::json::to_string(boost::json::value((root / "log.jsonl").string()))
        << R"(,"methods":)" << methods << "}";
  }

  // Returns the raw text of the steer requests the program read on its stdin, so a test can
  // compare the exact line. Log lines that do not parse or that record another event are passed
  // over, and a log that does not exist gives an empty list.
  std::vector<std::string> steer_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(root / "log.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto record = common::json::parse(line);
      if (!record || record->as_object().at("event").as_string() != "stdin") continue;
      std::string text(record->as_object().at("line").as_string());
      if (text.find(R"("method":"turn/steer")") != std::string::npos) lines.push_back(std::move(text));
    }
    return lines;
  }

  // The receiver is moved into the turn, so the driver holds the sole reading end of the steering
  // queue and each turn needs a queue of its own.
  CodexTurnInput input(SteeringReceiver steering) {
    CodexTurnInput turn{.executable = program.string(),
                        .codex_home = (root / "home").string(),
                        .context = {},
                        .model_id = "gpt-test",
                        .efforts = {},
                        .effort = std::nullopt,
                        .instructions = "Be brief.",
                        .messages = {},
                        .tools = {},
                        .cancel = {},
                        .steering = std::move(steering)};
    turn.context.project_folder = project;
    turn.context.purpose = "chat";
    turn.context.access = providers::NativeAccess::Workspace;
    return turn;
  }

  // The process id and the test's name keep runs side by side out of each other's folders. The
  // project and program paths are built from root, so it has to be declared before them.
  fs::path root = fs::temp_directory_path() / ("codex-driver-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path project = root / "project";
  fs::path program = root / "bin" / "codex";
  std::shared_ptr<testing::RecordingTurnSink> sink = std::make_shared<testing::RecordingTurnSink>();
  std::shared_ptr<testing::TestNativeEnvironment> environment = std::make_shared<testing::TestNativeEnvironment>();
};

// Follows a text from the turn's handle through the queue to the program and its answer back. A
// refusal comes back as the error of that one steer, with the method's name in front: "turn/steer:
// no active turn".
TEST_F(CodexProgramDriverTest, TheTurnsSteeringHandleDeliversThroughTurnSteer) {
  struct Case {
    const char* name;
    const char* steer_answer;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"accepted", R"({"result":{}})", std::nullopt},
      {"refused", R"({"error":{"code":-32600,"message":"no active turn"}})", "turn/steer: no active turn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<testing::RecordingTurnSink>();
    // The turn's first step waits for the steer request, and the delta and the completion come
    // after it. Otherwise the turn could end before the test had a handle to steer with.
    script(std::string(R"({"turn/start":{"steps":[{"waitRequest":"turn/steer"},)") +
           R"({"notify":{"method":"item/agentMessage/delta","params":{"delta":"Done"}}},)" +
           R"({"notify":{"method":"turn/completed","params":{"turn":{"status":"completed"}}}}]},"turn/steer":{"answer":)" +
           c.steer_answer + "}}");
    // The two ends are split here: the adapter gets the sender, behind the handle it gives the
    // turn, and the driver gets the receiver through its input.
    auto queue = common::async::make_bounded_queue<SteeringMessage>(kSteeringQueueRoom);
    auto adapter = std::make_shared<NativeHostAdapter>(sink, core::new_cancel_scope(), environment,
                                                       std::move(queue.first));
    // Started without waiting for its end, because the turn cannot finish until the code below has
    // steered it.
    auto round = run(common::async::testing::start_here(codex_program_driver()->run(input(std::move(queue.second)), adapter)));
    run([&]() -> Task<void> {
      // The handle is registered while the round runs, at a moment the test does not control, so
      // it is waited for.
      CO_ASSERT_TRUE(co_await common::async::testing::eventually([&] { return !sink->steer_handles().empty(); }));
      auto handle = std::dynamic_pointer_cast<NativeSteeringChannel>(sink->steer_handles().front());
      CO_ASSERT_TRUE(handle != nullptr);
      const common::Status steered = co_await handle->steer("go left");
      if (c.refusal) {
        CO_ASSERT_TRUE(!steered);
        EXPECT_EQ(steered.error().display(), *c.refusal);
      } else {
        EXPECT_TRUE(steered.has_value());
      }
    }());
    const providers::NativeDriverOutcome outcome = run(common::async::testing::finish(round));
    // Holds for both cases: a refused steer does not fail the turn.
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->answer, "Done");
    // The whole line is compared, so the request's id, the thread and turn it names and the order
    // of its keys count too. A list of one also shows that the text was sent once.
    EXPECT_EQ(steer_lines(), (std::vector<std::string>{
                                 R"({"id":5,"method":"turn/steer","params":{"threadId":"th1","expectedTurnId":"t1",)"
                                 R"("input":[{"type":"text","text":"go left"}]}})"}));
    // The handle is withdrawn once the turn no longer takes steering.
    const auto handles = sink->steer_handles();
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(handles.back(), nullptr);
    // The fixture sets this path but does not create the folder, so it was made during the round.
    EXPECT_TRUE(fs::is_directory(root / "home"));
  }
}

}  // namespace
}  // namespace brackmoor::engine::native_providers_unit
