// The shell's file dialogs as the host actions ask for them: the options each
// action sends, the one request they all go through, and how each kind of
// action reads the answer. A dialog may stay open for a long time, so the
// actions that go on to private work look at the app lock and at their scope
// again once it answers, and nothing is read or written before a usable path
// is in hand.
#pragma once

#include "app-core/cancel/cancel.h"
#include "engine/link/desktop_link.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brackmoor::services {
class PrivacyLock;
}  // namespace brackmoor::services

namespace brackmoor::engine::pickers_unit {

inline constexpr const char* kDialogOpenMethod = "dialog-open";
inline constexpr const char* kDialogSaveMethod = "dialog-save";
inline constexpr const char* kNoFilesSelectedText = "No files were selected.";
inline constexpr const char* kNoFileSelectedText = "No file was selected.";
inline constexpr const char* kNoExportLocationText = "No export location was selected.";

/// One dialog as the shell is asked for it.
struct DialogRequest {
  /// "dialog-open" or "dialog-save".
  std::string method;
  /// The request's "args": only the members the action needs, in the order
  /// title, defaultPath, filters, properties (open dialogs: properties first).
  bj::object options;
};

/// Several files of any kind.
DialogRequest pick_files_dialog();
/// Several pictures.
DialogRequest pick_images_dialog();
/// One profile picture.
DialogRequest pick_avatar_dialog();
/// One Markdown file.
DialogRequest pick_markdown_dialog();
/// One folder, which the dialog may make.
DialogRequest pick_directory_dialog();
/// Where the project usage CSV goes; the folder is left to the dialog.
DialogRequest usage_csv_dialog();
/// Where the project usage PDF goes; the folder is left to the dialog.
DialogRequest usage_pdf_dialog();
/// Where a review report goes: "{ref}-review.md" in the project folder, the
/// ref being "project" for a report without one.
DialogRequest review_report_dialog(std::string_view project_folder, std::optional<std::string_view> ref);

/// Shows the dialog through the shell under the action's scope and waits for
/// the answer object; a failed request (too many pending, the shell gone, the
/// scope cancelled, the shell's own error) is the action's error, unchanged.
Task<Result<bj::value>> show_dialog(DesktopLinkPtr link, DialogRequest request, core::CancelHandle scope);

/// What the action replies at once because nothing usable was chosen.
struct DialogReply {
  bj::value value;
};
/// An answer as the action goes on with it: an immediate reply, or what was chosen.
template <class Chosen>
using DialogReading = std::variant<DialogReply, Chosen>;

/// Whether the answer's "canceled" is the JSON value true; false, a missing
/// member or any other value (the text "true" too) is no cancellation.
bool dialog_canceled(const bj::value& answer);

/// The re-check after a dialog of an action that goes on to private work:
/// the app lock (Service "Wrenhollow is locked. Unlock it to continue."),
/// then the request's scope (Cancelled with its reason).
Status recheck_after_dialog(const services::PrivacyLock& lock, const core::CancelHandle& scope);

/// "pick-files", "pick-images": re-checks; cancelled gives []; otherwise the
/// "filePaths" array whatever its elements (the action checks each), and a
/// missing or non-array one is Invalid "No files were selected.".
Result<DialogReading<bj::array>> read_open_files_answer(const bj::value& answer, const services::PrivacyLock& lock,
                                                        const core::CancelHandle& scope);

/// "pick-avatar", "pick-markdown": re-checks; cancelled gives null;
/// otherwise the first element of "filePaths" when it is text, else Invalid
/// "No file was selected.".
Result<DialogReading<std::string>> read_open_file_answer(const bj::value& answer, const services::PrivacyLock& lock,
                                                         const core::CancelHandle& scope);

/// "pick-directory": no re-check and "canceled" not read; the reply is a
/// copy of the first element of a non-empty "filePaths" array, whatever JSON
/// value it is, else null.
bj::value read_directory_answer(const bj::value& answer);

/// "usage-export-csv": "filePath" when text, else the first element of
/// "paths" when text; otherwise the reply {"cancelled": true}.
DialogReading<std::string> read_usage_csv_answer(const bj::value& answer);

/// "usage-export-pdf": "filePath" when text; otherwise {"cancelled": true}.
DialogReading<std::string> read_usage_pdf_answer(const bj::value& answer);

/// "project-work-export": re-checks; cancelled gives {"cancelled": true};
/// otherwise "filePath" when text, else Invalid "No export location was
/// selected.".
Result<DialogReading<std::string>> read_review_report_answer(const bj::value& answer,
                                                             const services::PrivacyLock& lock,
                                                             const core::CancelHandle& scope);

}  // namespace brackmoor::engine::pickers_unit
