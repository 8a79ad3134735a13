/*
 * Decides whether a tool call of the program may run and builds the JSON reply that says so.
 * Requests enter through the handler from make_permission_handler and go by subtype to the hook
 * answer or the permission answer; both end in review_native_tool, except that a question call in
 * the hook may be passed on undecided. That function keys the call by its tool-use id and asks the
 * turn's ToolReviewCache, so the rules in decide_tool_call run once when hook and prompt both ask
 * about one id. An empty optional means that no decision was reached, which is not the same as a
 * refusal.
 */
#include "providers/claude/claude_review.h"

#include "common/async/race.h"
#include "common/json/json.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "providers/claude/claude_questions.h"
#include "providers/claude/claude_stream_state.h"
#include "providers/claude/path_confinement.h"
#include "providers/native/cli_process.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
namespace json = common::json;
using common::async::CancellationToken;
using common::async::Task;

constexpr std::string_view kApprovalTitlePrefix = "Claude Code \u00b7 ";
// Limits the tool name alone; the prefix is added after the name has been shortened.
constexpr std::size_t kApprovalNameScalars = 100;

// Refused at every access level, Full included, because decide_tool_call tests this list before it
// looks at full access.
constexpr std::array<std::string_view, 6> kDelegationTools = {"Task",       "Agent",         "TaskStop",
                                                              "TaskOutput", "EnterWorktree", "ExitWorktree"};
constexpr std::array<std::string_view, 5> kReadTools = {"Read", "Glob", "Grep", "LS", "NotebookRead"};
constexpr std::array<std::string_view, 4> kWriteTools = {"Write", "Edit", "MultiEdit", "NotebookEdit"};
/// The members a file tool may name its path in, the first present one counting.
constexpr std::array<std::string_view, 3> kPathMembers = {"file_path", "notebook_path", "path"};

// Compares whole names with exact case, so "read" does not count as "Read".
template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Hands the input back unchanged as the one to run; only ask_tool_questions builds an allowed
// decision with a different input.
ToolDecision allow_tool(const bj::value& input) {
  return ToolDecision{.reason = std::nullopt, .updated_input = input, .allowed = true};
}

/// The file flow: a decision, or nothing to go on to the approval rules.
std::optional<ToolDecision> review_file_tool(std::string_view name, const bj::object& input,
                                             const NativeRunContext& runtime) {
  // Used twice: the confinement check is told whether the call reads, and a read that passes is
  // allowed without looking at the access level.
  const bool reads = is_one_of(kReadTools, name);
  const bj::value* path = nullptr;
  for (std::string_view member : kPathMembers) {
    path = input.if_contains(member);
    if (path && !path->is_null()) break;
    // Forgets a null member, so that a null in the last place counts as no path instead of failing
    // the string test. With {"file_path": null, "path": "src"} the text is "src"; with {"path":
    // null} it is ".".
    path = nullptr;
  }
  // No path named: the tool works on the project folder itself.
  const std::string_view text = path ? json::text_or_empty(path) : std::string_view(".");
  // A path that is present but no string, such as 5, is refused before the empty text read from it
  // could be checked.
  if ((path && !path->is_string()) || path_escapes_project(runtime.project_folder, text, reads)) {
    return deny_tool(kToolOutsideProjectText);
  }
  // Glob names files by its pattern as well, so a path inside the project is not enough.
  if (name == "Glob" && glob_pattern_escapes(json::text_member(input, "pattern"))) {
    return deny_tool(kToolOutsideProjectText);
  }
  // From here on only the writing tools are left, and for them the access level counts.
  if (reads) return allow_tool(input);
  switch (runtime.access) {
    case NativeAccess::Workspace:
    case NativeAccess::Full:
      return allow_tool(input);
    case NativeAccess::Read:
      return deny_tool(kReadOnlyAccessText);
    // Leaves the switch without a decision, which sends the write on to the later rules and so to
    // the user's approval.
    case NativeAccess::Ask:
      break;
  }
  return std::nullopt;
}

Task<ToolDecision> ask_tool_questions(const bj::object& input, const PermissionContext& context,
                                      const CancellationToken& scope) {
  auto questions = parse_claude_question_set(input);
  if (!questions) co_return deny_tool(std::move(questions.error()));
  // An answer is used even when the scope was cancelled while it was pending.
  QuestionOutcome outcome = co_await context.host->ask_questions(std::move(*questions), scope);
  // Any outcome other than Answered is a refusal, so the tool never runs without answers from the
  // host.
  if (outcome.kind != QuestionOutcome::Kind::Answered) co_return deny_tool(kQuestionsSkippedText);
  bj::object updated = input;
  // Replaces any "answers" the call already carried, so only the host's answers reach the tool.
  updated["answers"] = std::move(outcome.answers);
  co_return ToolDecision{.reason = std::nullopt, .updated_input = bj::value(std::move(updated)), .allowed = true};
}

