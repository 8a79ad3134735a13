/*
 * Backs the bridge tests with a scripted tool gate, wrappers for outside programs and a fixture
 * that owns a scratch folder. The fixture hands its gate to the bridge it opens, so a call made
 * through the bridge runs a scripted tool and leaves traces in the gate's counters, which the test
 * then reads. Token and port are taken back out of the open bridge, so that programs run through
 * the shell can reach it.
 */
#include "providers/mcp_bridge/tests/support/bridge_test_support.h"

#include "common/async/race.h"
#include "common/json/json.h"
#include "common/testing/source_file.h"

#include <boost/json/object.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace brackmoor::providers::testing {

namespace bj = boost::json;

namespace {

/// A waiting call, counted in `count` while it waits and in `abandoned`
/// when it goes before its wait ended.
struct Waiting {
  Waiting(std::atomic<int>& count, std::atomic<int>& abandoned) : count(count), abandoned(abandoned) { ++count; }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() {
    --count;
    if (!ended) ++abandoned;
  }
  std::atomic<int>& count;
  std::atomic<int>& abandoned;
  // Set only after the wait has returned. When a suspended call's coroutine is destroyed instead,
  // the destructor still finds false here and counts the call as abandoned.
  bool ended = false;
};

}  // namespace

boost::json::value TestGate::last_arguments() const {
  std::lock_guard lock(mutex_);
  return last_arguments_;
}

bool TestGate::tool_allowed() const {
  ++allowed_asks;
  return allowed.load();
}

common::async::Task<NativeToolResult> TestGate::call_tool(std::string name, bj::value arguments,
                                                          common::async::CancellationToken token) {
  ++calls;
  {
    std::lock_guard lock(mutex_);
    // Copied before any tool runs, because "echo" moves the arguments away further down.
    last_arguments_ = arguments;
  }
  const bj::object* object = arguments.if_object();
  if (name == "echo") {
    bj::object answer;
    answer["tool"] = name;
    answer["arguments"] = std::move(arguments);
    co_return bj::value(std::move(answer));
  }
  if (name == "value") {
    const bj::value* value = object ? object->if_contains("value") : nullptr;
    // A missing "value", or arguments that are no object, answer JSON null.
    co_return value ? *value : bj::value();
  }
  if (name == "fail") {
    const bj::value* text = object ? object->if_contains("text") : nullptr;
    co_return std::unexpected(text && text->is_string() ? std::string(text->get_string()) : std::string());
  }
  if (name == "hold") {
    Waiting holding(held, abandoned_holds);
    // Either signal ends the wait, so the token is asked afterwards to tell a cancelled call from
    // a released one.
    co_await common::async::first_ready(token.wait_quietly(), release_.wait_quietly());
    holding.ended = true;
    if (token.is_cancelled()) ++saw_cancel;
    bj::object answer;
    answer["held"] = "done";
    co_return bj::value(std::move(answer));
  }
  if (name == "stall") {
    // Stalled calls count in `held` too, but have an abandoned counter of their own.
    Waiting stalling(held, abandoned);
    co_await release_.wait();
    stalling.ended = true;
    bj::object answer;
    answer["stalled"] = "done";
    co_return bj::value(std::move(answer));
  }
  if (name == "lock") {
    // This call still gets its answer; the change shows when tool_allowed is next asked.
    allowed = false;
    bj::object answer;
    answer["ok"] = true;
    co_return bj::value(std::move(answer));
  }
  co_return std::unexpected(std::string("unknown test tool"));
}

std::vector<ToolDefinition> test_tools() {
  std::vector<ToolDefinition> tools;
  for (const char* name : {"echo", "value", "fail", "hold", "stall", "lock"}) {
    ToolDefinition tool;
    tool.name = name;
    tool.description = std::string("The ") + name + " tool.";
    // The property name carries the tool's name, so "echo" gets "x-echo" and no two schemas are
    // equal.
    tool.parameters = common::json::parse(std::string(R"({"type":"object","properties":{"x-)") + name +
                                          R"(":{"type":"string"}}})")
                          .value();
    tools.push_back(std::move(tool));
  }
  return tools;
}

ProgramRun run_program(const std::string& command) {
  ProgramRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[8192];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  // Reached only after output has been read to its end, so a program with much to say cannot block
  // on a full pipe while it is waited for.
  const int status = ::pclose(pipe);
  // An end by signal has no exit status and gives -1, as does a pipe that could not be opened.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

std::string curl_post(const std::string& url, const std::string& token, const std::string& body) {
  const ProgramRun run = run_program("curl -s -w ' %{http_code}' -H " + shell_quote("Authorization: Bearer " + token) +
                                     " -H 'Content-Type: application/json' --data-binary " + shell_quote(body) + " " +
                                     shell_quote(url));
  // Without its fail option curl exits 0 on statuses such as 403 too, so those take the path
  // below.
  if (run.exit_code != 0) return "curl " + std::to_string(run.exit_code);
  // The status is written after the body, so the last space parts them even when the body has
  // spaces: `{"a": 1} 403` becomes `403 {"a": 1}`.
  const std::size_t space = run.output.rfind(' ');
  return run.output.substr(space + 1) + " " + run.output.substr(0, space);
}

std::filesystem::path source_path(const std::string& relative) { return common::testing::source_file(relative); }

BridgeTest::BridgeTest() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bridge-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
  // afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
  scratch = pattern;
  bridges_folder = scratch / "native-bridges";
}

BridgeTest::~BridgeTest() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(scratch, ignored);
}

std::unique_ptr<ProjectMcpBridge> BridgeTest::open_bridge() {
  auto bridge = run(serve_project_mcp_bridge(runtime.executor(), bridges_folder, test_tools(),
                                             "Review the project, please.", gate));
  if (!bridge) {
    // ASSERT macros need a void function, so the failure is recorded here and callers check for
    // null.
    ADD_FAILURE() << "bridge did not open: " << bridge.error().message();
    return nullptr;
  }
  return std::move(*bridge);
}

std::string BridgeTest::token_of(const ProjectMcpBridge& bridge) {
  std::ifstream file(bridge.config_path());
  std::stringstream text;
  text << file.rdbuf();
  auto config = common::json::parse(text.str());
  // An unreadable or malformed file gives an empty token; valid JSON that lacks one of the keys
  // below throws instead.
  if (!config) return {};
  const std::string authorization(
      config->at("mcpServers").at("brackmoor-project-work").at("headers").at("Authorization").as_string());
  return authorization.substr(std::string_view("Bearer ").size());
}

std::string BridgeTest::port_of(const ProjectMcpBridge& bridge) {
  const std::string& url = bridge.url();
  const std::size_t colon = url.rfind(':');
  // For a url ending in ":8080/mcp", 8 characters follow the colon; less the 4 of "/mcp", that
  // leaves "8080".
  return url.substr(colon + 1, url.size() - colon - 1 - std::string_view("/mcp").size());
}

}  // namespace brackmoor::providers::testing
