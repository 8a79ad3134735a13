/*
 * Builds the controller's errors and turns them into display text. Named factories call the one
 * private constructor with a kind and just the values that kind carries, and text() later picks
 * the phrase by kind and fills those values in. The string fields have no fixed meaning of their
 * own, so a factory and its case in text() must agree on what first_ and second_ hold.
 */
#include "browser-controller/launch/browser_controller_error.h"

#include <fmt/format.h>

#include <utility>

namespace brackmoor::browser {

namespace {

// These are whole messages without placeholders. Kinds that carry a value have their format string
// in text() instead.
constexpr const char* kCancelledText = "browser startup was cancelled";
constexpr const char* kStartupTimeoutText = "browser startup exceeded its time limit";
constexpr const char* kStaleReferenceText = "page changed or reference is no longer available; take a new observation";
constexpr const char* kInvalidNavigationUrlText = "requested navigation URL must be an HTTP(S) URL without credentials";
constexpr const char* kScreenshotTooLargeText = "screenshot exceeded the configured size limit";

}  // namespace

// Arguments a factory leaves out default to empty, so a kind such as Cancelled stores nothing but
// its kind.
BrowserControllerError::BrowserControllerError(BrowserControllerErrorKind kind, std::string first, std::string second,
                                               BrowserIoError io)
    : kind_(kind), first_(std::move(first)), second_(std::move(second)), io_(std::move(io)) {}

BrowserControllerError BrowserControllerError::cancelled() {
  return BrowserControllerError(BrowserControllerErrorKind::Cancelled);
}
BrowserControllerError BrowserControllerError::startup_timeout() {
  return BrowserControllerError(BrowserControllerErrorKind::StartupTimeout);
}
BrowserControllerError BrowserControllerError::executable_start(BrowserIoError io) {
  // The two empty braces fill first_ and second_, so that the error lands in io_, where text()
  // reads it.
  return BrowserControllerError(BrowserControllerErrorKind::ExecutableStart, {}, {}, std::move(io));
}
BrowserControllerError BrowserControllerError::startup(std::string text) {
  return BrowserControllerError(BrowserControllerErrorKind::Startup, std::move(text));
}
BrowserControllerError BrowserControllerError::operation(std::string text) {
  return BrowserControllerError(BrowserControllerErrorKind::Operation, std::move(text));
}
BrowserControllerError BrowserControllerError::stale_reference() {
  return BrowserControllerError(BrowserControllerErrorKind::StaleReference);
}
BrowserControllerError BrowserControllerError::invalid_navigation_url() {
  return BrowserControllerError(BrowserControllerErrorKind::InvalidNavigationUrl);
}
BrowserControllerError BrowserControllerError::screenshot_too_large() {
  return BrowserControllerError(BrowserControllerErrorKind::ScreenshotTooLarge);
}
BrowserControllerError BrowserControllerError::cleanup(std::string text) {
  return BrowserControllerError(BrowserControllerErrorKind::Cleanup, std::move(text));
}
// Both parameters are strings, so swapped arguments would still compile and show each text under
// the wrong label. With "browser startup exceeded its time limit" and "browser cleanup failed:
// proxy close timed out", text() gives "browser startup failed (browser startup exceeded its time
// limit); cleanup failed (browser cleanup failed: proxy close timed out)".
BrowserControllerError BrowserControllerError::startup_and_cleanup(std::string startup_text, std::string cleanup_text) {
  return BrowserControllerError(BrowserControllerErrorKind::StartupAndCleanup, std::move(startup_text),
                                std::move(cleanup_text));
}

std::string BrowserControllerError::text() const {
  // The switch has no default label, so a compiler that warns about unhandled enumerators can
  // point here when a kind is added.
  switch (kind_) {
    case BrowserControllerErrorKind::Cancelled:
      return kCancelledText;
    case BrowserControllerErrorKind::StartupTimeout:
      return kStartupTimeoutText;
    case BrowserControllerErrorKind::ExecutableStart:
      return fmt::format("browser executable could not be started: {}", io_.text());
    case BrowserControllerErrorKind::Startup:
      return fmt::format("browser startup failed: {}", first_);
    case BrowserControllerErrorKind::Operation:
      return fmt::format("browser operation failed: {}", first_);
    case BrowserControllerErrorKind::StaleReference:
      return kStaleReferenceText;
    case BrowserControllerErrorKind::InvalidNavigationUrl:
      return kInvalidNavigationUrlText;
    case BrowserControllerErrorKind::ScreenshotTooLarge:
      return kScreenshotTooLargeText;
    case BrowserControllerErrorKind::Cleanup:
      return fmt::format("browser cleanup failed: {}", first_);
    case BrowserControllerErrorKind::StartupAndCleanup:
      return fmt::format("browser startup failed ({}); cleanup failed ({})", first_, second_);
  }
  // Reached just when kind_ matches no case; the text is then empty.
  return {};
}

std::string fmt_browser_controller_error(const BrowserControllerError& error) { return error.text(); }

}  // namespace brackmoor::browser
