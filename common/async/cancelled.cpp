/*
 * Turns a token's state into a Status: a live token costs one is_cancelled() call, and only a
 * fired one has its error built.
 */
#include "common/async/cancelled.h"

#include <expected>

namespace brackmoor::common::async {

CoreError cancelled_error(const CancellationToken& token) {
  return CoreError::cancelled(token.reason().value_or(kCancelledText));
}

Status ensure_not_cancelled(const CancellationToken& token) {
  if (!token.is_cancelled()) return {};
  return std::unexpected(cancelled_error(token));
}

}  // namespace brackmoor::common::async
