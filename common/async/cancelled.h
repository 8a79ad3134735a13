// The error of work whose cancellation token fired, and the check that work
// makes before each of its steps.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/errors/core_error.h"

namespace brackmoor::common::async {

/// What a cancelled token without a reason reads as.
inline constexpr const char* kCancelledText = "Cancelled.";

/// The Cancelled error for a cancelled token: its reason, or "Cancelled."
/// when it holds none.
CoreError cancelled_error(const CancellationToken& token);
/// Nothing while `token` is live; its cancelled_error once it fired.
Status ensure_not_cancelled(const CancellationToken& token);

}  // namespace brackmoor::common::async
