// The engine's host methods that act on the desktop rather than on one
// window: opening addresses and folders outside, the clipboard, the front
// end's folder, the start's readiness, the relaunch, and the dialogs and
// memory figures of dialog_methods.h.
#pragma once

#include <boost/json/fwd.hpp>

#include <string_view>

#include "shell/app/desktop_context.h"
#include "shell/link/host_reply.h"

namespace brackmoor::shell {

inline constexpr std::string_view kMissingPathText = "Missing path";
inline constexpr std::string_view kMissingFrontendRootText = "Missing frontend root";

/// Carries out `method` when it is one of the methods above and answers it
/// through `reply` (at once, or later for the dialogs and "reveal"); false,
/// with `reply` untouched, for every other method. Called where the reader
/// hands the method over: "memory", "dialog-open", "dialog-save" and
/// "error-dialog" on a thread of their own, the rest on the user-interface
/// thread.
bool handle_desktop_method(DesktopContext& ctx, std::string_view method, const boost::json::value& args,
                           HostReply& reply);

}  // namespace brackmoor::shell
