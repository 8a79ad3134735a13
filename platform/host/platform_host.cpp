/*
 * Runs the platform's desktop requests and program launches behind one shared check of cancel flag
 * and app lock. Requests to the shell and its icon helper go through race_under_scope, which sets
 * the work against the flag and checks again once the work is done. The calls that open a file or
 * an address validate their input, resolve the application, build its arguments and end in
 * open_with_application, which spawns the program and hands the child to a detached reaper. The
 * context is taken by reference, so it must outlive the tasks made from it.
 */
#include "platform/host/platform_host.h"

#include "common/async/race.h"
#include "common/async/timeouts.h"
#include "common/os/child.h"
#include "common/os/orphans.h"
#include "common/text/text.h"
#include "platform/apps/launch_arguments.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brackmoor::platform {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using common::async::CancellationToken;
using common::async::Task;

/// The reason a withdrawn request's scope is cancelled with.
constexpr const char* kCancelledReason = "Cancelled.";
/// How often the members a launched application left in its group are looked for.
constexpr auto kGroupSweepStep = std::chrono::seconds(1);

/// Waits for the flag; once it is set, cancels `scope` so the request it
/// carries is withdrawn. Ends with false when it lost its race.
Task<bool> withdraw_on_flag(CancelFlag cancel, CancellationToken scope) {
  const bool set = co_await cancel.wait_quietly();
  // The token was passed by value, and its copies share one state, so cancelling this one reaches
  // the request that holds the other.
  if (set) scope.cancel(kCancelledReason);
  co_return set;
}

/// Runs `op` under a fresh scope raced against the flag (the flag first);
/// the start check again after `op` finished.
template <class T, class Start>
Task<OperationResult<T>> race_under_scope(const PlatformHostContext& context, CancelFlag cancel, Start start) {
  // Checked before the scope exists, so a flag already set or a locked app means `start` is not
  // called at all.
  if (auto checked = platform_start_check(context, cancel); !checked) co_return std::unexpected(checked.error());
  CancellationToken scope;
  auto result = co_await common::async::detail::first_or_stop(start(scope), withdraw_on_flag(cancel, scope));
  // An empty result means the flag's side ended the race. The flag is read again because it may be
  // set just as the reply arrives; that reply is then dropped and the caller still sees Cancelled.
  if (!result || cancel.is_set()) co_return std::unexpected(OperationError::cancelled());
  // The app can be locked while the operation is suspended. Checking here keeps a reply obtained
  // before the lock from being handed out after it.
  if (auto checked = platform_start_check(context, cancel); !checked) co_return std::unexpected(checked.error());
  // What is unwrapped here is itself an OperationResult, so a failure of the operation passes
  // through unchanged.
  co_return std::move(*result);
}

