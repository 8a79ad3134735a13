// What the platform asks of the desktop and of new processes: revealing a
// file, the open-with picker, starting an application detached with a file
// or an address, and an application's icon. The desktop link, the shell's
// icon helper and the app lock come in as functions from the engine.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "platform/apps/app_discovery.h"
#include "platform/apps/application_listing.h"
#include "platform/cancel/cancel_flag.h"
#include "platform/cancel/operation_error.h"

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brackmoor::platform {

inline constexpr const char* kSelectedApplicationUnavailableText = "The selected application is no longer available.";
inline constexpr const char* kSelectedApplicationFailedText = "The selected application could not be opened.";
/// A path that cannot be written as JSON text is never sent to the shell.
inline constexpr const char* kPathNotTextText = "This path cannot be shown by the desktop.";
/// A sign-in address that is not an HTTPS address.
inline constexpr const char* kOnlyApprovedSignInText = "Only host-approved HTTPS sign-in URLs can be opened.";
/// The window title of the open-with picker.
inline constexpr const char* kDifferentApplicationTitle = "Use a Different Application";
/// The variables a launched application never inherits.
inline constexpr const char* kLaunchRemovedVariables[] = {"NODE_OPTIONS", "ELECTRON_RUN_AS_NODE", "NODE_PATH"};

/// One host request to the shell under `scope`: its reply value, or the
/// failure (the link closed, the shell's refusal) as an error.
using HostRequestSender = std::function<common::async::Task<common::Result<boost::json::value>>(
    std::string method, boost::json::object args, common::async::CancellationToken scope)>;
/// The shell's file-icon helper for `path` under `scope`: a data URL, none
/// when it drew no icon, or its failure.
using FileIconHelper = std::function<common::async::Task<common::Result<std::optional<std::string>>>(
    std::string path, common::async::CancellationToken scope)>;
/// The app lock's check: nothing while unlocked, else the lock's message.
using UnlockCheck = std::function<std::expected<void, std::string>()>;

/// What every operation here reaches; made once at the engine's start.
struct PlatformHostContext {
  HostRequestSender send_host_request;  ///< the desktop link
  FileIconHelper file_icon;             ///< the shell's "--file-icon" mode
  UnlockCheck ensure_unlocked;          ///< the app lock; none: never locked
};

/// What the open-with picker gave.
struct NothingChosen {
  bool operator==(const NothingChosen&) const = default;
};
/// The system's own open-with dialog was shown and opens the file itself.
struct SystemPicker {
  bool operator==(const SystemPicker&) const = default;
};
/// The application the user picked.
struct Chosen {
  std::filesystem::path path;
  bool operator==(const Chosen&) const = default;
};
using PickerOutcome = std::variant<NothingChosen, SystemPicker, Chosen>;

/// The start and end check of every operation: Cancelled once the flag is
/// set, then Failed with the lock's message while the app is locked.
OperationResult<void> platform_start_check(const PlatformHostContext& context, const CancelFlag& cancel);

/// One host request, withdrawn when the flag is set first (Cancelled); a
/// failed request is Failed with its text; the start check again after it.
common::async::Task<OperationResult<boost::json::value>> platform_host_request(const PlatformHostContext& context,
                                                                               std::string method,
                                                                               boost::json::object args,
                                                                               CancelFlag cancel);

/// "reveal" with the path; any reply counts as done.
common::async::Task<OperationResult<void>> reveal_path(const PlatformHostContext& context, std::filesystem::path path,
                                                       CancelFlag cancel);

/// The open-with picker: "dialog-open" for an application (title,
/// ["openFile"], the default folder; macOS adds its filter) or, on Windows,
/// "open-with-dialog" for the file.
common::async::Task<OperationResult<PickerOutcome>> open_with_picker(const PlatformHostContext& context,
                                                                     std::filesystem::path file, std::string title,
                                                                     DiscoveryPlatform platform, CancelFlag cancel);

/// Starts `program` with `arguments` (each one argument, never through a
/// shell), standard streams on /dev/null, the engine's working folder and
/// environment without kLaunchRemovedVariables, in a session of its own.
/// Returns once it runs; a background task on the caller's executor reaps
/// it and what it leaves in its group.
common::async::Task<OperationResult<void>> open_with_application(const PlatformHostContext& context,
                                                                 std::filesystem::path program,
                                                                 std::vector<std::string> arguments, CancelFlag cancel);

/// The icon of `path` from the shell's helper as a data URL; none for no icon.
common::async::Task<OperationResult<std::optional<std::string>>> application_icon_data_url(
    const PlatformHostContext& context, std::filesystem::path path, CancelFlag cancel);

/// The icon source of the listings, over application_icon_data_url.
IconSource listing_icon_source(PlatformHostContext context);

/// Opens `file` with the listed editor `application_id` of `editors`: the
/// entry looked up (one rescan when unknown), checked to still exist, its
/// Exec expanded for the file; answers the editor's name.
common::async::Task<OperationResult<std::string>> open_file_with_listed_application(const PlatformHostContext& context,
                                                                                    ApplicationListing& editors,
                                                                                    std::string application_id,
                                                                                    std::filesystem::path file,
                                                                                    CancelFlag cancel);

/// Opens `file` with an application the user picked (checked for the platform).
common::async::Task<OperationResult<void>> open_file_with_chosen_application(const PlatformHostContext& context,
                                                                             std::filesystem::path application,
                                                                             DiscoveryPlatform platform,
                                                                             std::filesystem::path file,
                                                                             CancelFlag cancel);

/// Opens the checked sign-in `address` in the listed browser `browser_id`
/// of `browsers`.
common::async::Task<OperationResult<void>> open_address_with_listed_browser(const PlatformHostContext& context,
                                                                            ApplicationListing& browsers,
                                                                            std::string browser_id, std::string address,
                                                                            CancelFlag cancel);

}  // namespace brackmoor::platform
