/*
 * Looks a method name up in a small table and runs its row; names the table does not hold go on to
 * the dialog methods. Work that is finished at once returns an Outcome, which the table's lambdas
 * hand to the reply. "reveal" and "relaunch" take the reply themselves, the first because its
 * answer can come from a later D-Bus callback, the second because it answers before it asks for
 * the exit. The state they change, the front end's folder and the exiting flag, lives in the
 * bridge.
 */
#include "shell/app/host_methods.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/os/files.h"
#include "shell/app/dialog_methods.h"
#include "shell/app/launch_context.h"
#include "shell/config/web_processes.h"
#include "shell/link/bridge.h"
#include "shell/pages/host_arguments.h"

namespace brackmoor::shell {

namespace host_methods_detail {

namespace bj = boost::json;
using Outcome = std::expected<bj::value, std::string>;

constexpr std::string_view kFileManagerName = "org.freedesktop.FileManager1";
constexpr std::string_view kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr int kFileManagerTimeoutMs = 10000;
constexpr std::string_view kRelaunchFailedText = "The application could not be started again.";

// Takes ownership of `error`: the message is copied out before the error is freed, so callers must
// not touch it afterwards. A null error still gives a text.
Outcome error_of(GError* error) {
  std::string text = error != nullptr ? error->message : "The system reported an unknown failure.";
  g_clear_error(&error);
  return std::unexpected(std::move(text));
}

Outcome open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  GAppLaunchContext* context = new_launch_context();
  const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
  // The launch context is the caller's to release, on success and on failure alike, so this comes
  // before the result is looked at.
  g_object_unref(context);
  if (!launched) return error_of(error);
  return bj::value(true);
}

Outcome open_external(const bj::value& args) {
  auto target = open_external_target(args);
  if (!target) return std::unexpected(std::string(target.error()));
  return open_with_default_handler(*target);
}

// Makes the path absolute against the working directory without asking whether it exists. The
// overload with an error code does not throw the system's failure; it gives an empty path, and
// then the text goes on as it came.
std::string absolute_path(const std::string& path) {
  std::error_code ignored;
  auto absolute = std::filesystem::absolute(path, ignored);
  return absolute.empty() ? path : absolute.string();
}

// The folder holding `path`, opened with the default handler: the file
// manager's own "show this item" is not there.
void reveal_in_parent(const std::string& path, std::shared_ptr<HostReply> reply) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFile* parent = g_file_get_parent(file);
  // The root folder has no parent, so for "/" the folder itself is opened; for "/home/a/b.txt" it
  // is "/home/a".
  gchar* uri = g_file_get_uri(parent != nullptr ? parent : file);
  reply->answer(open_with_default_handler(uri));
  g_free(uri);
  if (parent != nullptr) g_object_unref(parent);
  g_object_unref(file);
}

// What the D-Bus callback needs after `reveal` has returned. Allocated there, it is owned and
// freed by `reveal_answered`.
struct RevealCall {
  std::string path;
  std::shared_ptr<HostReply> reply;
};

void reveal_answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  // A null answer covers every failure of the call, the timeout and a session without such a file
  // manager included; each falls back to opening the parent folder.
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer != nullptr) {
    g_variant_unref(answer);
    call->reply->answer(bj::value(true));
    return;
  }
  g_clear_error(&error);
  reveal_in_parent(call->path, std::move(call->reply));
}

void reveal(const bj::value& args, HostReply& reply) {
  auto path = host_text_argument(args, "path");
  if (!path) {
    reply.answer(std::unexpected(std::string(kMissingPathText)));
    return;
  }
  // The caller's reply is only a reference, while the D-Bus answer comes after this function has
  // returned, so the reply is moved into shared storage that the callback can hold.
  auto shared = std::make_shared<HostReply>(std::move(reply));
  const std::string absolute = absolute_path(*path);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    reveal_in_parent(absolute, std::move(shared));
    return;
  }
  GFile* file = g_file_new_for_path(absolute.c_str());
  gchar* uri = g_file_get_uri(file);
  const gchar* uris[] = {uri, nullptr};
  const std::string name(kFileManagerName);
  const std::string object(kFileManagerPath);
  // The arguments are copied into the variant and the pending call holds its own reference to the
  // connection, so the address, the file and the bus can be released right after this.
  g_dbus_connection_call(bus, name.c_str(), object.c_str(), name.c_str(), "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs,
                         nullptr, reveal_answered, new RevealCall{absolute, std::move(shared)});
  g_free(uri);
  g_object_unref(file);
  g_object_unref(bus);
}

