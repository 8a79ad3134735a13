// The engine's review of Claude Code's tool calls, driven through the
// permission handler as the control session calls it: the rules at every
// access level on a real project tree, one decision per tool-use id, the
// question and approval flows, and cancellation by the turn or the program.
#include "providers/claude/claude_review.h"

#include "common/async/race.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "providers/claude/claude_stream_state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::async::CancellationToken;
using common::async::Task;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::is_ready;
using common::async::testing::start_here;

// Bad test input is reported and becomes null instead of throwing, so the mistake shows with its
// text.
bj::value json(std::string_view text) {
  auto value = common::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : bj::value();
}

// Having no reply at all is kept apart from a reply of JSON null, which would print as "null".
std::string text_of(const std::optional<bj::value>& value) {
  return value ? common::json::to_string(*value) : std::string("<no reply>");
}

/// A strict NativeHost: refuses the commands it is told to, answers
/// approvals and questions as told, optionally holding them until released
/// (an approval also ends, declined, with its token), and records each ask.
class ReviewHost final : public NativeHost {
 public:
  // Keyed by the exact command text; a command not listed here passes. The map is read without the
  // lock, so it has to be filled before the handler runs.
  std::map<std::string, std::string> refusals;
  bool approve = true;
  QuestionOutcome questions_outcome;
  /// Approvals and questions wait for release() while set.
  bool hold = false;

  // The token serves as a gate that opens once: it lets go every wait that is held and any that
  // comes later. A new gate comes with the new host that start_turn makes.
  void release() { released_.cancel(); }
  // Counts the asks held at this moment. Tests poll it to learn that a call has reached the user
  // before they cancel or release.
  std::size_t waiting() const { return waiting_.load(); }

