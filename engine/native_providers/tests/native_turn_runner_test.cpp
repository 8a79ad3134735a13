// The roads of a provider program's round through the runner, with driver
// doubles in place of the programs and a real bridge, snapshot and scan of
// a scratch project.
#include "engine/native_providers/native_turn_runner.h"

#include "common/async/blocking_pool.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "engine/native_providers/tests/support/recording_turn_sink.h"
#include "providers/devin/devin_round.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brackmoor::engine::native_providers_unit {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::CoreError;
using common::async::Task;
using common::testing::parse;

// Reads the bytes unchanged. A file that cannot be opened gives an empty text, so callers have to
// check by other means that it was there.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// What a double saw while the round ran.
struct Seen {
  // The bridge's path and text are copied while the round runs, because the file is removed before
  // the test gets to look.
  std::optional<fs::path> bridge_file;
  std::string bridge_text;
  std::size_t bridge_files = 0;
  providers::NativeRunContext context;
  std::vector<providers::NativeMessage> messages;
  std::optional<std::string> command;
  std::optional<std::string> effort;
  std::size_t runs = 0;
};

/// A Devin double: looks at the bridge, changes the project as a program
/// would, and answers as the test says.
class DevinDouble final : public DevinDriver {
 public:
  explicit DevinDouble(fs::path bridges) : bridges_(std::move(bridges)) {}
  // First notes the bridge, then edits the project, then answers. The edit has to happen in here:
  // this is the time between the runner's snapshot of the folder and its scan, so an edit made
  // before or after the round would not be seen as the program's.
  Task<providers::NativeDriverOutcome> run(providers::DevinRoundInput input,
                                           std::shared_ptr<providers::NativeHost> host) override {
    ++seen.runs;
    seen.bridge_file = input.mcp_config_path;
    if (input.mcp_config_path) seen.bridge_text = read_text(*input.mcp_config_path);
    // A round without tools makes no such folder, and a directory_iterator on a missing folder
    // throws.
    if (fs::exists(bridges_)) {
      for (const auto& entry : fs::directory_iterator(bridges_)) {
        (void)entry;
        ++seen.bridge_files;
      }
    }
    seen.context = input.context;
    seen.messages = input.messages;
    seen.command = input.command;
    seen.effort = input.effort;
    if (edit) edit(input.context.project_folder);
    // Puts an event of the program's own before those the runner adds after the driver has
    // returned, so a test can check their order.
    providers::emit_native_event(*host, providers::native_event::Delta{"Hi", std::nullopt});
    co_return answer;
  }
  Seen seen;
  std::function<void(const fs::path&)> edit;
  // Carries a usage record, which the runner reports as a usage-record event. Tests overwrite the
  // whole value to make the round fail.
  providers::NativeDriverOutcome answer = testing::answered("Hi", testing::usage_entry("d1", "devin-acp"));

 private:
  fs::path bridges_;
};

// Keeps the inputs of every run in order, so a test that loops over cases looks at the last one.
class ClaudeDouble final : public ClaudeDriver {
 public:
  Task<providers::NativeDriverOutcome> run(ClaudeTurnInput input, std::shared_ptr<providers::NativeHost>) override {
    inputs.push_back(std::move(input));
    co_return testing::answered("From Claude");
  }
  std::vector<ClaudeTurnInput> inputs;
};

// Takes notes of what the runner prepared and announces that it accepts steering.
class CodexDouble final : public CodexDriver {
 public:
  Task<providers::NativeDriverOutcome> run(CodexTurnInput input, std::shared_ptr<providers::NativeHost> host) override {
    codex_home = input.codex_home;
    tools = input.tools.size();
    // No SteerReady{false} follows, so a withdrawal seen by a test was made by the runner's side
    // when the round ended.
    host->emit_event(providers::native_event::SteerReady{true});
    co_return testing::answered("From Codex");
  }
  std::optional<std::string> codex_home;
  std::size_t tools = 0;
};

