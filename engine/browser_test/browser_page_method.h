// "test:browser-page": the page operations of one open browser, for the
// end-to-end tests before any product path reaches them. Registered only in
// builds with fault injection, beside the other browser test methods.
#pragma once

#include "app-core/core/core_effect.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>

#include <memory>
#include <string>

namespace brackmoor::engine {

struct OpenBrowser;
struct BrowserPageScreencasts;

/// The screencasts the method runs, one per browser session at most.
std::shared_ptr<BrowserPageScreencasts> new_browser_page_screencasts();
/// Ends the screencast of `session`, if one runs (its browser is closing).
common::async::Task<void> end_browser_page_screencast(BrowserPageScreencasts& screencasts, std::string session);

/// Runs `args`' "op" on `open` (the browser of `args`' "session"), holding
/// one of its use permits, under a child of its operations' token. The ops:
/// "state", "pages", "open" {"url"}, "select" {"pageId"}, "navigate"
/// {"url"}, "back", "forward", "reload" (these four answer the state),
/// "observe", "click"/"fill"/"press"/"scroll" {"pageId"?, "revision",
/// "reference", "value"/"key"/"deltaX","deltaY"} ("press" without
/// "reference" is a key chord to the live view), "input" {"type", ...},
/// "screenshot", "screencast-start" {"maxWidth", "maxHeight", "quality"}
/// (answers the first frame), "screencast-stop", "console", "frames" and
/// "requests". A controller's failure is the refusal, with its text.
common::async::Task<common::Result<core::HostActionOutcome>> run_browser_page_op(
    std::shared_ptr<OpenBrowser> open, std::shared_ptr<BrowserPageScreencasts> screencasts, boost::json::object args);

}  // namespace brackmoor::engine
