// Against the real Codex program from the test peers: offline and signed out
// it still answers the handshake, the profile list and the thread and turn
// start, which is all this needs.
#include "common/testing/source_file.h"
#include "providers/codex/codex_session.h"
#include "providers/codex/codex_thread.h"
#include "providers/codex/tests/support/codex_test_support.h"

#include <filesystem>

#include <sys/prctl.h>

namespace brackmoor::providers {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

class CodexRealProgramTest : public testing::CodexPeerTest {
 protected:
  // The launcher's own child comes back to this process when the launcher
  // is reaped, as it comes back to the engine, so the stop reaps it too.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  CodexServerOptions real_options() const {
    const fs::path program = fs::absolute(common::testing::source_file("tests/peers/node_modules/.bin/codex"));
    // The peers are installed by scripts/setup; without them this fails.
    if (!fs::exists(program)) ADD_FAILURE() << "the test peers are not installed: " << program;
    CodexServerOptions options = default_codex_server_options();
    options.executable = program.string();
    options.codex_home = scratch_.path() / "data" / "codex";
    return options;
  }
};

TEST_F(CodexRealProgramTest, OpensListsProfilesAndStartsAThreadAndATurn) {
  const fs::path project = scratch_.path() / "project";
  fs::create_directories(project);
  auto opened = run(open_codex_app_server(real_options(), common::async::CancellationToken()));
  ASSERT_TRUE(opened) << opened.error().message;
  auto session = *opened;
  EXPECT_TRUE(fs::is_directory(scratch_.path() / "data" / "codex"));

  // Its refusal of a method it does not know counts as unsupported.
  auto unknown = run(send_codex_request(session, "foo/bar", bj::object()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, -32600);
  EXPECT_TRUE(is_unsupported_method_error(unknown.error())) << unknown.error().message;

  auto profiles = run(probe_codex_permission_profiles(session, project.string()));
  ASSERT_TRUE(profiles) << profiles.error().message;
  EXPECT_TRUE(*profiles);

  CodexThreadRequest request;
  request.project_folder = project.string();
  request.model = "gpt-6.1-sol";
  request.instructions = "You are terse.";
  request.messages = {{"user", "say hi", {}}};
  request.access = NativeAccess::Workspace;
  request.tools_offered = true;
  bj::object schema;
  schema["type"] = "object";
  bj::object path;
  path["type"] = "string";
  bj::object properties;
  properties["path"] = std::move(path);
  schema["properties"] = std::move(properties);
  request.tools = {{"read_file", "Reads a project file.", schema}};
  CodexThreadSlots slots;
  auto started = run(start_codex_thread_turn(session, request, slots));
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(slots.thread_id);
  EXPECT_FALSE(slots.thread_id->empty());
  EXPECT_TRUE(slots.turn_id);

  const auto pid = session->pid();
  ASSERT_TRUE(pid);
  ASSERT_FALSE(testing::live_group_members(*pid).empty());
  run(close_codex_app_server(session));
  EXPECT_EQ(testing::live_group_members(*pid), std::vector<std::int64_t>{}) << "the program's whole group ends";
}

}  // namespace
}  // namespace brackmoor::providers