// Builds a runner whose drivers are doubles while the files are real: the bridge folder lies under
// data and the scanned files under project, both in a scratch root of this test.
class NativeTurnRunnerTest : public common::async::testing::AsyncTest {
 protected:
  NativeTurnRunnerTest() {
    fs::create_directories(project);
    std::ofstream(project / "README.md") << "# Readme\n";
    runner.data_dir = data;
    runner.environment = environment;
    // A plain pointer to the fixture's pool. The runner is declared last and so destroyed first,
    // which keeps the pointer valid for as long as the runner exists.
    runner.blocking_pool = &pool;
    runner.drivers = NativeDrivers{claude, codex, devin};
    // Captures the fixture, not a copy of details, so a test may set details after construction
    // and the next round reads the new value.
    runner.model_details = [this](const core::Provider&, const core::ModelInfo&) { return details; };
    runner.claude_retry_delays = {};
  }
  ~NativeTurnRunnerTest() override { fs::remove_all(root); }

  // A request that passes the start checks as it stands; tests change one thing at a time. The
  // protocol picks the road, and with_tools decides whether there is anything to bridge, snapshot
  // and scan for.
  core::ModelTurnRequest request(std::string protocol, bool with_tools = true) {
    core::ModelTurnRequest r;
    r.model.id = "swe-1.5";
    r.purpose = "chat";
    r.chat_id = "c1";
    r.project_id = "p1";
    r.project_path = project.string();
    r.access = "workspace";
    r.provider.id = "prov";
    r.provider.name = "Program";
    r.provider.protocol = std::move(protocol);
    r.system_text = "Be brief.";
    r.messages.push_back(parse(R"({"role":"user","content":"read README.md"})"));
    if (with_tools) {
      r.tools.push_back(parse(R"({"name":"read_file","description":"Reads.","parameters":{"type":"object"}})"));
    }
    return r;
  }
  // The request is moved into the round, so a test that runs several rounds builds a new one for
  // each. The scope is the fixture's current one and stays cancelled once cancelled.
  core::Result<core::ModelTurnOutcome> round(core::ModelTurnRequest r) {
    return run(run_native_turn(runner, std::move(r), sink, cancel));
  }
  // Files left over once the round is done. A folder that was not created counts as none.
  std::size_t bridge_files() const {
    std::size_t count = 0;
    if (fs::exists(data / "native-bridges")) {
      for (const auto& entry : fs::directory_iterator(data / "native-bridges")) {
        (void)entry;
        ++count;
      }
    }
    return count;
  }

  // Unique to the process and the test, so runs side by side do not scan or delete each other's
  // files. The members below derive from it and depend on this order.
  fs::path root = fs::temp_directory_path() / ("runner-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path data = root / "data";
  fs::path project = root / "project";
  common::async::BlockingPool pool{2};
  std::shared_ptr<testing::TestNativeEnvironment> environment = std::make_shared<testing::TestNativeEnvironment>();
  std::shared_ptr<testing::RecordingTurnSink> sink = std::make_shared<testing::RecordingTurnSink>();
  core::CancelHandle cancel = core::new_cancel_scope();
  std::shared_ptr<DevinDouble> devin = std::make_shared<DevinDouble>(data / "native-bridges");
  std::shared_ptr<ClaudeDouble> claude = std::make_shared<ClaudeDouble>();
  std::shared_ptr<CodexDouble> codex = std::make_shared<CodexDouble>();
  bj::object details;
  NativeRunner runner;
};

// A case also carries the faults of checks that come later, so the error returned shows which
// check ran first. The first one is cancelled, locked and has a bad access text, and the
// cancellation wins.
TEST_F(NativeTurnRunnerTest, TheStartChecksComeInTheirOrder) {
  struct Case {
    const char* name;
    bool cancelled;
    bool unlocked;
    const char* access;
    const char* tool;
    CoreError expected;
  };
  const std::vector<Case> cases = {
      {"cancelled before locked", true, false, "Read", R"({"name":"a"})", CoreError::cancelled("Stopped by you.")},
      {"locked before access", false, false, "Read", R"({"name":"a"})", CoreError::locked()},
      {"access text exact", false, true, "Read", R"({"name":"a"})", CoreError::invalid("Invalid native access policy.")},
      {"a tool without a name", false, true, "read", R"({"description":"x"})",
       CoreError::storage("missing field `name`")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cancel = core::new_cancel_scope();
    if (c.cancelled) core::cancel_with_reason(cancel, "Stopped by you.");
    environment->unlocked = c.unlocked;
    auto r = request("devin-acp");
    r.access = c.access;
    // The first tool is sound and the second is the case's own, so the nameless one is found only
    // if the check goes on past the first.
    r.tools = bj::array{parse(R"({"name":"ok"})"), parse(c.tool)};
    auto result = round(std::move(r));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.expected.kind());
    EXPECT_EQ(result.error().display(), c.expected.display());
  }
  // Counted over all the cases: each was refused before a driver was started.
  EXPECT_EQ(devin->seen.runs, 0u);
}

// The full road with tools: a bridge file for the program, a change to README.md that the scan
// must find, and the request's command and effort passed through to the driver.
TEST_F(NativeTurnRunnerTest, ADevinRoundWithToolsHasItsBridgeSnapshotAndScan) {
  devin->edit = [](const fs::path& folder) { std::ofstream(folder / "README.md") << "# Changed\n"; };
  auto r = request("devin-acp");
  r.provider.command = "/opt/devin/devin";
  r.effort = "high";
  auto result = round(std::move(r));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "Hi");

