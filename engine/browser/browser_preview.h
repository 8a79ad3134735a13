// The desktop's "browser-preview": a page opened in the chat's inspector
// browser as an ordinary inspector tab, its screenshot stored as an image
// of the chat and appended in an assistant message.
#pragma once

#include "app-core/core/core_effect.h"
#include "app-core/core/unit.h"
#include "engine/browser/inspector_tabs.h"

#include <boost/json/object.hpp>

#include <memory>

namespace brackmoor::engine::browser_unit {

inline constexpr const char* kOpenProjectChatFirstText = "Open a project chat first.";
inline constexpr const char* kNoInspectorImageText = "The inspector did not capture an image.";
inline constexpr const char* kInvalidCapturedImageText = "Invalid captured image.";
inline constexpr const char* kPreviewMessageText = "Browser inspector capture";
inline constexpr const char* kPreviewImageSource = "browser-preview";

/// The preview of `args`' "url" for the request's chat: the tab's result
/// with "image" and "imageRecord" (without "preview"), and one effect that
/// appends the capture message to the chat.
Task<Result<core::HostActionOutcome>> browser_preview(std::shared_ptr<BrowserInspector> inspector,
                                                      boost::json::object args, core::HostActionContext request,
                                                      const InspectorCalls& calls = controller_inspector_calls());

/// The "browser-preview" host row over `inspector` (without one it answers
/// "The application core is not available.").
core::HostMethodRow browser_preview_row(std::shared_ptr<BrowserInspector> inspector);

}  // namespace brackmoor::engine::browser_unit
