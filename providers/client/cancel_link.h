// The link between a core cancellation scope and the token a request waits on.
#pragma once

#include "common/async/cancellation_token.h"

namespace brackmoor::providers {

/// A token that fires when its scope is cancelled (at once when it already
/// is) and when the link is dropped, so work still holding a copy of the
/// token sees the end of the operation that took the link. The token is a
/// child of the scope: nothing waits on the scope's behalf, and nothing
/// outlives the link.
class CancelLink {
 public:
  explicit CancelLink(const common::async::CancellationToken& scope);
  /// The moved-from link cancels nothing.
  CancelLink(CancelLink&& other) noexcept;
  CancelLink& operator=(CancelLink&& other) noexcept;
  CancelLink(const CancelLink&) = delete;
  CancelLink& operator=(const CancelLink&) = delete;
  /// Cancels the token.
  ~CancelLink();

  /// The linked token; copies fire together with it.
  const common::async::CancellationToken& token() const { return token_; }

 private:
  common::async::CancellationToken token_;
  bool armed_ = true;
};

/// Links a token to the scope (a core CancelHandle).
CancelLink link_cancel_token(const common::async::CancellationToken& scope);

}  // namespace brackmoor::providers