  // The bridge's file was there, alone, while the program ran; it is gone now.
  ASSERT_TRUE(devin->seen.bridge_file);
  // The path alone would not show that the file existed; the count of one and the text read during
  // the run do.
  EXPECT_EQ(devin->seen.bridge_file->parent_path(), data / "native-bridges");
  EXPECT_EQ(devin->seen.bridge_files, 1u);
  EXPECT_TRUE(devin->seen.bridge_text.starts_with(R"({"mcpServers":{"brackmoor-project-work":{"type":"http",)"));
  EXPECT_EQ(bridge_files(), 0u);
  EXPECT_EQ(devin->seen.command, "/opt/devin/devin");
  EXPECT_EQ(devin->seen.effort, "high");
  EXPECT_TRUE(devin->seen.context.tools_offered);
  // The request's text "workspace" has become the enum value by the time the driver sees it.
  EXPECT_EQ(devin->seen.context.access, providers::NativeAccess::Workspace);
  ASSERT_EQ(devin->seen.messages.size(), 1u);
  EXPECT_EQ(devin->seen.messages[0].content, "read README.md");

  // The delta, then the scan's change, then the usage record.
  std::vector<std::string> types;
  for (const auto& event : sink->events()) types.emplace_back(event.at("type").as_string());
  // The delta was sent during the run. The scan can start once the driver has returned, and the
  // usage is reported last, when the outcome is turned into the round's result.
  EXPECT_EQ(types, (std::vector<std::string>{"delta", "file-change", "usage-record"}));
  const auto change = sink->of_type("file-change").at(0);
  EXPECT_EQ(change.at("nativeScan"), true);
  EXPECT_EQ(change.at("change").at("path"), "README.md");
}

