// Yes-or-no questions that running work puts to the user before it does
// something that needs consent, and the waits for their answers. The
// "approval" command answers them (dispatch.cpp); cancel_pending_user_waits
// (app_core.h) answers every one at once when the app locks or closes.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <string>

namespace brackmoor::core {

class AppCore;

/// The answer to an "approval" command whose id is not waiting (unknown,
/// answered, cancelled or cleared).
inline constexpr const char* kApprovalExpiredText = "This approval has expired.";
/// What a tool call the person declined answers the model.
inline constexpr const char* kUserDeclinedText = "User declined this action. Do not retry it.";

/// Shows `request` to the user as an "approval" event under a new id and
/// waits for the answer: true only when the user accepted. A locked app or a
/// cancelled scope answers false at once, with nothing shown; a scope
/// cancelled while waiting closes the approval ("approval-closed") and
/// answers false.
Task<bool> request_approval(std::shared_ptr<AppCore> core, bj::object request, CancelHandle scope);

/// The approvals waiting for an answer, each as its "approval" event showed
/// it (with the chat and the call it is for, where the request named them),
/// in the order they were asked. A page opened or reloaded while they wait
/// learns of them here.
bj::array pending_approvals(AppCore& core);

/// The approvals of one native terminal session: each request is shown as
/// coming from the session's chat. It holds the core weakly (the host that
/// keeps the sessions belongs to the core), and answers false once the core
/// is gone.
class SessionApprovalGate {
 public:
  SessionApprovalGate(std::string chat_id, std::weak_ptr<AppCore> core)
      : chat_id_(std::move(chat_id)), core_(std::move(core)) {}

  /// The session's chat id.
  const std::string& chat_id() const { return chat_id_; }
  /// request_approval with the request's "chatId" set to the session's
  /// chat; the task does not need the gate to outlive it.
  Task<bool> request_approval(bj::object request, CancelHandle scope) const;

 private:
  std::string chat_id_;
  std::weak_ptr<AppCore> core_;
};

}  // namespace brackmoor::core
