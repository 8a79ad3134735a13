// The host methods that wait on the user or the system: the file dialogs,
// the information box, the open-with chooser and the memory figures of the
// shell and its engine. The rules that need no display are here as well.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app/desktop_context.h"
#include "shell/link/host_reply.h"

namespace brackmoor::shell {

inline constexpr std::string_view kChooseValidFileText = "Choose a valid file to open.";
inline constexpr std::string_view kOpenWithFailedText = "The system Open With dialog could not open.";

/// What a file dialog asks for.
enum class FileDialogKind { OpenFile, OpenFiles, OpenFolder, Save };

/// One filter of a file dialog: a name and the extensions it lets through.
struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;
  friend bool operator==(const FileDialogFilter&, const FileDialogFilter&) = default;
};

/// The file dialog "dialog-open" or "dialog-save" asks for.
struct FileDialogOptions {
  FileDialogKind kind = FileDialogKind::OpenFile;
  std::optional<std::string> title;         ///< "title" when a text
  std::optional<std::string> default_path;  ///< "defaultPath" when a text
  std::vector<FileDialogFilter> filters;
  friend bool operator==(const FileDialogOptions&, const FileDialogOptions&) = default;
};

/// Reads the arguments of "dialog-open" (`save` false) or "dialog-save".
FileDialogOptions read_file_dialog_options(const boost::json::value& args, bool save);

/// The answer of a file dialog: {"canceled", "filePath", "filePaths"}.
boost::json::value file_dialog_answer(const std::vector<std::string>& paths);

/// The file "open-with-dialog" may offer: an absolute path without a
/// control character (U+0000–U+001F, U+007F–U+009F); none otherwise.
std::optional<std::string> open_with_path(const boost::json::value& args);

/// One process's memory: its id and resident set in KiB.
struct ProcessMemory {
  std::uint64_t pid = 0;
  std::uint64_t resident_kib = 0;
};

/// The resident set in KiB of a /proc/<pid>/status text ("VmRSS:"), or
/// none without one.
std::optional<std::uint64_t> resident_kib_of_status(std::string_view status);

/// Total and available memory in bytes from a /proc/meminfo text, or none
/// when either line is missing.
std::optional<std::pair<std::uint64_t, std::uint64_t>> memory_of_meminfo(std::string_view meminfo);

/// The "memory" answer for `processes`: the array of {"pid", "memory":
/// {"workingSetSize"}}, or with `summary` the object with "processes",
/// "hostTotal" and "hostUsed" (bytes; used = total - available, never
/// below 0).
boost::json::value memory_answer(const std::vector<ProcessMemory>& processes, bool summary,
                                 std::uint64_t host_total, std::uint64_t host_available);

/// Carries out "memory", "dialog-open", "dialog-save", "error-dialog" or
/// "open-with-dialog" and answers through `reply`; false for every other
/// method. The first four are called on a thread of their own, which waits
/// while the dialog runs on the user-interface thread; "open-with-dialog"
/// on the user-interface thread, answered when its dialog closes.
bool handle_dialog_method(DesktopContext& ctx, std::string_view method, const boost::json::value& args,
                          HostReply& reply);

}  // namespace brackmoor::shell