// The bridge's removal, the scan and the usage report must not depend on success: a program that
// stopped early may already have changed files and used tokens.
TEST_F(NativeTurnRunnerTest, AFailedRoundStillEndsItsBridgeAndScans) {
  // Creates a file this time, where the test above changed one that existed; the scan reports both
  // as file-change.
  devin->edit = [](const fs::path& folder) { std::ofstream(folder / "new.txt") << "new\n"; };
  providers::ProviderError failure = providers::new_provider_error(
      providers::kProviderErrorEnded, "Devin stopped before returning a result. Your chat is saved.");
  // For a failure the usage travels inside the error, as there is no answer to carry it, and it is
  // still reported below.
  failure.usage = testing::usage_entry("d1", "devin-acp");
  failure.usage->outcome = providers::UsageOutcome::Failed;
  devin->answer = std::unexpected(failure);
  auto result = round(request("devin-acp"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::service("Devin stopped before returning a result. Your chat is saved."));
  EXPECT_EQ(bridge_files(), 0u);
  ASSERT_EQ(sink->of_type("file-change").size(), 1u);
  EXPECT_EQ(sink->of_type("usage-record").size(), 1u);
}

// Without tools the runner leaves out all three steps, not just the bridge.
TEST_F(NativeTurnRunnerTest, ARoundWithoutToolsHasNoBridgeSnapshotOrScan) {
  // The same edit that gave a file-change event with tools. Its absence below therefore means that
  // no scan was made, not that nothing changed.
  devin->edit = [](const fs::path& folder) { std::ofstream(folder / "README.md") << "# Changed\n"; };
  auto result = round(request("devin-acp", false));
  ASSERT_TRUE(result);
  EXPECT_FALSE(devin->seen.bridge_file);
  EXPECT_FALSE(devin->seen.context.tools_offered);
  // The folder itself is missing, which is stronger than being empty: no bridge was started and
  // then removed.
  EXPECT_FALSE(fs::exists(data / "native-bridges"));
  EXPECT_TRUE(sink->of_type("file-change").empty());
}

// Codex receives the tools in its input, so it needs no bridge file although the request offers
// some.
TEST_F(NativeTurnRunnerTest, ACodexRoundGetsTheToolsButNoBridgeAndItsSteeringIsCleared) {
  auto r = request("codex");
  // A codexHome that is no text is treated as not set: the round goes on and the driver gets no
  // home.
  r.provider.extra.emplace("codexHome", 42);
  auto result = round(std::move(r));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "From Codex");
  EXPECT_EQ(codex->tools, 1u);
  EXPECT_FALSE(codex->codex_home);
  EXPECT_FALSE(fs::exists(data / "native-bridges"));
  auto handles = sink->steer_handles();
  // The first handle comes from the double's SteerReady{true}. The second, null, withdraws it at
  // the end of the round, so the turn is not left with a handle to a driver that has finished.
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_NE(handles[0], nullptr);
  EXPECT_EQ(handles[1], nullptr);

  // The same member as a text reaches the driver unchanged.
  auto homed = request("codex");
  homed.provider.extra.emplace("codexHome", "/home/u/.codex-private");
  ASSERT_TRUE(round(std::move(homed)));
  EXPECT_EQ(codex->codex_home, "/home/u/.codex-private");
}

// A context window is taken from the model's details when it is a whole number above zero and in
// range; otherwise it is left unset and the round still runs.
TEST_F(NativeTurnRunnerTest, TheClaudeRoadTakesTheCatalogueWindowsWhenWhole) {
  struct Case {
    const char* window;
    std::optional<std::uint64_t> expected;
  };
  // The large number is 2 to the power of 53, one more than the largest integer up to which a
  // double holds every whole number exactly, and it is refused. 200000.0 is whole despite its
  // decimal point and gives 200000, while the same digits in quotes are a text and give nothing.
  for (const Case& c : {Case{"0", std::nullopt}, Case{"-5", std::nullopt}, Case{"1.5", std::nullopt},
                        Case{"9007199254740992", std::nullopt}, Case{"\"200000\"", std::nullopt},
                        Case{"200000", 200000}, Case{"200000.0", 200000}}) {
    SCOPED_TRACE(c.window);
    // The window is pasted in as JSON text, so its type in the details is exactly the one written
    // in the case. The runner reads them through model_details during the round.
    details = parse(std::string(R"({"contextWindow":)") + c.window + "}").as_object();
    auto r = request("claude-native", false);
    r.model.extra.emplace("resolvedModel", "claude-opus");
    // A number where a text is expected is ignored, as codexHome is on the Codex road, while
    // resolvedModel beside it is still taken.
    r.model.extra.emplace("wireId", 7);
    ASSERT_TRUE(round(std::move(r)));
    // The double is shared by the cases and its list grows, so the last input is this case's. The
    // reference is good until the next round appends to the list.
    const ClaudeTurnInput& input = claude->inputs.back();
    EXPECT_EQ(input.model.context_window, c.expected);
    // The details name contextWindow alone, and its value does not spill over into this second
    // window.
    EXPECT_FALSE(input.model.model_context_window);
    EXPECT_EQ(input.model.resolved_model, "claude-opus");
    EXPECT_FALSE(input.model.wire_id);
    // The request was made without tools, so there is no bridge whose config could be passed on.
    EXPECT_FALSE(input.mcp_config_path);
  }
}

}  // namespace
}  // namespace brackmoor::engine::native_providers_unit
