/*
 * Builds the core's error values and turns them into text. Each factory fixes the kind and fills
 * just the payload that kind uses, a text or a limit, leaving the other empty or zero. Two
 * renderings then branch on the kind: one yields the sentence for the user, the other a form that
 * names the kind.
 */
#include "common/errors/core_error.h"

#include <fmt/format.h>

namespace brackmoor::common {

CoreError CoreError::invalid(std::string text) {
  return CoreError(CoreErrorKind::Invalid, std::move(text), 0);
}
CoreError CoreError::tool_budget_exceeded(std::uint32_t limit) {
  return CoreError(CoreErrorKind::ToolBudgetExceeded, {}, limit);
}
CoreError CoreError::cancelled(std::string reason) {
  return CoreError(CoreErrorKind::Cancelled, std::move(reason), 0);
}
CoreError CoreError::locked() { return CoreError(CoreErrorKind::Locked, {}, 0); }
CoreError CoreError::service(std::string text) {
  return CoreError(CoreErrorKind::Service, std::move(text), 0);
}
CoreError CoreError::storage(std::string text) {
  return CoreError(CoreErrorKind::Storage, std::move(text), 0);
}

// Invalid, Cancelled, Service and Storage share the default branch and show their carried text
// unchanged, so an empty text displays as an empty string.
std::string CoreError::display() const {
  switch (kind_) {
    case CoreErrorKind::Locked:
      return kLockedText;
    case CoreErrorKind::ToolBudgetExceeded:
      return fmt::format(
          "Reached {} tool calls without a visible assistant update. Provide the user a visible "
          "progress update, then continue the existing task without replaying completed tools; "
          "the blocked tool did not run. To reduce future interruptions, you can increase "
          "Configuration \u2192 Execution \u2192 Tool calls between updates.",
          limit_);
    default:
      return text_;
  }
}

std::string CoreError::debug() const {
  switch (kind_) {
    case CoreErrorKind::Invalid:
      // The debug format quotes and escapes the text, so a line break inside it shows as \n.
      return fmt::format("Invalid({:?})", text_);
    case CoreErrorKind::ToolBudgetExceeded:
      // Doubled braces print as single ones: a limit of 25 gives ToolBudgetExceeded { limit: 25 }.
      return fmt::format("ToolBudgetExceeded {{ limit: {} }}", limit_);
    case CoreErrorKind::Cancelled:
      return fmt::format("Cancelled({:?})", text_);
    case CoreErrorKind::Locked:
      return "Locked";
    case CoreErrorKind::Service:
      return fmt::format("Service({:?})", text_);
    case CoreErrorKind::Storage:
      return fmt::format("Storage({:?})", text_);
  }
  // Reached just for a value outside the enumerators.
  return {};
}

std::string fmt_core_error(const CoreError& error) { return error.display(); }

CoreError new_user_error(std::string text) { return CoreError::invalid(std::move(text)); }

}  // namespace brackmoor::common
