// The two URL schemes of the shell's pages, on the one web context:
// "brackmoor", the front end's files, and "brackmoor-image", images only the
// engine can produce. Both are secure and CORS-enabled.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace brackmoor::shell {

struct Bridge;

inline constexpr std::string_view kFrontendScheme = "brackmoor";
inline constexpr std::string_view kEngineImageScheme = "brackmoor-image";

/// The label of the window showing `view`, or none for a view of no window
/// of the application. Called on the user-interface thread.
using ViewLabelLookup = std::function<std::optional<std::string>(WebKitWebView* view)>;

/// Registers both schemes on `context`; once per context, on the
/// user-interface thread. "brackmoor" reads the bridge's front-end folder
/// afresh for every request; "brackmoor-image" asks the engine with an
/// "asset" call, only for the main and pet windows showing the shell's own
/// pages, and answers on the user-interface thread once the engine replied.
void register_url_schemes(WebKitWebContext* context, std::shared_ptr<Bridge> bridge, ViewLabelLookup label_of);

}  // namespace brackmoor::shell
