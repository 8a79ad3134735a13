/*
 * Pins the wording that launch errors and exit statuses show, as tables of a value and its
 * expected text. The error table also checks the kind and that the free formatting function agrees
 * with the member text. A separate test checks that the I/O error inside stays readable as a code,
 * not just as words.
 */
#include "browser-controller/launch/browser_controller_error.h"

#include "browser-controller/launch/exit_status_text.h"
#include "common/os/child.h"
#include "common/os/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

using Kind = BrowserControllerErrorKind;

// A system error shows the system's message with its number, as ENOENT gives "(os error 2)". A
// refusal shows its own sentence and no number, although it too carries a code, here EACCES.
TEST(BrowserControllerError, EveryKindShowsItsTextWithWhatItCarries) {
  struct Case {
    BrowserControllerError error;
    Kind kind;
    std::string text;
  };
  // The last row nests whole texts: the cleanup error passed in keeps its own "browser cleanup
  // failed: " prefix inside the parentheses, so both the outer and the inner wording must stay.
  const std::vector<Case> cases = {
      {BrowserControllerError::cancelled(), Kind::Cancelled, "browser startup was cancelled"},
      {BrowserControllerError::startup_timeout(), Kind::StartupTimeout, "browser startup exceeded its time limit"},
      {BrowserControllerError::executable_start(BrowserIoError::system(common::os::error_of(ENOENT))),
       Kind::ExecutableStart, "browser executable could not be started: No such file or directory (os error 2)"},
      {BrowserControllerError::executable_start(
           BrowserIoError::refusal(common::os::error_of(EACCES),
                                   "Browser profile storage must be a real private "
                                   "directory, not a link.")),
       Kind::ExecutableStart,
       "browser executable could not be started: Browser profile storage must be a real private directory, not a "
       "link."},
      {BrowserControllerError::startup("browser closed startup output"), Kind::Startup,
       "browser startup failed: browser closed startup output"},
      {BrowserControllerError::operation("no selected page is available"), Kind::Operation,
       "browser operation failed: no selected page is available"},
      {BrowserControllerError::stale_reference(), Kind::StaleReference,
       "page changed or reference is no longer available; take a new observation"},
      {BrowserControllerError::invalid_navigation_url(), Kind::InvalidNavigationUrl,
       "requested navigation URL must be an HTTP(S) URL without credentials"},
      {BrowserControllerError::screenshot_too_large(), Kind::ScreenshotTooLarge,
       "screenshot exceeded the configured size limit"},
      {BrowserControllerError::cleanup("browser close timed out; proxy close timed out"), Kind::Cleanup,
       "browser cleanup failed: browser close timed out; proxy close timed out"},
      {BrowserControllerError::startup_and_cleanup(BrowserControllerError::startup_timeout().text(),
                                                   BrowserControllerError::cleanup("proxy close timed out").text()),
       Kind::StartupAndCleanup,
       "browser startup failed (browser startup exceeded its time limit); cleanup failed (browser cleanup failed: "
       "proxy close timed out)"},
  };
  for (const auto& [error, kind, text] : cases) {
    // Names the failing row, since the checks share the same lines for the whole table.
    SCOPED_TRACE(text);
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(error.text(), text);
    EXPECT_EQ(fmt_browser_controller_error(error), text);
  }
}

TEST(BrowserControllerError, CarriesItsIoErrorForTheCallerToDecideOn) {
  const auto error = BrowserControllerError::executable_start(BrowserIoError::system(common::os::error_of(EACCES)));
  // Compared with a portable condition rather than a number, so a caller can branch on the cause
  // without parsing text.
  EXPECT_EQ(error.io().code, std::errc::permission_denied);
  // The inner error's text lacks the "browser executable could not be started: " prefix, which the
  // outer error adds.
  EXPECT_EQ(error.io().text(), "Permission denied (os error 13)");
}

TEST(ExitStatusText, WritesAnExitCodeOrTheSignal) {
  struct Case {
    common::os::ExitStatus status;
    std::string text;
  };
  // Code 0 must print as a code: presence decides, not the value, or a normal exit would read as
  // unknown. With neither a code nor a signal the fallback text appears.
  const std::vector<Case> cases = {
      {{.code = 1, .signal = {}}, "exit code: 1"},
      {{.code = 0, .signal = {}}, "exit code: 0"},
      {{.code = {}, .signal = 9}, "signal: 9"},
      {{.code = {}, .signal = {}}, "unknown exit status"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(exit_status_text(status), text);
}

}  // namespace
}  // namespace brackmoor::browser