// File names are raw bytes and need not be UTF-8, while JSON text must be. A name holding the byte
// 0xFF gives nullopt, which callers turn into invalid_path().
std::optional<std::string> path_text(const fs::path& path) {
  if (!common::text::is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

/// Whether a live process other than `leader` is still in group `group`.
bool group_has_members(pid_t group, pid_t leader) {
  DIR* proc = ::opendir("/proc");
  // Without a process list the group counts as empty, which ends the wait in reap_child instead of
  // prolonging it forever.
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only names that are numbers throughout are processes: "self" has no digits to parse, and a
    // name like "12ab" stops before its end. The leader is skipped because reap_child keeps it as
    // a zombie on purpose.
    if (end == entry->d_name || *end != '\0' || pid == leader) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    // A process can vanish between the directory read and this one; it is then simply not a
    // member.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last one. For "42 (a) b) S 1 40" the rest is " S 1 40": state S, parent 1,
    // group 40.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    char state = '?';
    long parent = 0;
    long pgrp = 0;
    if (!(fields >> state >> parent >> pgrp)) continue;
    // Zombies and dead entries keep their group id but no longer run, so counting them would hold
    // up the reaper for processes that have already ended.
    if (pgrp == group && state != 'Z' && state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

/// Collects a launched application's exit, then waits, without ending
/// anything, for what it left in its group. The leader stays unreaped (a
/// zombie) meanwhile, so the group id cannot pass to someone else; once the
/// group is empty the child is let go (which reaps the leader) and the
/// members that came back to this process are reaped.
Task<void> reap_child(common::os::Child child) {
  // Read before the move below, because the id is still needed for the sweep and for reaping after
  // the child object is gone.
  const pid_t group = child.id();
  {
    // The inner block sets the order: `owned` lives through the whole sweep and is destroyed at
    // the closing brace, before the orphaned members are reaped.
    common::os::Child owned = std::move(child);
    // A failed wait is swallowed so that the sweep and the final reaping still take place; this
    // task is detached and has nobody to report to.
    try {
      (void)co_await owned.wait();
    } catch (const boost::system::system_error&) {
    }
    while (group_has_members(group, group)) co_await common::async::sleep_for(kGroupSweepStep);
  }
  (void)common::os::reap_orphaned_members(group);
}

// Typed for void results; callers with another result type take only its error().
OperationResult<void> invalid_path() { return std::unexpected(OperationError::invalid(kPathNotTextText)); }

}  // namespace

// The flag comes before the lock, so a cancelled request on a locked app answers Cancelled, not
// the lock's message.
OperationResult<void> platform_start_check(const PlatformHostContext& context, const CancelFlag& cancel) {
  if (auto checked = check_cancel_flag(cancel); !checked) return checked;
  // Calling an empty std::function would throw, so an absent lock check is skipped and counts as
  // unlocked.
  if (context.ensure_unlocked) {
    if (auto unlocked = context.ensure_unlocked(); !unlocked) {
      return std::unexpected(OperationError::failed(std::move(unlocked.error())));
    }
  }
  return {};
}

Task<OperationResult<bj::value>> platform_host_request(const PlatformHostContext& context, std::string method,
                                                       bj::object args, CancelFlag cancel) {
  // Captures by reference: `method` and `args` live in this coroutine's frame, which stays
  // suspended until the race is over. They are moved out, so the lambda may run only once.
  auto start = [&](CancellationToken scope) -> Task<OperationResult<bj::value>> {
    auto reply = co_await context.send_host_request(std::move(method), std::move(args), std::move(scope));
    if (!reply) co_return std::unexpected(OperationError::failed(reply.error().display()));
    co_return std::move(*reply);
  };
  co_return co_await race_under_scope<bj::value>(context, std::move(cancel), start);
}

Task<OperationResult<void>> reveal_path(const PlatformHostContext& context, fs::path path, CancelFlag cancel) {
  // Checked ahead of the path, so a locked app answers with the lock's message even for a path
  // that is not valid text.
  if (auto checked = platform_start_check(context, cancel); !checked) co_return checked;
  const auto text = path_text(path);
  if (!text) co_return invalid_path();
  bj::object args;
  args["path"] = *text;
  auto reply = co_await platform_host_request(context, "reveal", std::move(args), std::move(cancel));
  if (!reply) co_return std::unexpected(reply.error());
  co_return OperationResult<void>{};
}

Task<OperationResult<PickerOutcome>> open_with_picker(const PlatformHostContext& context, fs::path file,
                                                      std::string title, DiscoveryPlatform platform,
                                                      CancelFlag cancel) {
  if (auto checked = platform_start_check(context, cancel); !checked) co_return std::unexpected(checked.error());
  const auto text = path_text(file);
  if (!text) co_return std::unexpected(invalid_path().error());
  if (platform == DiscoveryPlatform::Windows) {
    bj::object args;
    args["path"] = *text;
    auto reply = co_await platform_host_request(context, "open-with-dialog", std::move(args), std::move(cancel));
    if (!reply) co_return std::unexpected(reply.error());
    const auto* object = reply->if_object();
    const auto* cancelled = object ? object->if_contains("cancelled") : nullptr;
    // Only a boolean true counts as a dismissal. A missing key, another type or a reply that is no
    // object means the system dialog took over. This reply spells its key "cancelled"; the one
    // from "dialog-open" below uses "canceled".
    if (cancelled && cancelled->is_bool() && cancelled->get_bool()) co_return PickerOutcome(NothingChosen{});
    co_return PickerOutcome(SystemPicker{});
  }
  bj::object args;
  args["title"] = std::move(title);
  args["properties"] = bj::array{"openFile"};
  args["defaultPath"] = platform == DiscoveryPlatform::MacOs ? "/Applications/" : "/usr/bin/";
  if (platform == DiscoveryPlatform::MacOs) {
    args["filters"] = bj::array{bj::object{{"name", "Applications"}, {"extensions", bj::array{"app"}}}};
  }
  auto reply = co_await platform_host_request(context, "dialog-open", std::move(args), std::move(cancel));
  if (!reply) co_return std::unexpected(reply.error());
  const auto* object = reply->if_object();
  if (object == nullptr) co_return PickerOutcome(NothingChosen{});
  const auto* canceled = object->if_contains("canceled");
  if (canceled && canceled->is_bool() && canceled->get_bool()) co_return PickerOutcome(NothingChosen{});
  const auto* paths = object->if_contains("filePaths");
  const auto* array = paths ? paths->if_array() : nullptr;
  // Only the first entry is looked at: [1, "/usr/bin/zed"] chooses nothing, although a later entry
  // is a string.
  if (array && !array->empty() && array->front().is_string()) {
    co_return PickerOutcome(Chosen{fs::path(std::string(array->front().get_string()))});
  }
  co_return PickerOutcome(NothingChosen{});
}

Task<OperationResult<void>> open_with_application(const PlatformHostContext& context, fs::path program,
                                                  std::vector<std::string> arguments, CancelFlag cancel) {
  if (auto checked = platform_start_check(context, cancel); !checked) co_return checked;
  // A relative program would be resolved against the engine's working folder, so it is refused
  // even if such a file exists there.
  if (!program.is_absolute() || !listed_application_exists(program, false)) {
    co_return std::unexpected(OperationError::invalid(kSelectedApplicationUnavailableText));
  }
  common::os::SpawnOptions options;
  options.program = program.native();
  options.args = std::move(arguments);
  options.stdin_mode = common::os::Stdio::Null;
  options.stdout_mode = common::os::Stdio::Null;
  options.stderr_mode = common::os::Stdio::Null;
  options.remove_environment.assign(std::begin(kLaunchRemovedVariables), std::end(kLaunchRemovedVariables));
  // The last point at which the flag or the lock can stop the launch; once spawned, the program is
  // not ended by a later cancel.
  if (auto checked = platform_start_check(context, cancel); !checked) co_return checked;
  const auto executor = co_await asio::this_coro::executor;
  auto child = common::os::Child::spawn(executor, options);
  if (!child) co_return std::unexpected(OperationError::failed(kSelectedApplicationFailedText));
  // The child moves into the detached task, so this call returns without waiting for the program,
  // and its exit code does not affect the result.
  asio::co_spawn(executor, reap_child(std::move(*child)), asio::detached);
  co_return OperationResult<void>{};
}

Task<OperationResult<std::optional<std::string>>> application_icon_data_url(const PlatformHostContext& context,
                                                                            fs::path path, CancelFlag cancel) {
  if (auto checked = platform_start_check(context, cancel); !checked) co_return std::unexpected(checked.error());
  const auto text = path_text(path);
  if (!text) co_return std::unexpected(invalid_path().error());
  // No helper means no icon, not an error; a path that is not text has already been refused above.
  if (!context.file_icon) co_return std::optional<std::string>();
  auto start = [&](CancellationToken scope) -> Task<OperationResult<std::optional<std::string>>> {
    auto icon = co_await context.file_icon(*text, std::move(scope));
    if (!icon) co_return std::unexpected(OperationError::failed(icon.error().display()));
    // An empty text from the helper is treated as no icon, so callers need not tell the two apart.
    if (*icon && icon->value().empty()) co_return std::optional<std::string>();
    co_return std::move(*icon);
  };
  co_return co_await race_under_scope<std::optional<std::string>>(context, std::move(cancel), start);
}

IconSource listing_icon_source(PlatformHostContext context) {
  // The closure owns its context, but the task it returns refers to that context inside the
  // closure. The IconSource must therefore live until its tasks have finished.
  return [context = std::move(context)](fs::path source,
                                        CancelFlag cancel) -> Task<OperationResult<std::optional<std::string>>> {
    co_return co_await application_icon_data_url(context, std::move(source), std::move(cancel));
  };
}

Task<OperationResult<std::string>> open_file_with_listed_application(const PlatformHostContext& context,
                                                                     ApplicationListing& editors,
                                                                     std::string application_id, fs::path file,
                                                                     CancelFlag cancel) {
  if (auto checked = platform_start_check(context, cancel); !checked) co_return std::unexpected(checked.error());
  if (auto checked = check_file_to_open(file); !checked) co_return std::unexpected(checked.error());
  // The flag is passed as a copy because it is needed again for the check and the launch that
  // follow.
  auto entry = co_await find_listed_application(editors, std::move(application_id), cancel,
                                                kApplicationNoLongerAvailableText, kApplicationMovedText);
  if (!entry) co_return std::unexpected(entry.error());
  // The lookup may have suspended for a rescan, during which the flag or the lock can have
  // changed.
  if (auto checked = platform_start_check(context, cancel); !checked) co_return std::unexpected(checked.error());
  auto arguments = expand_desktop_exec_for_file(entry->name, entry->desktop_file, entry->arguments, file);
  if (!arguments) co_return std::unexpected(arguments.error());
  auto opened = co_await open_with_application(context, entry->path, std::move(*arguments), std::move(cancel));
  if (!opened) co_return std::unexpected(opened.error());
  // The name is moved out only after the launch succeeded; the expansion above still needed it.
  co_return std::move(entry->name);
}

Task<OperationResult<void>> open_file_with_chosen_application(const PlatformHostContext& context, fs::path application,
                                                              DiscoveryPlatform platform, fs::path file,
                                                              CancelFlag cancel) {
  if (auto checked = platform_start_check(context, cancel); !checked) co_return checked;
  if (auto checked = check_file_to_open(file); !checked) co_return checked;
  if (auto checked = check_chosen_application(application, platform); !checked) co_return checked;
  // The path is one element of the argument list, so spaces in it do not split it.
  std::vector<std::string> arguments{file.native()};
  co_return co_await open_with_application(context, std::move(application), std::move(arguments), std::move(cancel));
}

Task<OperationResult<void>> open_address_with_listed_browser(const PlatformHostContext& context,
                                                             ApplicationListing& browsers, std::string browser_id,
                                                             std::string address, CancelFlag cancel) {
  if (auto checked = platform_start_check(context, cancel); !checked) co_return checked;
  // The caller has approved the address; an option-like text never reaches a browser.
  if (!address.starts_with("https://")) {
    co_return std::unexpected(OperationError::invalid(kOnlyApprovedSignInText));
  }
  auto entry = co_await find_listed_application(browsers, std::move(browser_id), cancel, kBrowserNoLongerAvailableText,
                                                kBrowserMovedText);
  if (!entry) co_return std::unexpected(entry.error());
  if (auto checked = platform_start_check(context, cancel); !checked) co_return checked;
  auto arguments = expand_desktop_exec(entry->name, entry->desktop_file, entry->arguments, address);
  if (!arguments) co_return std::unexpected(arguments.error());
  co_return co_await open_with_application(context, entry->path, std::move(*arguments), std::move(cancel));
}

}  // namespace brackmoor::platform
