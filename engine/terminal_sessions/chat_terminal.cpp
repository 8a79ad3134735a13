// "native-start": a sign-in session, or a chat session with an internal
// chat of its own, in which its tool calls are recorded, and a project-tools
// bridge that serves the program the project's work-board and history tools.
#include "app-core/cancel/cancel.h"
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/readers.h"
#include "app-core/core/saving.h"
#include "app-core/native_sessions/native_session_chats.h"
#include "app-core/native_sessions/native_session_tools.h"
#include "app-core/records/named_settings.h"
#include "common/errors/internal_failure.h"
#include "common/json/json.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "common/text/time.h"
#include "engine/terminal_sessions/terminal_host.h"
#include "files/jobs/job_manager.h"
#include "providers/mcp_bridge/mcp_bridge.h"
#include "providers/native/native_host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <utility>

namespace brackmoor::engine::terminal_sessions_unit {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::CoreError;
using common::async::CancellationToken;

namespace {

constexpr const char* kSessionEndedText = "This native session has ended.";
constexpr const char* kSessionChatTitle = "Native session verification";

bool has_text(const bj::value* value) {
  return value && value->is_string() && !common::text::trim(std::string_view(value->get_string())).empty();
}

// Runs the program's tool calls of one chat session through the core.
class SessionToolGate final : public providers::NativeToolGate {
 public:
  SessionToolGate(std::string chat_id, std::weak_ptr<core::CoreHandleCell> cell, std::function<bool()> locked,
                  CancellationToken session, boost::asio::any_io_executor executor)
      : chat_id_(std::move(chat_id)),
        cell_(std::move(cell)),
        locked_(std::move(locked)),
        session_(std::move(session)),
        executor_(std::move(executor)) {}

  Task<providers::NativeToolResult> call_tool(std::string name, bj::value arguments, CancellationToken token) override {
    if (session_.is_cancelled()) co_return std::unexpected(std::string(kSessionEndedText));
    if (locked_ && locked_()) co_return std::unexpected(std::string("Workspace locked."));
    auto core = core::application_core(cell_);
    if (!core) co_return std::unexpected(core.error().display());
    // The call's own scope; the bridge's end cancels it too.
    const CancellationToken call = token.child();
    // Set once the call's task has ended, however it ended.
    const CancellationToken finished;
    struct Outcome {
      std::optional<Result<bj::value>> result;
    };
    auto outcome = std::make_shared<Outcome>();
    boost::asio::co_spawn(
        executor_,
        [core = *core, chat = chat_id_, name, arguments = std::move(arguments), call, finished,
         outcome]() mutable -> Task<void> {
          try {
            auto running =
                core::handle_native_session_tool(core, std::move(chat), std::move(name), std::move(arguments), call);
            outcome->result = co_await std::move(running);
          } catch (const boost::system::system_error&) {
            // An aborted wait leaves no result.
          } catch (...) {
            // Nor does a fault, which is reported here: a detached task's end would drop it.
            common::report_exception(std::current_exception());
          }
          finished.cancel();
        },
        boost::asio::detached);
    const CancellationToken either = finished.linked_child(session_);
    co_await either.wait_quietly();
    if (!finished.is_cancelled()) {
      call.cancel("Project operation cancelled.");
      co_await finished.wait_quietly();
    }
    call.cancel("Project operation abandoned.");
    if (!outcome->result) co_return std::unexpected(std::string("Project operation stopped."));
    if (session_.is_cancelled()) co_return std::unexpected(std::string(kSessionEndedText));
    Result<bj::value>& result = *outcome->result;
    if (result) co_return std::move(*result);
    const CoreError& failure = result.error();
    if (failure.kind() == common::CoreErrorKind::Cancelled || failure.kind() == common::CoreErrorKind::Locked) {
      co_return std::unexpected(failure.display());
    }
    co_return bj::value(bj::object{{"error", failure.display()}});
  }

  bool tool_allowed() const override { return !session_.is_cancelled() && !(locked_ && locked_()); }

