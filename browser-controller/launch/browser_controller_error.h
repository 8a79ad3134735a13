// The one error of the browser controller: the launch, every page operation
// and the shutdown fail with one of its ten kinds, each shown by a fixed
// lower-case phrase that the callers wrap into their own sentences.
#pragma once

#include "browser-controller/launch/browser_io_error.h"

#include <cstdint>
#include <string>

namespace brackmoor::browser {

/// The kinds of `BrowserControllerError`, in their declared order.
enum class BrowserControllerErrorKind : std::uint8_t {
  Cancelled,             ///< the operation's token fired
  StartupTimeout,        ///< the launch's one deadline passed
  ExecutableStart,       ///< the profile folder or the process could not be made
  Startup,               ///< a start-up step failed
  Operation,             ///< a page operation failed
  StaleReference,        ///< an element reference the page no longer has
  InvalidNavigationUrl,  ///< a navigation to anything but HTTP(S) without credentials
  ScreenshotTooLarge,    ///< a screenshot over its size limit
  Cleanup,               ///< the shutdown's failures, joined
  StartupAndCleanup,     ///< a failed start whose clean-up failed too
};

/// A failure of the browser controller: its kind and what it carries.
class BrowserControllerError {
 public:
  /// "browser startup was cancelled", for every cancelled operation.
  static BrowserControllerError cancelled();
  /// "browser startup exceeded its time limit".
  static BrowserControllerError startup_timeout();
  /// "browser executable could not be started: {}" with the I/O error.
  static BrowserControllerError executable_start(BrowserIoError io);
  /// "browser startup failed: {}" with the step's text.
  static BrowserControllerError startup(std::string text);
  /// "browser operation failed: {}" with the step's text.
  static BrowserControllerError operation(std::string text);
  /// "page changed or reference is no longer available; take a new observation".
  static BrowserControllerError stale_reference();
  /// "requested navigation URL must be an HTTP(S) URL without credentials".
  static BrowserControllerError invalid_navigation_url();
  /// "screenshot exceeded the configured size limit".
  static BrowserControllerError screenshot_too_large();
  /// "browser cleanup failed: {}" with the failures joined by "; ".
  static BrowserControllerError cleanup(std::string text);
  /// "browser startup failed ({}); cleanup failed ({})": the start-up error's
  /// whole text, then the clean-up error's.
  static BrowserControllerError startup_and_cleanup(std::string startup_text, std::string cleanup_text);

  /// Which kind it is.
  BrowserControllerErrorKind kind() const { return kind_; }
  /// The I/O error of ExecutableStart (empty for the other kinds).
  const BrowserIoError& io() const { return io_; }
  /// The display text.
  std::string text() const;

 private:
  BrowserControllerError(BrowserControllerErrorKind kind, std::string first = {}, std::string second = {},
                         BrowserIoError io = {});

  BrowserControllerErrorKind kind_;
  std::string first_;
  std::string second_;
  BrowserIoError io_;
};

/// The display text of an error, as its kind's phrase with the carried values.
std::string fmt_browser_controller_error(const BrowserControllerError& error);

}  // namespace brackmoor::browser
