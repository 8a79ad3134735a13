/*
 * Serves the host methods that need the desktop: a method name is looked up in a table, and the
 * function in its row answers the reply. For the file dialogs and the message box, the calling
 * thread posts the building of the dialog to the user-interface thread and sleeps on a future
 * until the dialog's response signal fills the promise. The open-with chooser is instead built
 * directly on the calling thread and carries its reply along until its own signal fires. The
 * memory figures come from texts under /proc, with no dialog involved.
 */
#include "shell/app/dialog_methods.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/os/child.h"
#include "common/text/text.h"
#include "shell/app/launch_context.h"
#include "shell/link/bridge.h"
#include "shell/link/host_request_handler.h"
#include "shell/pages/host_arguments.h"

namespace brackmoor::shell {

namespace dialog_methods_detail {

namespace bj = boost::json;

constexpr std::string_view kDefaultFilterName = "Files";
constexpr std::string_view kUnknownErrorText = "Unknown error";
constexpr std::string_view kDefaultBoxTitle = "Wrenhollow";
// Same text as kMainWindowLabel in desktop_windows.h; the two have to stay equal for dialogs to
// get that window as their parent.
constexpr std::string_view kDialogParent = "main";

// A missing "properties", or one that is not an array, counts as not holding `name`; entries that
// are not texts are passed over.
bool has_property(const bj::value& args, std::string_view name) {
  const bj::value* properties = host_argument(&args, "properties");
  if (!properties || !properties->is_array()) return false;
  for (const bj::value& entry : properties->get_array())
    if (entry.is_string() && entry.get_string() == name) return true;
  return false;
}

// The rest of a "Name:   123 kB" line after `key`, as a number.
std::optional<std::uint64_t> field_of(std::string_view text, std::string_view key) {
  // With key "VmRSS:" the line "VmRSS:   5120 kB" leaves "   5120 kB", then "5120 kB" once the
  // blanks go, and the cut at the first non-digit hands "5120" to parse_u64. The unit is ignored,
  // so callers must know it.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // On a last line without a newline this gives size + 1, which ends the loop.
    at = end + 1;
    // Keys are passed with their colon, so a longer name that begins with the same letters does
    // not match. The first matching line decides.
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    line.remove_prefix(first);
    return common::text::parse_u64(line.substr(0, line.find_first_not_of("0123456789")));
  }
  return std::nullopt;
}

// Reads to the end of the stream instead of asking for the size, since files under /proc report a
// size of 0. A file that cannot be opened, such as the status of a process that has gone, gives an
// empty text, in which field_of finds nothing.
std::string read_proc_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs `build` on the user-interface thread and waits here for the value
// its dialog hands to the promise; none when the application ended first.
template <typename T>
std::optional<T> wait_for_dialog(DesktopContext& ctx, std::function<void(std::shared_ptr<std::promise<T>>)> build) {
  if (!ctx.bridge || !ctx.bridge->handler) return std::nullopt;
  // Shared because std::function needs a copyable closure, while std::promise can only be moved.
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> outcome = promise->get_future();
  if (!ctx.bridge->handler->post_to_ui([build = std::move(build), promise]() mutable { build(std::move(promise)); }))
    return std::nullopt;
  // Gives up this thread's share, leaving the task and then the dialog as the holders. If they are
  // destroyed unanswered, the promise breaks and get() throws; with a share kept here it would
  // wait forever.
  promise.reset();
  try {
    // Blocks the calling thread, so it must not be the user-interface thread: the posted task
    // could then never start.
    return outcome.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the task or its dialog went with the application
  }
}

// Null when no lookup is set; GTK then shows the dialog without a parent.
GtkWindow* dialog_parent(DesktopContext& ctx) {
  return ctx.parent_for != nullptr ? ctx.parent_for(ctx.windows, kDialogParent) : nullptr;
}

// The promise of a dialog, kept by its signal until it answers once.
template <typename T>
struct DialogPromise {
  std::shared_ptr<std::promise<T>> promise;
  // GObject calls this when the handler's closure is finalized, as happens when the dialog goes
  // away. Deleting a promise that is still unanswered wakes the waiting thread with a broken
  // promise.
  static void release(gpointer data, GClosure*) { delete static_cast<DialogPromise*>(data); }
};

// An existing folder is opened itself. Otherwise "/srv/docs/report.txt" opens "/srv/docs" and, for
// a save, proposes "report.txt" as the name; the other kinds select the file.
void start_in(GtkFileChooser* chooser, const FileDialogOptions& options) {
  if (!options.default_path) return;
  const std::filesystem::path path(*options.default_path);
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  // A path ending in a slash has no file name, so only the folder is set.
  if (!path.has_filename()) return;
  if (options.kind == FileDialogKind::Save)
    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  else
    gtk_file_chooser_set_filename(chooser, path.c_str());
}

void file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<DialogPromise<std::vector<std::string>>*>(data);
  // Stays empty for every response but accept, which file_dialog_answer reports as canceled.
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* entry = files; entry != nullptr; entry = entry->next) {
      // Entries that are not local files are left out.
      if (gchar* local = g_file_get_path(G_FILE(entry->data))) {
        // The JSON answer needs UTF-8, while file names on disk are plain bytes.
        gchar* text = g_filename_display_name(local);
        paths.emplace_back(text);
        g_free(text);
        g_free(local);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  // Emptying the pointer first keeps a second response from setting the value again, which would
  // throw.
  if (pending->promise) std::exchange(pending->promise, nullptr)->set_value(std::move(paths));
  // Drops the reference that show_file_dialog got on creation. It comes last because the end of
  // the dialog also frees `pending`.
  g_object_unref(dialog);
}

void show_file_dialog(DesktopContext& ctx, const FileDialogOptions& options,
                      std::shared_ptr<std::promise<std::vector<std::string>>> promise) {
  // OpenFile and OpenFiles share this action and differ only in the multiple selection set below.
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (options.kind == FileDialogKind::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  if (options.kind == FileDialogKind::OpenFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  // The null labels leave the button texts to GTK.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title ? options.title->c_str() : nullptr, dialog_parent(ctx), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.kind == FileDialogKind::OpenFiles);
  if (options.kind == FileDialogKind::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const FileDialogFilter& wanted : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const std::string& extension : wanted.extensions) {
      const std::string pattern = "*." + extension;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  start_in(chooser, options);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // From here the signal's closure owns the DialogPromise. The function returns without waiting,
  // and file_dialog_response delivers the result later.
  g_signal_connect_data(dialog, "response", G_CALLBACK(file_dialog_response),
                        new DialogPromise<std::vector<std::string>>{std::move(promise)},
                        DialogPromise<std::vector<std::string>>::release, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The response is not looked at: pressing OK and closing the box both count as having seen it.
void box_closed(GtkDialog* box, gint, gpointer data) {
  auto* pending = static_cast<DialogPromise<bool>*>(data);
  if (pending->promise) std::exchange(pending->promise, nullptr)->set_value(true);
  gtk_widget_destroy(GTK_WIDGET(box));
}

void show_error_box(DesktopContext& ctx, const std::string& title, const std::string& message,
                    std::shared_ptr<std::promise<bool>> promise) {
  // The message goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* box = gtk_message_dialog_new(dialog_parent(ctx), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                          "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  g_signal_connect_data(box, "response", G_CALLBACK(box_closed), new DialogPromise<bool>{std::move(promise)},
                        DialogPromise<bool>::release, GConnectFlags{});
  gtk_widget_show_all(box);
  gtk_window_present(GTK_WINDOW(box));
}

void answer_memory(DesktopContext& ctx, const bj::value& args, HostReply& reply) {
  std::vector<pid_t> ids{::getpid()};
  if (ctx.bridge) {
    // The lock lasts only for this block and is released before the /proc files are read.
    auto engine = ctx.bridge->engine_process.lock();
    if (*engine) ids.push_back((*engine)->id());
  }
  std::vector<ProcessMemory> processes;
  for (const pid_t id : ids) {
    // A process that has just ended is left out.
    if (auto resident = resident_kib_of_status(read_proc_file("/proc/" + std::to_string(id) + "/status")))
      processes.push_back({static_cast<std::uint64_t>(id), *resident});
  }
  const bj::value* summary = host_argument(&args, "summary");
  // Only a JSON true asks for the summary; a 1 or the text "true" does not.
  const bool wants_summary = summary && summary->is_bool() && summary->get_bool();
  // Without readable figures both host numbers are reported as 0, and the process list is still
  // answered.
  const auto host = memory_of_meminfo(read_proc_file("/proc/meminfo")).value_or(std::pair<std::uint64_t, std::uint64_t>{0, 0});
  reply.answer(memory_answer(processes, wants_summary, host.first, host.second));
}

// Carries one chooser's state from open_with_dialog to open_with_response, with a reference to
// `file` that the latter releases.
struct OpenWith {
  GFile* file = nullptr;
  std::shared_ptr<HostReply> reply;
};

void open_with_response(GtkDialog* dialog, gint response, gpointer data) {
  // Takes over the object allocated in open_with_dialog, so this handler may run only once for
  // each dialog; destroying the dialog at the end sees to that.
  std::unique_ptr<OpenWith> pending(static_cast<OpenWith*>(data));
  if (response != GTK_RESPONSE_OK) {
    // Spelled "cancelled" here, but "canceled" in the file dialogs' answer.
    pending->reply->answer(bj::value(bj::object{{"cancelled", true}}));
  } else {
    GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog));
    // A one-element list on the stack is enough, as the launch only reads it during the call.
    GList files{pending->file, nullptr, nullptr};
    GError* error = nullptr;
    GAppLaunchContext* context = new_launch_context();
    // With no application chosen the launch is skipped and the failure text is answered. Details
    // in `error` are dropped.
    const bool launched = app != nullptr && g_app_info_launch(app, &files, context, &error);
    g_object_unref(context);
    g_clear_error(&error);
    if (app != nullptr) g_object_unref(app);
    if (launched)
      pending->reply->answer(bj::value(bj::object{{"pickerOpened", true}}));
    else
      pending->reply->answer(std::unexpected(std::string(kOpenWithFailedText)));
  }
  g_object_unref(pending->file);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Makes its toolkit calls directly and returns while the chooser is still open, so it needs the
// user-interface thread and no waiting thread.
void open_with_dialog(DesktopContext& ctx, const bj::value& args, HostReply& reply) {
  auto path = open_with_path(args);
  if (!path) {
    reply.answer(std::unexpected(std::string(kChooseValidFileText)));
    return;
  }
  GFile* file = g_file_new_for_path(path->c_str());
  GtkWidget* dialog = gtk_app_chooser_dialog_new(dialog_parent(ctx), GTK_DIALOG_MODAL, file);
  if (dialog == nullptr) {
    g_object_unref(file);
    reply.answer(std::unexpected(std::string(kOpenWithFailedText)));
    return;
  }
  // The reply is moved out of the caller's hands only now, after the last early return that still
  // has to answer through it.
  auto* pending = new OpenWith{file, std::make_shared<HostReply>(std::move(reply))};
  g_signal_connect(dialog, "response", G_CALLBACK(open_with_response), pending);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace dialog_methods_detail

FileDialogOptions read_file_dialog_options(const boost::json::value& args, bool save) {
  using namespace dialog_methods_detail;
  FileDialogOptions options;
  options.title = host_text_argument(args, "title");
  options.default_path = host_text_argument(args, "defaultPath");
  if (const bj::value* filters = host_argument(&args, "filters"); filters && filters->is_array()) {
    for (const bj::value& element : filters->get_array()) {
      const bj::value* extensions = host_argument(&element, "extensions");
      if (!extensions || !extensions->is_array()) continue;
      FileDialogFilter filter;
      filter.name = host_text_argument(element, "name").value_or(std::string(kDefaultFilterName));
      // The "*" entry is dropped, and a filter left without extensions is dropped with it. So
      // ["txt", "*"] becomes "txt" alone, and ["*"] adds no filter.
      for (const bj::value& extension : extensions->get_array())
        if (extension.is_string() && extension.get_string() != "*") filter.extensions.emplace_back(extension.get_string());
      if (!filter.extensions.empty()) options.filters.push_back(std::move(filter));
    }
  }
  // The order decides: `save` overrides "properties", and "openDirectory" wins over
  // "multiSelections", so asking for both gives a single folder.
  if (save)
    options.kind = FileDialogKind::Save;
  else if (has_property(args, "openDirectory"))
    options.kind = FileDialogKind::OpenFolder;
  else if (has_property(args, "multiSelections"))
    options.kind = FileDialogKind::OpenFiles;
  return options;
}

boost::json::value file_dialog_answer(const std::vector<std::string>& paths) {
  namespace bj = boost::json;
  bj::array all;
  for (const std::string& path : paths) all.emplace_back(path);
  bj::object answer;
  // Two paths "/a" and "/b" give canceled false, filePath "/a" and both in filePaths; no paths
  // give canceled true, a null filePath and an empty array.
  answer["canceled"] = paths.empty();
  answer["filePath"] = paths.empty() ? bj::value(nullptr) : bj::value(paths.front());
  answer["filePaths"] = std::move(all);
  return answer;
}

// Checks the text alone, not whether the file exists.
std::optional<std::string> open_with_path(const boost::json::value& args) {
  using namespace dialog_methods_detail;
  auto path = host_text_argument(args, "path");
  if (!path || !path->starts_with('/')) return std::nullopt;
  for (std::size_t at = 0; at < path->size(); ++at) {
    const auto byte = static_cast<unsigned char>((*path)[at]);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && at + 1 < path->size()) {
      const auto next = static_cast<unsigned char>((*path)[at + 1]);
      if (next >= 0x80 && next <= 0x9F) return std::nullopt;
    }
  }
  return path;
}

std::optional<std::uint64_t> resident_kib_of_status(std::string_view status) {
  return dialog_methods_detail::field_of(status, "VmRSS:");
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> memory_of_meminfo(std::string_view meminfo) {
  using dialog_methods_detail::field_of;
  const auto total = field_of(meminfo, "MemTotal:");
  const auto available = field_of(meminfo, "MemAvailable:");
  if (!total || !available) return std::nullopt;
  // The file counts in units of 1024 bytes, so a MemTotal of 16000 kB becomes 16384000.
  return std::pair(*total * 1024, *available * 1024);
}

boost::json::value memory_answer(const std::vector<ProcessMemory>& processes, bool summary,
                                 std::uint64_t host_total, std::uint64_t host_available) {
  namespace bj = boost::json;
  bj::array entries;
  for (const ProcessMemory& process : processes)
    entries.push_back(bj::object{{"pid", process.pid}, {"memory", bj::object{{"workingSetSize", process.resident_kib}}}});
  if (!summary) return entries;
  // The values are unsigned, so a plain subtraction would wrap to a huge number if more were
  // available than the total.
  const std::uint64_t used = host_total > host_available ? host_total - host_available : 0;
  return bj::object{{"processes", std::move(entries)}, {"hostTotal", host_total}, {"hostUsed", used}};
}

namespace dialog_methods_detail {

void answer_file_dialog(DesktopContext& ctx, const boost::json::value& args, HostReply& reply, bool save) {
  const FileDialogOptions options = read_file_dialog_options(args, save);
  auto paths = wait_for_dialog<std::vector<std::string>>(
      ctx, [&ctx, options](std::shared_ptr<std::promise<std::vector<std::string>>> promise) {
        show_file_dialog(ctx, options, std::move(promise));
      });
  // A canceled dialog still yields an empty list and is answered; only when the wait ended without
  // a value is nothing answered here.
  if (paths) reply.answer(file_dialog_answer(*paths));
}

void answer_error_dialog(DesktopContext& ctx, const boost::json::value& args, HostReply& reply) {
  const std::string title = host_text_argument(args, "title").value_or(std::string(kDefaultBoxTitle));
  const std::string message = host_text_argument(args, "message").value_or(std::string(kUnknownErrorText));
  if (wait_for_dialog<bool>(ctx, [&ctx, title, message](std::shared_ptr<std::promise<bool>> promise) {
        show_error_box(ctx, title, message, std::move(promise));
      }))
    reply.answer(boost::json::value(true));
}

/// One method the dialogs serve, and its work; each answers `reply` itself.
struct DialogMethodRow {
  std::string_view method;
  void (*serve)(DesktopContext& ctx, const boost::json::value& args, HostReply& reply);
};

// The size must match the number of rows: a spare row would have an empty name and a null `serve`,
// which an empty method name would then call.
constexpr std::array<DialogMethodRow, 5> kDialogMethods{{
    {"memory", answer_memory},
    {"dialog-open", [](DesktopContext& ctx, const boost::json::value& args, HostReply& reply) {
       answer_file_dialog(ctx, args, reply, false);
     }},
    {"dialog-save", [](DesktopContext& ctx, const boost::json::value& args, HostReply& reply) {
       answer_file_dialog(ctx, args, reply, true);
     }},
    {"error-dialog", answer_error_dialog},
    {"open-with-dialog", open_with_dialog},
}};

}  // namespace dialog_methods_detail

bool handle_dialog_method(DesktopContext& ctx, std::string_view method, const boost::json::value& args,
                          HostReply& reply) {
  using namespace dialog_methods_detail;
  for (const DialogMethodRow& row : kDialogMethods) {
    if (row.method != method) continue;
    row.serve(ctx, args, reply);
    return true;
  }
  // An unknown method leaves `reply` untouched, so the caller can still answer it.
  return false;
}

}  // namespace brackmoor::shell