Task<std::optional<ToolDecision>> ask_user_approval(const std::optional<std::string>& tool_use_id,
                                                    const std::string& name, const bj::value& input,
                                                    const PermissionContext& context, const CancellationToken& scope) {
  ApprovalRequest request;
  if (!context.runtime.chat_id.empty()) request.chat_id = context.runtime.chat_id;
  request.title = std::string(kApprovalTitlePrefix) + clean_cli_text(name, kApprovalNameScalars);
  request.detail = json::to_pretty_string(input);
  request.path = context.runtime.project_folder;
  request.call_id = tool_use_id;
  const bool approved = co_await context.host->request_approval(std::move(request), scope);
  // Tested before the answer is read: a cancelled request must not be reported as declined by the
  // user, and an approval that arrives with the scope already cancelled is dropped.
  if (scope.is_cancelled()) co_return std::nullopt;
  if (!approved) co_return deny_tool(kToolDeclinedText);
  co_return allow_tool(input);
}

/// The rules of one review, in their order; the first that applies decides.
Task<std::optional<ToolDecision>> decide_tool_call(const std::optional<std::string>& tool_use_id,
                                                   const std::string& name, const bj::value& input,
                                                   const PermissionContext& context, const CancellationToken& scope) {
  const NativeRunContext& runtime = context.runtime;
  if (scope.is_cancelled()) co_return std::nullopt;
  // Shell commands are checked first, so a refusal holds even with full access. Passing is no
  // consent yet: in a Workspace or Ask chat the command still goes on to the user's approval at
  // the end.
  if (name == "Bash" || name == "PowerShell") {
    auto refusal = co_await context.host->check_command(std::string(json::text_member(input, "command")));
    if (refusal) co_return deny_tool(std::move(*refusal));
  }
  if (!runtime.tools_offered || is_one_of(kDelegationTools, name)) co_return deny_tool(kToolDisabledText);
  // Full access lifts this rule only; the input check below still applies to these two tools.
  if ((name == "ExitPlanMode" || name == "EnterPlanMode") && runtime.access != NativeAccess::Full) {
    co_return deny_tool(kToolDisabledText);
  }
  // Must stay ahead of the get_object() calls below, which need an object, and ahead of the full
  // access rule, so that oversized input is refused there too.
  if (!input.is_object() || exceeds_review_limit(input)) co_return deny_tool(kToolInputInvalidText);
  // Comes before the full access rule, which would otherwise let the tool run without anyone
  // having been asked.
  if (name == "AskUserQuestion") co_return co_await ask_tool_questions(input.get_object(), context, scope);
  if (runtime.access == NativeAccess::Full) co_return allow_tool(input);
  if (is_one_of(kReadTools, name) || is_one_of(kWriteTools, name)) {
    if (auto decision = review_file_tool(name, input.get_object(), runtime)) co_return std::move(decision);
  }
  // Stands before the read-only rule, so the bridge's tools work in Read chats as well.
  if (context.mcp_bridge_attached && name.starts_with(kProjectBridgeToolPrefix)) co_return allow_tool(input);
  if (runtime.access == NativeAccess::Read) co_return deny_tool(kReadOnlyNativeToolText);
  co_return co_await ask_user_approval(tool_use_id, name, input, context, scope);
}

bj::object hook_reply(std::string_view decision, std::string_view reason) {
  bj::object output;
  output["hookEventName"] = "PreToolUse";
  output["permissionDecision"] = decision;
  output["permissionDecisionReason"] = reason;
  bj::object reply;
  reply["hookSpecificOutput"] = std::move(output);
  return reply;
}

std::optional<std::string> tool_use_id_of(const bj::object& object) {
  auto id = json::string_member(object, "tool_use_id");
  if (!id) return std::nullopt;
  return std::string(*id);
}

Task<std::optional<bj::value>> answer_hook(const PermissionContext& context, const bj::object& request,
                                           CancellationToken scope) {
  // Both sides are optionals, so a request without a usable callback id is unequal too and gets no
  // answer.
  if (json::string_member(request, "callback_id") != std::optional<std::string_view>(kPreToolHookId)) {
    co_return std::nullopt;
  }
  const bj::value* given = request.if_contains("input");
  const bj::value hook_input = given ? *given : bj::value(bj::object());
  std::string name(json::text_member(hook_input, "tool_name"));
  // Skips the review, so nothing is stored under this id and the later can_use_tool request can
  // put the questions to the user. When no tools are offered the call goes on to the review and is
  // refused there.
  if (name == "AskUserQuestion" && context.runtime.tools_offered) {
    co_return hook_reply("ask", kCollectAnswersText);
  }
  // Hook input that is no object leaves a null tool input and no id; the null then fails the
  // object test in decide_tool_call unless an earlier rule has decided.
  const bj::object* fields = hook_input.if_object();
  bj::value tool_input = fields ? json::member_or_null(*fields, "tool_input") : bj::value();
  std::optional<std::string> id = fields ? tool_use_id_of(*fields) : std::nullopt;
  auto decision = co_await review_native_tool(std::move(id), std::move(name), std::move(tool_input), context,
                                              std::move(scope));
  if (!decision) co_return std::nullopt;
  // Only a refusal carries a reason, so the fallback text is what an allowed call gets. The
  // decision's updated_input is not part of a hook reply.
  co_return hook_reply(decision->allowed ? "allow" : "deny", decision->reason.value_or(kHostApprovedText));
}