  // Hands out a copy taken under the lock, so a test can look at the records while handlers still
  // run on other threads.
  std::vector<ApprovalRequest> approvals() const {
    std::lock_guard lock(mutex_);
    return approvals_;
  }
  std::vector<std::vector<Question>> question_sets() const {
    std::lock_guard lock(mutex_);
    return question_sets_;
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  // NativeHost
  Task<std::optional<std::string>> check_command(std::string command) override {
    {
      // The command is recorded before the answer is looked up, so refused commands are in the
      // list too. The inner block gives the lock back before the coroutine goes on.
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
    }
    auto found = refusals.find(command);
    co_return found == refusals.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  // The review decides about calls and does not run them, so reaching this fails the test at once.
  Task<NativeToolResult> call_host_tool(std::string name, bj::value, CancellationToken, std::string) override {
    ADD_FAILURE() << "the review called a host tool: " << name;
    co_return std::unexpected(std::string("not expected"));
  }
  Task<bool> request_approval(ApprovalRequest request, CancellationToken token) override {
    {
      std::lock_guard lock(mutex_);
      // Recorded before any waiting, so an approval that is later cancelled still counts as one
      // time the user was asked.
      approvals_.push_back(std::move(request));
    }
    if (hold) {
      ++waiting_;
      // Yields the position of the wait that ended first: 0 for the caller's token, 1 for
      // release(). Without the token in this race, a cancelled turn would stay held here until the
      // release.
      const std::size_t first = co_await common::async::first_ready(token.wait_quietly(), released_.wait_quietly());
      --waiting_;
      // A wait that ends with the token counts as declined, as the turn's own host does.
      if (first == 0) co_return false;
    }
    co_return approve;
  }
  // The token is left out on purpose of the interface's use here: a held question ends with
  // release() alone, and so its answer can arrive after the turn has been cancelled.
  Task<QuestionOutcome> ask_questions(std::vector<Question> questions, CancellationToken) override {
    {
      std::lock_guard lock(mutex_);
      question_sets_.push_back(std::move(questions));
    }
    if (hold) {
      ++waiting_;
      co_await released_.wait();
      --waiting_;
    }
    co_return questions_outcome;
  }
  void emit_event(NativeEvent) override { ADD_FAILURE() << "the review emitted an event"; }

 private:
  // Used as a gate for held asks, not to cancel anything.
  CancellationToken released_;
  std::atomic<std::size_t> waiting_{0};
  mutable std::mutex mutex_;  // guards the three records
  std::vector<ApprovalRequest> approvals_;
  std::vector<std::vector<Question>> question_sets_;
  std::vector<std::string> commands_;
};

/// A project folder with a.txt, sub/b.txt and a link out-link to a folder
/// outside it.
class ProjectTree {
 public:
  ProjectTree() {
    std::string pattern = (fs::temp_directory_path() / "claude-review-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters in place, which is why the pattern
    // is a mutable string of our own.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Links in the path of the temporary directory are resolved here, so out-link is the one link
    // left in the tree and paths can be compared as they stand.
    base_ = fs::canonical(pattern);
    // Creates the project folder itself along with sub.
    fs::create_directories(project() / "sub");
    fs::create_directories(base_ / "outside");
    std::ofstream(project() / "a.txt") << "a";
    std::ofstream(project() / "sub" / "b.txt") << "b";
    std::ofstream(base_ / "outside" / "secret.txt") << "s";
    fs::create_directory_symlink(base_ / "outside", project() / "out-link");
  }
  // remove_all deletes out-link as a link without following it; the folder it points to goes
  // because it lies under base_ as well.
  ~ProjectTree() { fs::remove_all(base_); }
  // The destructor deletes the folder, so a copy would remove it while the other object still used
  // it.
  ProjectTree(const ProjectTree&) = delete;
  ProjectTree& operator=(const ProjectTree&) = delete;

  fs::path project() const { return base_ / "project"; }

 private:
  fs::path base_;
};

// What differs from turn to turn. Cases name just the members they change, so the defaults here
// are the setting of every case that is silent about them.
struct TurnSettings {
  NativeAccess access = NativeAccess::Workspace;
  bool tools = true;
  bool bridge = false;
  std::string chat_id = "chat-1";
};

class ClaudeReviewTest : public common::async::testing::AsyncTest {
 protected:
  /// A new turn: a fresh cache, stream state and turn token.
  void start_turn(TurnSettings settings = {}) {
    // Host, stream and cache are shared with the handler's context, and the fixture keeps its own
    // pointers so that tests can steer the host and read the others afterwards.
    host = std::make_shared<ReviewHost>();
    host->refusals["rm -rf /"] = "Commands that delete the file system are blocked.";
    stream = std::make_shared<SharedClaudeStream>();
    // Must be renewed before it is copied into the context below. The copies act as one token, so
    // cancelling turn_token in a test reaches the handler.
    turn_token = CancellationToken();
    auto context = std::make_shared<PermissionContext>();
    context->runtime.project_folder = tree.project();
    context->runtime.chat_id = settings.chat_id;
    context->runtime.tools_offered = settings.tools;
    context->runtime.access = settings.access;
    context->runtime.purpose = "chat";
    context->host = host;
    context->stream = stream;
    // Decisions are remembered per tool-use id in this cache, so a fresh one lets the next turn
    // use "t1" again without meeting the old decision.
    cache = std::make_shared<ToolReviewCache>();
    context->cache = cache;
    context->turn_token = turn_token;
    context->mcp_bridge_attached = settings.bridge;
    // The handler takes over the context, so the settings of a turn are fixed from here on; a
    // change needs another start_turn.
    handler = make_permission_handler(std::move(context));
  }

  static bj::object can_use_tool(std::string_view name, const bj::value& input,
                                 std::optional<std::string> id = std::nullopt) {
    bj::object request;
    request["subtype"] = "can_use_tool";
    request["tool_name"] = name;
    request["input"] = input;
    // Without an id the member is left out entirely, which is not the same request as one with an
    // id of null.
    if (id) request["tool_use_id"] = *id;
    return request;
  }

  static bj::object hook(std::string_view name, const bj::value& input, std::optional<std::string> id = std::nullopt,
                         std::string_view callback = kPreToolHookId) {
    // The hook carries the call one level deeper than the prompt does: name, input and id sit
    // inside "input", and the tool's own input is called "tool_input".
    bj::object hook_input;
    hook_input["hook_event_name"] = "PreToolUse";
    hook_input["tool_name"] = name;
    hook_input["tool_input"] = input;
    if (id) hook_input["tool_use_id"] = *id;
    bj::object request;
    request["subtype"] = "hook_callback";
    request["callback_id"] = callback;
    request["input"] = std::move(hook_input);
    return request;
  }

  // Runs the handler to its end before returning, so it suits calls that do not wait. Held calls
  // are started on their own instead, as a release could not follow otherwise.
  std::optional<bj::value> call(bj::object request, CancellationToken token = {}) {
    return run(handler(std::move(request), std::move(token)));
  }

  /// The written "can_use_tool" reply for the call `id`.
  static std::string prompt_reply(std::string_view behavior, std::string_view key, const bj::value& value,
                                  std::string_view id) {
    // Replies are compared as text, so the members are added in the order the handler writes them.
    // The key is "updatedInput" for an allowed call and "message" for a refused one.
    bj::object reply;
    reply["behavior"] = behavior;
    reply[key] = value;
    reply["toolUseID"] = id;
    return common::json::to_string(reply);
  }
  static std::string allowed(const bj::value& input, std::string_view id) {
    return prompt_reply("allow", "updatedInput", input, id);
  }
  static std::string denied(std::string_view message, std::string_view id) {
    return prompt_reply("deny", "message", bj::string(message), id);
  }
  static std::string hook_answer(std::string_view decision, std::string_view reason) {
    // The reason is pasted in without escaping, so it has to be text that JSON writes unchanged,
    // with no quotes or backslashes.
    return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":")" +
           std::string(decision) + R"(","permissionDecisionReason":")" + std::string(reason) + R"("}})";
  }

  // One tree serves all turns of a test, while start_turn replaces the members below it.
  ProjectTree tree;
  std::shared_ptr<ReviewHost> host;
  std::shared_ptr<SharedClaudeStream> stream;
  std::shared_ptr<ToolReviewCache> cache;
  CancellationToken turn_token;
  ClaudeControlHandler handler;
};

// Marks a case that expects permission; any other outcome text is taken as the refusal's sentence.
constexpr const char* kAllow = "allow";

// Builds inputs of an exact size for the limit of 100,000 units: 99,992 letters and the eight
// units around them reach it, and one letter more passes it. An emoji counts twice, so 49,996 of
// them also make 99,992.
std::string sized_input(std::string_view piece, std::size_t count) {
  // {"x":""} is eight units around the text.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  bj::object input;
  input["x"] = text;
  return common::json::to_string(input);
}