 private:
  const std::string chat_id_;
  const std::weak_ptr<core::CoreHandleCell> cell_;
  const std::function<bool()> locked_;
  const CancellationToken session_;
  const boost::asio::any_io_executor executor_;
};

// The tools a chat session offers: the work board's and the history's, in
// the catalogue's order.
Result<std::vector<providers::ToolDefinition>> native_session_tools(core::AppCore& core, const std::string& chat_id) {
  auto chat = core::native_session_chat_context(core, chat_id);
  if (!chat) return std::unexpected(std::move(chat.error()));
  std::vector<providers::ToolDefinition> tools;
  if (!core.tools) return tools;
  for (const bj::value& definition : core.tools->definitions(core::native_session_tool_scope(*chat))) {
    const bj::object* object = definition.if_object();
    const bj::value* name = object ? object->if_contains("name") : nullptr;
    if (!name || !name->is_string() || !core::is_project_work_tool(name->get_string())) continue;
    const bj::value* description = object->if_contains("description");
    if (description && !description->is_string()) {
      return std::unexpected(CoreError::invalid("Invalid tool definition: description must be text."));
    }
    const bj::value* parameters = object->if_contains("parameters");
    tools.push_back(providers::ToolDefinition{.name = std::string(name->get_string()),
                                              .description = description ? std::string(description->get_string()) : "",
                                              .parameters = parameters ? *parameters : bj::value()});
  }
  return tools;
}

// Closes a chat session's bridge, then removes its chat when nobody wrote to it.
Task<void> close_session_bridge(std::shared_ptr<providers::ProjectMcpBridge> bridge,
                                std::weak_ptr<core::CoreHandleCell> cell, std::string chat_id) {
  co_await providers::shutdown_project_mcp_bridge(*bridge);
  auto core = core::application_core(cell);
  if (!core) co_return;
  if (!core::discard_empty_native_chat(**core, chat_id)) co_return;
  auto saving = core::save_workspace(*core);
  (void)co_await std::move(saving);
}

// What a chat session's end undoes; runs once, on whatever thread ends it.
struct SessionEnd {
  boost::asio::any_io_executor executor;
  std::shared_ptr<providers::ProjectMcpBridge> bridge;
  CancellationToken session;
  std::string session_id;
  std::string chat_id;
  std::weak_ptr<TerminalSessionHost> host;
  std::weak_ptr<core::CoreHandleCell> cell;
  std::shared_ptr<files::CommandJobManager> jobs;
  std::atomic<bool> ran{false};