Task<std::optional<bj::value>> answer_can_use_tool(const PermissionContext& context, const bj::object& request,
                                                   CancellationToken scope) {
  std::optional<std::string> id = tool_use_id_of(request);
  // The id is copied, not moved, because the reply names it again below.
  auto decision = co_await review_native_tool(id, std::string(json::text_member(request, "tool_name")),
                                              json::member_or_null(request, "input"), context, std::move(scope));
  if (!decision) co_return std::nullopt;
  bj::object reply = can_use_tool_reply(*decision);
  reply["toolUseID"] = id ? bj::value(*id) : bj::value();
  co_return reply;
}

// Holds the context and the request in its own frame, since the answering coroutines it awaits
// take both by reference.
Task<std::optional<bj::value>> handle_permission_request(std::shared_ptr<const PermissionContext> context,
                                                         bj::object request, CancellationToken request_token) {
  // Cancelled with the turn, or when the program withdraws this one request.
  CancellationToken scope = context->turn_token.linked_child(request_token);
  const std::string_view subtype = json::text_member(request, "subtype");
  if (subtype == "hook_callback") co_return co_await answer_hook(*context, request, std::move(scope));
  if (subtype == "can_use_tool") co_return co_await answer_can_use_tool(*context, request, std::move(scope));
  co_return std::nullopt;
}

}  // namespace

ToolDecision deny_tool(std::string reason) {
  return ToolDecision{.reason = std::move(reason), .updated_input = std::nullopt, .allowed = false};
}

struct ToolReviewCache::Slot {
  enum class State { Empty, Filling, Filled };

  /// The canonical text of the first call reviewed under the key.
  std::string canonical;
  // Goes from Empty to Filling to Filled, or back to Empty when a fill is abandoned; Filled is
  // final. The state has to be read rather than the decision, because a filled slot may hold no
  // decision.
  State state = State::Empty;
  std::optional<ToolDecision> decision;
  /// Cancelled once the running fill ends, stored or abandoned: the latch
  /// the waiting reviews watch.
  CancellationToken settled;
};

/// Ends one fill: stores its decision, or on abandonment (destroyed without
/// a store) hands the slot back empty; either way the waiters wake.
class ToolReviewCache::FillGuard {
 public:
  FillGuard(ToolReviewCache& cache, std::shared_ptr<Slot> slot) : cache_(cache), slot_(std::move(slot)) {}
  FillGuard(const FillGuard&) = delete;
  FillGuard& operator=(const FillGuard&) = delete;
  // Does nothing after store(), which has already let go of the slot.
  ~FillGuard() { settle(nullptr); }

  void store(const std::optional<ToolDecision>& decision) { settle(&decision); }

 private:
  void settle(const std::optional<ToolDecision>* decision) {
    if (!slot_) return;
    CancellationToken latch;
    {
      std::lock_guard lock(cache_.mutex_);
      if (decision) {
        slot_->decision = *decision;
        slot_->state = Slot::State::Filled;
      } else {
        slot_->state = Slot::State::Empty;
      }
      // Copied under the lock, because the next fill may replace the slot's token as soon as the
      // lock is free.
      latch = slot_->settled;
    }
    slot_.reset();
    // Cancelled after the lock is released, since what the cancellation wakes may need the same
    // mutex.
    latch.cancel();
  }

  ToolReviewCache& cache_;
  std::shared_ptr<Slot> slot_;
};

/// Takes back one waiting review's count, also when its wait is abandoned.
class ToolReviewCache::WaitCount {
 public:
  // Does not raise the count: decide() has done so under its lock, and each raise needs exactly
  // one of these objects to take it back.
  explicit WaitCount(ToolReviewCache& cache) : cache_(cache) {}
  WaitCount(const WaitCount&) = delete;
  WaitCount& operator=(const WaitCount&) = delete;
  ~WaitCount() {
    std::lock_guard lock(cache_.mutex_);
    --cache_.waiting_;
  }

 private:
  ToolReviewCache& cache_;
};

