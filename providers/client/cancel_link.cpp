/*
 * Ties a child token to one owning link and cancels it when that link is destroyed or overwritten,
 * with `armed_` marking the present owner.
 */
#include "providers/client/cancel_link.h"

#include <utility>

namespace brackmoor::providers {

CancelLink::CancelLink(const common::async::CancellationToken& scope) : token_(scope.child()) {}

CancelLink::CancelLink(CancelLink&& other) noexcept
    : token_(other.token_), armed_(std::exchange(other.armed_, false)) {}

CancelLink& CancelLink::operator=(CancelLink&& other) noexcept {
  if (this != &other) {
    // The old token is cancelled before it is replaced, since no link would be left to do it
    // later.
    if (armed_) token_.cancel();
    token_ = other.token_;
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

CancelLink::~CancelLink() {
  if (armed_) token_.cancel();
}

CancelLink link_cancel_token(const common::async::CancellationToken& scope) { return CancelLink(scope); }

}  // namespace brackmoor::providers