TEST_F(ClaudeReviewTest, TheRulesDecideInTheirOrderAtEveryAccessLevel) {
  using enum NativeAccess;
  // Lies under the project by its spelling but outside it once out-link is followed, so a check of
  // the path text alone would let it through.
  const std::string outside_secret = (tree.project() / "out-link" / "secret.txt").string();
  const std::string absolute_inside = (tree.project() / "a.txt").string();
  const std::string absolute_missing = (tree.project() / "missing.txt").string();
  struct Case {
    TurnSettings turn;
    std::string tool;
    std::string input;
    std::string outcome;  // kAllow or the refusal
    // Says whether the user must be asked. It matters apart from the outcome, because an allowed
    // call may have been allowed by a rule or by the user.
    bool asks = false;
    bool approve = true;
  };
  // The pairs fix which rule speaks first. A blocked command keeps its own sentence with tools
  // off, and a write outside the project is called outside even under Read access, where writing
  // is refused anyway. A null file_path falls back to path. Reading a missing file is refused as
  // outside, while a new file inside can be written. Inserting "b" at offset 6, just after {"x":",
  // takes the emoji input from 100,000 units to 100,001.
  const std::vector<Case> cases = {
      // Tools off: everything is refused, except that a command check speaks first.
      {{.access = Workspace, .tools = false}, "Read", R"({"file_path":"a.txt"})", kToolDisabledText},
      {{.access = Full, .tools = false}, "Bash", R"({"command":"ls"})", kToolDisabledText},
      {{.access = Full, .tools = false}, "Bash", R"({"command":"rm -rf /"})",
       "Commands that delete the file system are blocked."},
      {{.access = Workspace, .tools = false}, "AskUserQuestion", R"({"questions":[]})", kToolDisabledText},
      // Full access: delegation stays off, everything else runs unasked.
      {{.access = Full}, "Task", R"({"prompt":"go"})", kToolDisabledText},
      {{.access = Full}, "Agent", "{}", kToolDisabledText},
      {{.access = Full}, "EnterWorktree", "{}", kToolDisabledText},
      {{.access = Full}, "TaskOutput", "{}", kToolDisabledText},
      {{.access = Full}, "ExitPlanMode", R"({"plan":"p"})", kAllow},
      {{.access = Full}, "EnterPlanMode", "{}", kAllow},
      {{.access = Full}, "Write", R"({"file_path":"../out.txt","content":"x"})", kAllow},
      {{.access = Full}, "Bash", R"({"command":"ls"})", kAllow},
      {{.access = Full}, "Bash", R"({"command":"rm -rf /"})", "Commands that delete the file system are blocked."},
      {{.access = Full}, "PowerShell", R"({"command":"rm -rf /"})",
       "Commands that delete the file system are blocked."},
      {{.access = Full}, "WebFetch", R"({"url":"https://example.com"})", kAllow},
      {{.access = Full}, "Read", "[1]", kToolInputInvalidText},
      {{.access = Full}, "Read", "null", kToolInputInvalidText},
      {{.access = Full}, "Read", sized_input("a", 99'992), kAllow},
      {{.access = Full}, "Read", sized_input("a", 99'993), kToolInputInvalidText},
      {{.access = Full}, "Read", sized_input("\U0001F600", 49'996), kAllow},
      {{.access = Full}, "Read", sized_input("\U0001F600", 49'996).insert(6, "b"), kToolInputInvalidText},
      // Workspace: files inside run, plan mode is off, the rest is asked.
      {{.access = Workspace}, "ExitPlanMode", "{}", kToolDisabledText},
      {{.access = Workspace}, "Write", R"({"file_path":"a.txt","content":"y"})", kAllow},
      {{.access = Workspace}, "Edit", R"({"file_path":"sub/b.txt","old_string":"b","new_string":"c"})", kAllow},
      {{.access = Workspace}, "MultiEdit", R"({"file_path":null,"path":"sub/new.txt"})", kAllow},
      {{.access = Workspace}, "Write", R"({"file_path":"../out.txt","content":"x"})", kToolOutsideProjectText},
      {{.access = Workspace}, "Write", R"({"file_path":"out-link/planted.txt","content":"x"})",
       kToolOutsideProjectText},
      {{.access = Workspace}, "NotebookEdit", R"({"notebook_path":"../n.ipynb"})", kToolOutsideProjectText},
      {{.access = Workspace}, "Bash", R"({"command":"ls"})", kAllow, true, true},
      {{.access = Workspace}, "Bash", R"({"command":"ls"})", kToolDeclinedText, true, false},
      {{.access = Workspace}, "WebFetch", R"({"url":"https://example.com"})", kToolDeclinedText, true, false},
      {{.access = Workspace, .bridge = true}, "mcp__brackmoor-project-work__read_file", R"({"path":"a"})", kAllow},
      {{.access = Workspace}, "mcp__brackmoor-project-work__read_file", R"({"path":"a"})", kAllow, true, true},
      // Read: reads inside run, nothing else does.
      {{.access = Read}, "Read", R"({"file_path":"a.txt"})", kAllow},
      {{.access = Read}, "Read", "{\"file_path\":\"" + absolute_inside + "\"}", kAllow},
      {{.access = Read}, "Read", "{\"file_path\":\"" + absolute_missing + "\"}", kToolOutsideProjectText},
      {{.access = Read}, "Read", "{\"file_path\":\"" + outside_secret + "\"}", kToolOutsideProjectText},
      {{.access = Read}, "Read", R"({"file_path":"out-link/secret.txt"})", kToolOutsideProjectText},
      {{.access = Read}, "Read", R"({"path":5})", kToolOutsideProjectText},
      {{.access = Read}, "LS", R"({"path":"sub"})", kAllow},
      {{.access = Read}, "Grep", R"({"pattern":"x","path":"sub"})", kAllow},
      {{.access = Read}, "Glob", R"({"pattern":"**/*.txt"})", kAllow},
      {{.access = Read}, "Glob", R"({"pattern":"../*"})", kToolOutsideProjectText},
      {{.access = Read}, "Glob", R"({"pattern":"sub\\..\\..\\*"})", kToolOutsideProjectText},
      {{.access = Read}, "Glob", R"({"path":"out-link","pattern":"*"})", kToolOutsideProjectText},
      {{.access = Read}, "Write", R"({"file_path":"a.txt","content":"y"})", kReadOnlyAccessText},
      {{.access = Read}, "Write", R"({"file_path":"../a.txt","content":"y"})", kToolOutsideProjectText},
      {{.access = Read}, "Bash", R"({"command":"ls"})", kReadOnlyNativeToolText},
      {{.access = Read}, "WebFetch", R"({"url":"https://example.com"})", kReadOnlyNativeToolText},
      {{.access = Read}, "mcp__other__tool", "{}", kReadOnlyNativeToolText},
      {{.access = Read, .bridge = true}, "mcp__other__tool", "{}", kReadOnlyNativeToolText},
      {{.access = Read, .bridge = true}, "mcp__brackmoor-project-work__search", "{}", kAllow},
      {{.access = Read}, "mcp__brackmoor-project-work__search", "{}", kReadOnlyNativeToolText},
      {{.access = Read}, "EnterPlanMode", "{}", kToolDisabledText},
      // Ask: reads inside run, writes inside are asked, writes outside are not.
      {{.access = Ask}, "Read", R"({"file_path":"a.txt"})", kAllow},
      {{.access = Ask}, "Glob", R"({"pattern":"*"})", kAllow},
      {{.access = Ask}, "Write", R"({"file_path":"a.txt","content":"y"})", kAllow, true, true},
      {{.access = Ask}, "Edit", R"({"file_path":"a.txt"})", kToolDeclinedText, true, false},
      {{.access = Ask}, "Write", R"({"file_path":"../a.txt","content":"y"})", kToolOutsideProjectText},
      {{.access = Ask}, "Bash", R"({"command":"ls"})", kAllow, true, true},
      {{.access = Ask, .bridge = true}, "mcp__brackmoor-project-work__search", "{}", kAllow},
      // Names compare exactly.
      {{.access = Read}, "read", R"({"file_path":"a.txt"})", kReadOnlyNativeToolText},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets its own turn, so the count of approvals and the list of commands below
    // belong to this case alone.
    start_turn(c.turn);
    host->approve = c.approve;
    const bj::value input = json(c.input);
    const std::string id = "t" + std::to_string(++n);
    const std::string expected = c.outcome == kAllow ? allowed(input, id) : denied(c.outcome, id);
    const std::string label = c.tool + " " + c.input.substr(0, 80);
    EXPECT_EQ(text_of(call(can_use_tool(c.tool, input, id))), expected) << label;
    // Catches a user being asked about a call that a rule already settles, such as a write outside
    // the project under Ask access.
    EXPECT_EQ(host->approvals().size(), c.asks ? 1u : 0u) << label;
    // The mark is set for refused calls as well as allowed ones.
    EXPECT_TRUE(stream->lock()->tool_progress_seen) << label;
    // The list must hold the command exactly once, which shows that the check runs at every access
    // level and also with tools off.
    if (c.tool == "Bash" || c.tool == "PowerShell") {
      EXPECT_EQ(host->commands(), std::vector<std::string>{input.at("command").as_string().c_str()}) << label;
    }
  }
}

// The same call arrives by the hook, then by the prompt, then by the hook again. The user is asked
// for the first arrival, and the other two are answered from the decision kept for "t1", each in
// the form of its own request.
TEST_F(ClaudeReviewTest, TheHookAndThePromptOfOneCallShareOneDecision) {
  const bj::value input = json(R"({"command":"ls","description":"list"})");
  for (const bool approve : {true, false}) {
    start_turn();
    host->approve = approve;
    // The hook gives a reason for an allowed call too, whereas the prompt's reply returns the
    // input instead.
    const std::string reason = approve ? kHostApprovedText : kToolDeclinedText;
    EXPECT_EQ(text_of(call(hook("Bash", input, "t1"))), hook_answer(approve ? "allow" : "deny", reason));
    EXPECT_EQ(text_of(call(can_use_tool("Bash", input, "t1"))),
              approve ? allowed(input, "t1") : denied(kToolDeclinedText, "t1"));
    EXPECT_EQ(text_of(call(hook("Bash", input, "t1"))), hook_answer(approve ? "allow" : "deny", reason));
    EXPECT_EQ(host->approvals().size(), 1u);
  }
}

TEST_F(ClaudeReviewTest, RequestsForAnIdUnderReviewWaitForThatReview) {
  start_turn();
  // Keeps the first review open, so that the later requests arrive while there is no decision to
  // read yet.
  host->hold = true;
  const bj::value input = json(R"({"command":"make"})");
  // The control session serves each request on a task of its own; here each
  // runs on a strand of its own, so the waits meet across threads.
  auto serve = [&](bj::object request) {
    return boost::asio::co_spawn(runtime.make_strand(), handler(std::move(request), {}), boost::asio::use_future);
  };
  auto first = serve(hook("Bash", input, "t1"));
  // The first request must have reached the user before the others start, or any of them might
  // become the one that asks. CO_ASSERT_TRUE stands in for ASSERT_TRUE, whose plain return is not
  // allowed in a coroutine.
  run([&]() -> Task<void> { CO_ASSERT_TRUE(co_await eventually([&] { return host->waiting() == 1; })); }());
  std::vector<std::future<std::optional<bj::value>>> later;
  // Odd positions are hooks and even ones prompts, three of each; the check of the replies below
  // relies on the same split.
  for (int i = 0; i < 6; ++i) later.push_back(serve(i % 2 ? hook("Bash", input, "t1") : can_use_tool("Bash", input, "t1")));
  // All six must be waiting before the release. Otherwise a slow one could find the finished
  // decision stored, and the wait itself would go untested.
  run([&]() -> Task<void> { CO_ASSERT_TRUE(co_await eventually([&] { return cache->waiting() == 6; })); }());
  host->release();
  auto reply = [](std::future<std::optional<bj::value>>& future) {
    // A request that is never woken is reported as "<hung>" after a bounded time, instead of
    // blocking the test in get().
    if (future.wait_for(common::async::testing::kWaitBound) != std::future_status::ready) return std::string("<hung>");
    return text_of(future.get());
  };
  EXPECT_EQ(reply(first), hook_answer("allow", kHostApprovedText));
  for (std::size_t i = 0; i < later.size(); ++i) {
    EXPECT_EQ(reply(later[i]), i % 2 ? hook_answer("allow", kHostApprovedText) : allowed(input, "t1")) << i;
  }
  EXPECT_EQ(host->approvals().size(), 1u);
  // The count has to return to zero, so each waiting request took itself off again when it was
  // woken.
  EXPECT_EQ(cache->waiting(), 0u);
}

// An id is tied to the tool and input it first came with. Anything else under that id is refused
// without asking the user, and the refusal does not replace the first decision.
TEST_F(ClaudeReviewTest, AnIdWhoseInputChangedIsRefusedAndKeepsItsFirstDecision) {
  struct Case {
    std::string name;
    std::string tool;
    std::string input;
  };
  // Inputs are compared as written: the same members in another order, or one space more inside a
  // value, already make a different call. The tool's name belongs to the comparison, as the last
  // case changes nothing else.
  const std::vector<Case> cases = {
      {"another value", "Bash", R"({"command":"rm","description":"list"})"},
      {"members in another order", "Bash", R"({"description":"list","command":"ls"})"},
      {"spacing inside a value", "Bash", R"({"command":"ls ","description":"list"})"},
      {"a member more", "Bash", R"({"command":"ls","description":"list","timeout":5})"},
      {"another tool", "Shell", R"({"command":"ls","description":"list"})"},
  };
  const bj::value first = json(R"({"command":"ls","description":"list"})");
  for (const Case& c : cases) {
    start_turn();
    EXPECT_EQ(text_of(call(can_use_tool("Bash", first, "t1"))), allowed(first, "t1")) << c.name;
    EXPECT_EQ(text_of(call(can_use_tool(c.tool, json(c.input), "t1"))), denied(kToolInputChangedText, "t1"))
        << c.name;
    EXPECT_EQ(text_of(call(hook(c.tool, json(c.input), "t1"))), hook_answer("deny", kToolInputChangedText))
        << c.name;
    // Coming back with the original input still gives the permission, so the refusals in between
    // did not overwrite it.
    EXPECT_EQ(text_of(call(can_use_tool("Bash", first, "t1"))), allowed(first, "t1")) << c.name;
    EXPECT_EQ(host->approvals().size(), 1u) << c.name;
  }
}

// With no id there is nothing to store a decision under, so two prompts and one hook with the same
// input ask the user three times. The prompt's reply then names its call as null.
TEST_F(ClaudeReviewTest, CallsWithoutAnIdAreReviewedEachTime) {
  start_turn();
  const bj::value input = json(R"({"command":"ls"})");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(text_of(call(can_use_tool("Bash", input))), R"({"behavior":"allow","updatedInput":{"command":"ls"},)"
                                                          R"("toolUseID":null})");
  }
  EXPECT_EQ(text_of(call(hook("Bash", input))), hook_answer("allow", kHostApprovedText));
  EXPECT_EQ(host->approvals().size(), 3u);
}

TEST_F(ClaudeReviewTest, QuestionsThroughTheHookAreSentToThePrompt) {
  const bj::value input = json(R"({"questions":[{"question":"Which?","options":[{"label":"Red"}]}]})");
  start_turn({.access = NativeAccess::Read});
  // The hook only passes the call on, with "ask". Collecting answers here would put the questions
  // to the user twice, since the prompt for the same id follows, and the stream is not marked as
  // having seen tool progress either.
  EXPECT_EQ(text_of(call(hook("AskUserQuestion", input, "t1"))),
            hook_answer("ask", "Collect the user\u2019s actual answers through Wrenhollow."));
  EXPECT_FALSE(stream->lock()->tool_progress_seen);
  EXPECT_TRUE(host->question_sets().empty());

  // With tools off the refusal comes first, and the call is not passed on to the prompt.
  start_turn({.tools = false});
  EXPECT_EQ(text_of(call(hook("AskUserQuestion", input, "t1"))), hook_answer("deny", kToolDisabledText));
  EXPECT_TRUE(host->question_sets().empty());
}

TEST_F(ClaudeReviewTest, AnsweredQuestionsReturnInTheToolInput) {
  struct Case {
    std::string name;
    std::string input;
    QuestionOutcome::Kind outcome;
    std::string reply;  // the expected reply; "toolUseID":"t1" follows
    bool asks;
  };
  // Kept without the outer braces, so that each case can add members after it and check where the
  // answers end up among them.
  const std::string questions = R"("questions":[{"question":"Which?","header":"Pick","options":[{"label":"Red"}]}])";
  // The rest of the input comes back unchanged. Answers go last when the input had none, and take
  // the old place when it had some, so "n" stays behind them. Skipped and unavailable give the
  // same refusal, and an invalid set is refused before the host is asked.
  const std::vector<Case> cases = {
      {"answers are added at the end", "{" + questions + R"(,"metadata":{"source":"m"}})",
       QuestionOutcome::Kind::Answered,
       R"({"behavior":"allow","updatedInput":{)" + questions +
           R"(,"metadata":{"source":"m"},"answers":{"Which?":"Red"}})",
       true},
      {"answers replace earlier ones in their place", "{" + questions + R"(,"answers":{"Which?":"Blue"},"n":1})",
       QuestionOutcome::Kind::Answered,
       R"({"behavior":"allow","updatedInput":{)" + questions + R"(,"answers":{"Which?":"Red"},"n":1})", true},
      {"skipped", "{" + questions + "}", QuestionOutcome::Kind::Skipped,
       R"({"behavior":"deny","message":")" + std::string(kQuestionsSkippedText) + "\"", true},
      {"no one to ask", "{" + questions + "}", QuestionOutcome::Kind::Unavailable,
       R"({"behavior":"deny","message":")" + std::string(kQuestionsSkippedText) + "\"", true},
      {"an invalid set", R"({"questions":[]})", QuestionOutcome::Kind::Answered,
       R"({"behavior":"deny","message":"Claude supplied an invalid question set.")", false},
  };
  // Questions change nothing in the project, so the replies are the same under Read, Ask and Full
  // access.
  for (const NativeAccess access : {NativeAccess::Read, NativeAccess::Ask, NativeAccess::Full}) {
    for (const Case& c : cases) {
      start_turn({.access = access});
      host->questions_outcome.kind = c.outcome;
      // Answers are filled in for every outcome, so the skipped and unavailable cases also show
      // that the kind decides and not the presence of answers.
      host->questions_outcome.answers = json(R"({"Which?":"Red"})").as_object();
      EXPECT_EQ(text_of(call(can_use_tool("AskUserQuestion", json(c.input), "t1"))),
                c.reply + R"(,"toolUseID":"t1"})")
          << c.name;
      const auto asked = host->question_sets();
      ASSERT_EQ(asked.size(), c.asks ? 1u : 0u) << c.name;
      if (c.asks) {
        ASSERT_EQ(asked[0].size(), 1u);
        EXPECT_EQ(asked[0][0].question, "Which?");
        EXPECT_EQ(asked[0][0].header, "Pick");
        ASSERT_EQ(asked[0][0].options.size(), 1u);
        EXPECT_EQ(asked[0][0].options[0].label, "Red");
      }
      // Asking a question does not need an approval, not even under Ask access.
      EXPECT_TRUE(host->approvals().empty());
    }
  }
}

TEST_F(ClaudeReviewTest, AnAnswerIsUsedEvenWhenTheTurnStoppedWhileItWasPending) {
  start_turn();
  host->hold = true;
  host->questions_outcome.kind = QuestionOutcome::Kind::Answered;
  host->questions_outcome.answers = json(R"({"Which?":"Red"})").as_object();
  const bj::value input = json(R"({"questions":[{"question":"Which?"}]})");
  run([&]() -> Task<void> {
    auto reply = co_await start_here(handler(can_use_tool("AskUserQuestion", input, "t1"), {}));
    CO_ASSERT_TRUE(co_await eventually([&] { return host->waiting() == 1; }));
    // The order is the point: the turn stops while the question is open, and the answer comes
    // afterwards. The host's ask_questions does not watch its token, so the handler still receives
    // it and has to use it.
    turn_token.cancel();
    host->release();
    EXPECT_EQ(text_of(co_await finish(reply)),
              R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Which?"}],"answers":{"Which?":"Red"}},)"
              R"("toolUseID":"t1"})");
  }());
}

TEST_F(ClaudeReviewTest, TheApprovalShowsTheCallAsIndentedJson) {
  const bj::value input = json(R"({"command":"ls","env":{"A":"1"},"list":[1,2],"none":{}})");
  // Two spaces for each level, members in the order of the input, and an empty object kept on one
  // line as {}.
  const std::string detail =
      "{\n  \"command\": \"ls\",\n  \"env\": {\n    \"A\": \"1\"\n  },\n  \"list\": [\n    1,\n    2\n  ],\n"
      "  \"none\": {}\n}";
  // Longer than a title may show: 150 letters are cut to 100, not counting the text in front of
  // the name.
  const std::string long_name(150, 'X');
  struct Case {
    std::string tool;
    std::string chat_id;
    std::string title;
  };
  // Terminal colour codes are removed from the tool's name before it is shown, and an empty chat
  // id becomes no chat id at all.
  const std::vector<Case> cases = {
      {"Bash", "chat-1", "Claude Code \u00b7 Bash"},
      {"\x1b[31mWebFetch\x1b[0m", "chat-1", "Claude Code \u00b7 WebFetch"},
      {long_name, "", "Claude Code \u00b7 " + std::string(100, 'X')},
  };
  for (const Case& c : cases) {
    start_turn({.chat_id = c.chat_id});
    call(can_use_tool(c.tool, input, "t1"));
    const auto approvals = host->approvals();
    ASSERT_EQ(approvals.size(), 1u) << c.title;
    EXPECT_EQ(approvals[0].title, c.title);
    EXPECT_EQ(approvals[0].detail, detail);
    EXPECT_EQ(approvals[0].path, tree.project());
    EXPECT_EQ(approvals[0].chat_id, c.chat_id.empty() ? std::nullopt : std::optional<std::string>(c.chat_id));
    // It names the tool use it is for, as the stream's records of that call do.
    EXPECT_EQ(approvals[0].call_id, std::optional<std::string>("t1"));
  }
}

// A review can be stopped by the whole turn or by the one request being withdrawn. Either way the
// caller gets no reply, and the id is settled as having no decision, so it is not put to the user
// a second time.
TEST_F(ClaudeReviewTest, AReviewCancelledWhileTheUserDecidesGivesNoDecisionForItsId) {
  enum class Canceller { Turn, Program };
  for (const Canceller canceller : {Canceller::Turn, Canceller::Program}) {
    start_turn();
    host->hold = true;
    const bj::value input = json(R"({"command":"make"})");
    // Separate from the turn's token, so the test can tell which of the two was cancelled and
    // check that the other is untouched.
    CancellationToken request_token;
    run([&]() -> Task<void> {
      auto pending = co_await start_here(handler(hook("Bash", input, "t1"), request_token));
      // Cancelling before the ask is open would test a call that never reached the user, so the
      // test waits for the host first.
      CO_ASSERT_TRUE(co_await eventually([&] { return host->waiting() == 1; }));
      if (canceller == Canceller::Turn) {
        turn_token.cancel();
      } else {
        request_token.cancel();
      }
      EXPECT_FALSE((co_await finish(pending)).has_value());
    }());
    // The same call again gets no decision either, and the user is not asked again.
    host->hold = false;
    EXPECT_FALSE(call(can_use_tool("Bash", input, "t1")).has_value());
    EXPECT_FALSE(call(hook("Bash", input, "t1")).has_value());
    EXPECT_EQ(host->approvals().size(), 1u);
    if (canceller == Canceller::Program) {
      // Only that one request was withdrawn: other calls of the turn go on.
      EXPECT_EQ(text_of(call(can_use_tool("Bash", input, "t2"))), allowed(input, "t2"));
      EXPECT_FALSE(turn_token.is_cancelled());
    } else {
      // The request's own token is left alone; once the turn has stopped
      // nothing is reviewed or asked.
      EXPECT_FALSE(request_token.is_cancelled());
      EXPECT_FALSE(call(can_use_tool("Bash", input, "t2")).has_value());
      // Reading inside the project needs no approval, so this shows that a stopped turn ends the
      // review before the rules are applied, not merely at the ask.
      EXPECT_FALSE(call(can_use_tool("Read", json(R"({"file_path":"a.txt"})"), "t3")).has_value());
      EXPECT_EQ(host->approvals().size(), 1u);
    }
  }
}

TEST_F(ClaudeReviewTest, OtherRequestsAndMissingMembersAreHandledWithoutFailing) {
  start_turn();
  const bj::value input = json(R"({"command":"ls"})");
  struct Case {
    std::string name;
    bj::object request;
    std::string reply;
  };
  // Requests that are not tool calls get no reply. A tool call with missing parts is refused as
  // invalid input, so it is neither ignored nor allowed. An id of the wrong type is treated as
  // absent: the call is reviewed and the reply says null.
  const std::vector<Case> cases = {
      {"another hook", hook("Bash", input, "t1", "other"), "<no reply>"},
      {"a hook id that is not a string", json(R"({"subtype":"hook_callback","callback_id":1})").as_object(),
       "<no reply>"},
      {"another subtype", json(R"({"subtype":"mcp_message","server_name":"x"})").as_object(), "<no reply>"},
      {"a subtype that is not a string", json(R"({"subtype":["can_use_tool"]})").as_object(), "<no reply>"},
      {"no subtype", bj::object(), "<no reply>"},
      {"a prompt without members", json(R"({"subtype":"can_use_tool"})").as_object(),
       R"({"behavior":"deny","message":"Tool input is invalid or exceeds the host review limit.","toolUseID":null})"},
      {"a hook without input", json(R"({"subtype":"hook_callback","callback_id":"brackmoor_pretool"})").as_object(),
       hook_answer("deny", kToolInputInvalidText)},
      {"a hook whose input is not an object",
       json(R"({"subtype":"hook_callback","callback_id":"brackmoor_pretool","input":"Bash"})").as_object(),
       hook_answer("deny", kToolInputInvalidText)},
      {"a prompt whose id is not a string",
       json(R"({"subtype":"can_use_tool","tool_name":"Read","input":{"file_path":"a.txt"},"tool_use_id":7})")
           .as_object(),
       R"({"behavior":"allow","updatedInput":{"file_path":"a.txt"},"toolUseID":null})"},
  };
  // One turn serves every case, which works because none of them leaves a decision that another
  // could meet.
  for (const Case& c : cases) EXPECT_EQ(text_of(call(c.request)), c.reply) << c.name;
  EXPECT_TRUE(host->approvals().empty());
}

TEST(ToolDecisionReply, AllowsAndRefusalsInTheirWrittenForm) {
  struct Case {
    ToolDecision decision;
    std::string reply;
  };
  // This form has no toolUseID, which the prompt's full reply adds after it. A missing input or
  // reason is written as null and not left out, and the members of the input keep their order, "b"
  // before "a".
  const std::vector<Case> cases = {
      {{.reason = std::nullopt, .updated_input = bj::value(bj::object{{"b", 1}, {"a", 2}}), .allowed = true},
       R"({"behavior":"allow","updatedInput":{"b":1,"a":2}})"},
      {{.reason = std::nullopt, .updated_input = std::nullopt, .allowed = true},
       R"({"behavior":"allow","updatedInput":null})"},
      {deny_tool("No."), R"({"behavior":"deny","message":"No."})"},
      {{.reason = std::nullopt, .updated_input = std::nullopt, .allowed = false},
       R"({"behavior":"deny","message":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(common::json::to_string(can_use_tool_reply(c.decision)), c.reply);
  const ToolDecision refusal = deny_tool("Because.");
  EXPECT_EQ(refusal.reason, "Because.");
  EXPECT_FALSE(refusal.updated_input.has_value());
  EXPECT_FALSE(refusal.allowed);
}

// The limit includes 100,000 itself. The euro sign takes three bytes but one unit, so 100,000 of
// them pass at 300,000 bytes; an emoji takes two units, so 50,000 fill the limit and one letter
// more exceeds it.
TEST(ReviewLimit, CountsUtf16UnitsOfTheCompactText) {
  auto repeated = [](std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
  };
  struct Case {
    std::optional<std::string> text;
    bool exceeds;
  };
  // Having no text counts as too large, so input that could not be written out is refused instead
  // of passing as empty.
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"", false},
      {repeated("a", 100'000), false},
      {repeated("a", 100'001), true},
      {repeated("\U0001F600", 50'000), false},
      {repeated("\U0001F600", 50'000) + "a", true},
      {repeated("\u20ac", 100'000), false},
      {repeated("\u20ac", 100'001), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exceeds_review_limit(c.text), c.exceeds) << (c.text ? c.text->size() : 0);
  }
  // A value is judged by the same count, also far past the limit.
  EXPECT_FALSE(exceeds_review_limit(json(sized_input("\u20ac", 99'992))));
  // 99,993 signs and the eight units around them make 100,001, one past the limit.
  EXPECT_TRUE(exceeds_review_limit(json(sized_input("\u20ac", 99'993))));
  EXPECT_TRUE(exceeds_review_limit(json(sized_input("a", 5'000'000))));
}

class ToolReviewCacheTest : public common::async::testing::AsyncTest {
 protected:
  /// A procedure that counts its runs and returns `decision`.
  ToolReviewCache::Procedure counted(std::optional<ToolDecision> decision) {
    return [this, decision]() -> Task<std::optional<ToolDecision>> {
      ++runs;
      co_return decision;
    };
  }
  /// A procedure that waits for `gate` before it returns `decision`.
  ToolReviewCache::Procedure gated(CancellationToken gate, std::optional<ToolDecision> decision) {
    // The captures live in this closure and not in the coroutine's frame, and decision is read
    // after the wait. The closure therefore has to outlive the coroutine, so the cache must keep
    // the procedure while it runs.
    return [this, gate, decision]() -> Task<std::optional<ToolDecision>> {
      ++runs;
      // Raised just before the wait, so a test that sees it knows the procedure holds the slot of
      // its key.
      ++waiting;
      co_await gate.wait();
      co_return decision;
    };
  }

  /// `cache.decide` until `stop` is cancelled, when the decision is abandoned.
  static Task<bool> abandoned_by(ToolReviewCache& cache, std::string key, ToolReviewCache::Procedure procedure,
                                 CancellationToken stop) {
    // Has no captures: key and procedure are passed as parameters, which move into the coroutine's
    // frame and last as long as it does. The cache is a reference and must outlive the call.
    auto decide = [](ToolReviewCache& cache, std::string key, ToolReviewCache::Procedure procedure) -> Task<bool> {
      co_await cache.decide(std::move(key), "call", CancellationToken(), std::move(procedure));
      co_return true;
    };
    // Position 1 is the stop, so true means the decision was given up before it finished.
    co_return co_await common::async::first_ready(decide(cache, std::move(key), std::move(procedure)),
                                                  stop.wait_quietly()) == 1;
  }

  ToolReviewCache cache;
  // Counts procedures that started, including one abandoned midway. Atomic because the test's
  // condition and the procedures may touch the counters from different threads.
  std::atomic<int> runs{0};
  std::atomic<int> waiting{0};
};

TEST_F(ToolReviewCacheTest, AnAbandonedReviewLeavesTheSlotToTheNext) {
  run([&]() -> Task<void> {
    CancellationToken stop;
    // The gate is a new token that nobody cancels, so this review can end only by being abandoned.
    auto first = co_await start_here(abandoned_by(cache, "k", gated(CancellationToken(), deny_tool("first")), stop));
    CO_ASSERT_TRUE(co_await eventually([&] { return waiting == 1; }));
    // A second review of the key waits for the first and takes over when it is abandoned.
    auto second = co_await start_here(cache.decide("k", "call", CancellationToken(), counted(deny_tool("second"))));
    // The second has to be waiting in the cache before the stop; started later, it would find the
    // slot free and show nothing about taking over.
    CO_ASSERT_TRUE(co_await eventually([&] { return cache.waiting() == 1; }));
    stop.cancel();
    EXPECT_TRUE(co_await finish(first));
    const auto taken = co_await finish(second);
    CO_ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->reason, "second");
    // The decision of the review that took over is stored like any other, so the third procedure
    // is not run.
    const auto later = co_await cache.decide("k", "call", CancellationToken(), counted(deny_tool("third")));
    CO_ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->reason, "second");
  }());
  // The first procedure started and was abandoned, the second ran to its end, and the third did
  // not start.
  EXPECT_EQ(runs, 2);
}

TEST_F(ToolReviewCacheTest, AWaitingReviewEndsWithItsScope) {
  run([&]() -> Task<void> {
    CancellationToken gate;
    auto first = co_await start_here(cache.decide("k", "call", CancellationToken(), gated(gate, deny_tool("first"))));
    CO_ASSERT_TRUE(co_await eventually([&] { return waiting == 1; }));
    CancellationToken scope;
    auto second = co_await start_here(cache.decide("k", "call", scope, counted(deny_tool("second"))));
    CO_ASSERT_TRUE(co_await eventually([&] { return cache.waiting() == 1; }));
    // Ends the waiting review alone. The first runs under its own token and keeps the slot, which
    // the check that it is not ready yet confirms.
    scope.cancel();
    EXPECT_FALSE((co_await finish(second)).has_value());
    EXPECT_EQ(cache.waiting(), 0u);
    EXPECT_FALSE(is_ready(first));
    // Opened after the waiter has left, to show that the first review still finishes and stores
    // its decision.
    gate.cancel();
    const auto decided = co_await finish(first);
    CO_ASSERT_TRUE(decided.has_value());
    EXPECT_EQ(decided->reason, "first");
    // A review whose scope is already cancelled still takes a stored decision.
    const auto stored = co_await cache.decide("k", "call", scope, counted(deny_tool("third")));
    CO_ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->reason, "first");
  }());
  // Neither the waiter whose scope ended nor the later caller ran its procedure.
  EXPECT_EQ(runs, 1);
}

// A procedure that ends without a decision still settles its key: the next caller gets none
// either, and its procedure is not run. This is what keeps a cancelled review from being asked
// again under the same id.
TEST_F(ToolReviewCacheTest, NoDecisionIsStoredLikeADecision) {
  run([&]() -> Task<void> {
    EXPECT_FALSE((co_await cache.decide("k", "call", CancellationToken(), counted(std::nullopt))).has_value());
    EXPECT_FALSE((co_await cache.decide("k", "call", CancellationToken(), counted(deny_tool("again")))).has_value());
    // The text the key was first used with is kept even when there is no decision, so another text
    // is refused as changed instead of being reviewed.
    const auto changed = co_await cache.decide("k", "other", CancellationToken(), counted(deny_tool("other")));
    CO_ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->reason, kToolInputChangedText);
  }());
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace brackmoor::providers