Outcome set_clipboard(const bj::value& args) {
  // A missing text counts as an empty one, so the call then replaces the clipboard's content with
  // nothing rather than failing.
  const std::string text = host_text_argument(args, "text").value_or("");
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return std::unexpected(std::string("The clipboard is not available."));
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  return bj::value(true);
}

Outcome set_frontend_root(Bridge* bridge, const bj::value& args) {
  auto path = host_text_argument(args, "path");
  if (!path) return std::unexpected(std::string(kMissingFrontendRootText));
  char resolved[PATH_MAX];
  // Resolves links and relative parts and fails when the path does not exist, so the folder stored
  // is an absolute path that was there at this moment.
  if (::realpath(path->c_str(), resolved) == nullptr) return std::unexpected(common::os::describe_errno(errno));
  if (bridge != nullptr) bridge->folders.lock()->frontend_root = resolved;
  return bj::value(true);
}

// Starts this program again, without arguments, once this process has
// ended and so released the single-instance hold: a detached grandchild
// waits for the end, then runs /proc/self/exe. Only system calls after the
// fork: the process has other threads.
bool start_again_after_exit() {
  // A pidfd refers to this very process, so the waiting grandchild cannot be misled by a reused
  // process number. It must be opened before the fork, while getpid still names the process to
  // wait for.
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (self < 0) return false;
  char program[] = "/proc/self/exe";
  char* const argv[] = {program, nullptr};
  // Started again, the program chooses for its web processes afresh.
  std::vector<std::string> entries = without_web_process_variables(environ);
  std::vector<char*> envp;
  // Strings and pointers are prepared before the fork, since allocating in the child could block
  // on a lock another thread held. The pointers refer into `entries`, which must therefore stay
  // unchanged until the exec.
  envp.reserve(entries.size() + 1);
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(self);
    return false;
  }
  if (child == 0) {
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    // Nothing of the running application is kept: neither its lock nor its socket.
    if (::dup2(self, 3) < 0) ::_exit(1);
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) (void)::dup2(devnull, 0);
    // A pidfd becomes readable when its process ends. The wait has no time limit and starts over
    // when a signal interrupts it.
    pollfd ended{.fd = 3, .events = POLLIN, .revents = 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(3);
    if (devnull > 3) ::close(devnull);
    ::execve(program, argv, envp.data());
    ::_exit(127);
  }
  ::close(self);
  // Collects the middle process, which exits without waiting for the grandchild, so this wait is
  // short and leaves no zombie.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "relaunch": the exit goes ahead without asking the engine, and the
// program starts again once this process is gone.
void relaunch(DesktopContext& ctx, HostReply& reply) {
  if (ctx.bridge) ctx.bridge->exiting.store(true);
  if (!start_again_after_exit()) {
    reply.answer(std::unexpected(std::string(kRelaunchFailedText)));
    return;
  }
  reply.answer(bj::value(true));
  if (ctx.request_exit) ctx.request_exit(0);
}

/// One method the desktop serves here, and its work; each answers `reply`
/// itself, now or later.
struct DesktopMethodRow {
  std::string_view method;
  void (*serve)(DesktopContext& ctx, const boost::json::value& args, HostReply& reply);
};

// The array's size must equal the number of rows: a row too few would leave an entry with an empty
// name and a null function.
constexpr std::array<DesktopMethodRow, 5> kDesktopMethods{{
    {"open-external", [](DesktopContext&, const boost::json::value& args, HostReply& reply) {
       reply.answer(open_external(args));
     }},
    {"reveal", [](DesktopContext&, const boost::json::value& args, HostReply& reply) { reveal(args, reply); }},
    {"clipboard", [](DesktopContext&, const boost::json::value& args, HostReply& reply) {
       reply.answer(set_clipboard(args));
     }},
    {"frontend-root", [](DesktopContext& ctx, const boost::json::value& args, HostReply& reply) {
       reply.answer(set_frontend_root(ctx.bridge.get(), args));
     }},
    {"relaunch", [](DesktopContext& ctx, const boost::json::value&, HostReply& reply) { relaunch(ctx, reply); }},
}};

}  // namespace host_methods_detail

bool handle_desktop_method(DesktopContext& ctx, std::string_view method, const boost::json::value& args,
                           HostReply& reply) {
  using namespace host_methods_detail;
  // A match ends the search, and `reply` is not touched before one is found, so the dialog methods
  // receive it unused.
  for (const DesktopMethodRow& row : kDesktopMethods) {
    if (row.method != method) continue;
    row.serve(ctx, args, reply);
    return true;
  }
  return handle_dialog_method(ctx, method, args, reply);
}

}  // namespace brackmoor::shell