  void run() {
    if (ran.exchange(true)) return;
    session.cancel(kSessionEndedText);
    std::error_code ignored;
    fs::remove(bridge->config_path(), ignored);
    if (auto held = host.lock()) held->remove_session_chat(session_id);
    boost::asio::co_spawn(executor, close_session_bridge(bridge, cell, chat_id), boost::asio::detached);
    // The chat's command jobs end on the run time, not on the terminal's thread.
    if (jobs) boost::asio::co_spawn(executor, jobs->shutdown_chat(chat_id), boost::asio::detached);
  }
};

// The internal chat of a chat session, built under the core lock.
core::Chat session_chat(const core::WorkspaceState& workspace, const core::Project& project) {
  core::Chat chat;
  chat.id = common::text::new_uuid_v4();
  chat.project_id = project.id;
  chat.title = kSessionChatTitle;
  chat.access = project.access;
  chat.created_at = common::text::now_rfc3339();
  chat.internal_native = true;
  if (workspace.active_chat_id) {
    const core::Chat* active = core::find_chat(workspace, *workspace.active_chat_id);
    if (active && active->project_id == project.id) {
      if (const bj::value* worktree = active->extra.if_contains("managedWorktree")) {
        chat.extra["managedWorktree"] = *worktree;
      }
    }
  }
  return chat;
}

Task<Result<bj::value>> started_reply(std::expected<files::SessionMetadata, files::FileError> started) {
  if (!started) co_return std::unexpected(terminal_failure(started.error()));
  co_return bj::value(files::serialize_session_metadata(*started));
}

}  // namespace

Task<Result<bj::value>> start_native_terminal(std::shared_ptr<TerminalSessionHost> host, bj::object args,
                                              core::HostActionContext context) {
  const TerminalHostParts& parts = host->parts();
  auto core = core::application_core(parts.core_cell);
  if (!core) co_return std::unexpected(std::move(core.error()));
  const bj::value* requested = args.if_contains("sessionId");
  const std::string session_id = requested && requested->is_string()
                                     ? common::text::ascii_lowered(std::string_view(requested->get_string()))
                                     : common::text::new_uuid_v4();
  auto columns = parse_terminal_dimension(args, "cols");
  if (!columns) co_return std::unexpected(std::move(columns.error()));
  auto rows = parse_terminal_dimension(args, "rows");
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  const core::ClaudeNativeProvider claude = core::claude_native_provider(**core);
  const std::string configured = core::native_claude_executable(claude.setting);
  const CancellationToken token = context.scope.child();

  const bj::value* auth_only = args.if_contains("authOnly");
  if (auth_only && auth_only->is_bool() && auth_only->get_bool()) {
    const bj::value* given = args.if_contains("executable");
    std::string executable = has_text(given) ? std::string(given->get_string()) : configured;
    files::NativeSessionStartRequest request{
        .token = token,
        .columns = *columns,
        .rows = *rows,
        .id = session_id,
        .identity =
            files::AuthOnlySessionIdentity{.owner = files::kAuthOnlyProjectId, .executable = std::move(executable)}};
    auto starting = files::start_native_session(*parts.registry, std::move(request));
    auto started = co_await std::move(starting);
    co_return co_await started_reply(std::move(started));
  }

  if (!context.project) {
    co_return std::unexpected(CoreError::invalid("Open a valid project before starting a native session."));
  }
  const bj::value* enabled = claude.setting.is_object() ? claude.setting.as_object().if_contains("enabled") : nullptr;
  if (!(enabled && enabled->is_bool() && enabled->get_bool()) && !claude.command) {
    co_return std::unexpected(
        CoreError::invalid("Set up Claude Code or enable Native sessions in Configuration first."));
  }
  if (host->chat_of_session(session_id)) {
    co_return std::unexpected(CoreError::invalid("That native session already exists."));
  }
  const std::string executable = !configured.empty() ? configured : claude.command.value_or("");
  if (auto unlocked = core::ensure_core_unlocked(**core); !unlocked) co_return std::unexpected(unlocked.error());
  auto made = with_workspace(**core, [&](core::WorkspaceState& workspace) -> Result<core::Chat> {
    const core::Project* project = core::find_project(workspace, context.project->id);
    if (!project) return std::unexpected(CoreError::invalid(core::kChooseProjectFirstText));
    core::Chat chat = session_chat(workspace, *project);
    workspace.chats.push_back(chat);
    return chat;
  });
  if (!made) co_return std::unexpected(std::move(made.error()));
  const std::string chat_id = made->id;
  if ((*core)->host) (*core)->host->role<core::ChatIndexHost>().index_chat(std::move(*made));
  // Every failure from here on leaves no empty chat behind.
  std::optional<core::NativeChatDiscardGuard> discard(std::in_place, chat_id, *core);
  auto saving = core::save_workspace(*core);
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  if (auto unlocked = core::ensure_core_unlocked(**core); !unlocked) co_return std::unexpected(unlocked.error());
  core = core::application_core(parts.core_cell);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto tools = native_session_tools(**core, chat_id);
  if (!tools) co_return std::unexpected(std::move(tools.error()));

  const CancellationToken session = core::new_cancel_scope();
  auto gate = std::make_shared<SessionToolGate>(chat_id, parts.core_cell, parts.locked, session, parts.executor);
  auto serving = providers::serve_project_mcp_bridge(parts.executor, parts.bridge_folder, std::move(*tools),
                                                     parts.reporting_skill, gate);
  auto served = co_await std::move(serving);
  if (!served) co_return std::unexpected(CoreError::service("The native project-tools bridge could not start."));
  std::shared_ptr<providers::ProjectMcpBridge> bridge = std::move(*served);
  if (!host->add_session_chat(session_id, chat_id)) {
    auto closing = providers::shutdown_project_mcp_bridge(*bridge);
    co_await std::move(closing);
    co_return std::unexpected(CoreError::invalid("That native session already exists."));
  }
  // The end of the session owns the chat from here: it discards it when empty.
  discard->take_chat_id();
  auto end = std::make_shared<SessionEnd>();
  end->executor = parts.executor;
  end->bridge = bridge;
  end->session = session;
  end->session_id = session_id;
  end->chat_id = chat_id;
  end->host = host;
  end->cell = parts.core_cell;
  end->jobs = parts.jobs;
  files::NativeSessionStartRequest request{
      .token = token,
      .columns = *columns,
      .rows = *rows,
      .id = session_id,
      .identity = files::ProjectSessionIdentity{.project_id = context.project->id,
                                                .folder = context.project->root,
                                                .executable = executable,
                                                .mcp_config = bridge->config_path(),
                                                .on_close = [end] { end->run(); }}};
  auto starting = files::start_native_session(*parts.registry, std::move(request));
  auto started = co_await std::move(starting);
  if (!started) end->run();
  co_return co_await started_reply(std::move(started));
}

}  // namespace brackmoor::engine::terminal_sessions_unit