Task<std::optional<ToolDecision>> ToolReviewCache::decide(std::string key, std::string canonical,
                                                          CancellationToken scope, Procedure procedure) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto [entry, inserted] = entries_.try_emplace(std::move(key));
    if (inserted) {
      entry->second = std::make_shared<Slot>();
      // Leaves the parameter moved from, which is why the test below asks for `inserted` before it
      // compares the texts.
      entry->second->canonical = std::move(canonical);
    }
    // A changed input is refused without touching the first call's entry.
    if (inserted || entry->second->canonical == canonical) slot = entry->second;
  }
  if (!slot) co_return deny_tool(kToolInputChangedText);

  // Each round looks at the slot afresh. If A fills while B and C wait and A is abandoned, both
  // wake to an empty slot; the first to take the lock fills it and the other waits again.
  for (;;) {
    std::optional<ToolDecision> stored;
    bool filled = false;
    bool fills_here = false;
    CancellationToken settled;
    {
      std::lock_guard lock(mutex_);
      switch (slot->state) {
        case Slot::State::Filled:
          stored = slot->decision;
          filled = true;
          break;
        case Slot::State::Empty:
          slot->state = Slot::State::Filling;
          // Every fill needs a new token: the one of an abandoned fill is already cancelled and
          // would wake its waiters at once.
          slot->settled = CancellationToken();
          fills_here = true;
          break;
        case Slot::State::Filling:
          settled = slot->settled;
          ++waiting_;
          break;
      }
    }
    if (filled) co_return stored;
    if (fills_here) {
      // Lives in the coroutine's frame, so an exception from the procedure or the destruction of
      // the coroutine also frees the slot and wakes the waiters.
      FillGuard guard(*this, slot);
      std::optional<ToolDecision> decision = co_await procedure();
      guard.store(decision);
      co_return decision;
    }
    WaitCount counted(*this);
    if (scope.is_cancelled()) co_return std::nullopt;
    const std::size_t first = co_await common::async::first_ready(scope.wait_quietly(), settled.wait_quietly());
    // Index 0 is the review's own scope; otherwise the fill has ended and the loop reads what it
    // left.
    if (first == 0) co_return std::nullopt;
  }
}

std::size_t ToolReviewCache::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

ClaudeControlHandler make_permission_handler(std::shared_ptr<const PermissionContext> context) {
  // Copies the context into each call, because one handler serves many requests.
  return [context = std::move(context)](bj::object request, CancellationToken token) {
    return handle_permission_request(context, std::move(request), std::move(token));
  };
}

Task<std::optional<ToolDecision>> review_native_tool(std::optional<std::string> tool_use_id, std::string name,
                                                     bj::value input, const PermissionContext& context,
                                                     CancellationToken scope) {
  // Marked before any decision, so refused calls count as progress too. The stream lock is
  // released at the end of this block and not held across the wait below.
  if (context.stream) {
    auto held = context.stream->lock();
    held->tool_progress_seen = true;
  }
  // A call without an id never meets an earlier review.
  std::string key = tool_use_id ? *tool_use_id : common::text::new_uuid_v4();
  // The tool's name is part of the text, so reusing an id with another tool is refused just like
  // reusing it with another input.
  bj::object call;
  call["name"] = name;
  call["input"] = input;
  std::string canonical = json::to_string(call);
  // The procedure refers to this coroutine's parameters, which stay alive while it waits here; for
  // that reason name, input and scope are copied and must not be moved away above.
  co_return co_await context.cache->decide(std::move(key), std::move(canonical), scope,
                                           [&] { return decide_tool_call(tool_use_id, name, input, context, scope); });
}

bj::object can_use_tool_reply(const ToolDecision& decision) {
  bj::object reply;
  if (decision.allowed) {
    reply["behavior"] = "allow";
    reply["updatedInput"] = decision.updated_input ? *decision.updated_input : bj::value();
  } else {
    reply["behavior"] = "deny";
    reply["message"] = decision.reason ? bj::value(*decision.reason) : bj::value();
  }
  return reply;
}

bool exceeds_review_limit(const std::optional<std::string>& compact_json) {
  // The limit itself still passes: 100,000 units are reviewed, 100,001 are not.
  return !compact_json || common::text::count_utf16_units(*compact_json) > kMaxReviewedInputUnits;
}

bool exceeds_review_limit(const bj::value& input) {
  // No character takes more than three UTF-8 bytes per UTF-16 unit, so a text
  // past three bytes a unit is too long without being written.
  if (!json::measure(input, 3 * kMaxReviewedInputUnits)) return true;
  // The exact count is still needed: 200,000 ASCII characters stay below the 300,000 bytes allowed
  // above, yet are twice the limit. The explicit optional selects the overload that counts text.
  return exceeds_review_limit(std::optional<std::string>(json::to_string(input)));
}

}  // namespace brackmoor::providers
