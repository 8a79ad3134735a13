/*
 * Forwards the core's cancellation calls to the token. Copies of a handle share one state there,
 * so nothing is kept here.
 */
#include "app-core/cancel/cancel.h"

namespace brackmoor::core {

CancelHandle new_cancel_scope() { return CancelHandle(); }

CancelHandle child_cancel_handle(const CancelHandle& parent) { return parent.child(); }

CancelHandle linked_cancel_handle(const CancelHandle& first, const CancelHandle& second) {
  return first.linked_child(second);
}

void cancel_with_reason(const CancelHandle& handle, std::string reason) { handle.cancel(std::move(reason)); }

bool is_cancelled(const CancelHandle& handle) { return handle.is_cancelled(); }

std::optional<std::string> cancel_reason(const CancelHandle& handle) { return handle.reason(); }

common::async::Task<void> wait_cancelled(const CancelHandle& handle) { return handle.wait(); }

// The closure owns a copy of the handle, so the scope lives as long as the check does.
std::function<bool()> cancel_check(const CancelHandle& handle) {
  return [handle] { return handle.is_cancelled(); };
}

// A moved-from guard is disarmed and skips this; an earlier reason stays.
CancelOnDrop::~CancelOnDrop() {
  if (armed_) scope_.cancel(std::move(reason_));
}

}  // namespace brackmoor::core
