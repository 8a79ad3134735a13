#include "shell/link/call_engine.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <memory>
#include <utility>

#include "shell/link/app_messages.h"

namespace brackmoor::shell {

namespace call_engine_detail {

// Answers once; a slot dropped without an answer answers that it was dropped.
class OneShot {
 public:
  explicit OneShot(CallReplyHandler done, RawReplyHandler raw = {}) : done_(std::move(done)), raw_(std::move(raw)) {}
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot() { settle(std::unexpected(std::string(kCallDroppedText))); }

  void settle(CallReply reply) {
    if (settled_.exchange(true)) return;
    auto done = std::move(done_);
    raw_ = nullptr;
    done(std::move(reply));
  }

  void settle_raw(std::string_view text) {
    if (settled_.exchange(true)) return;
    auto raw = std::move(raw_);
    done_ = nullptr;
    raw(text);
  }

 private:
  std::atomic<bool> settled_{false};
  CallReplyHandler done_;
  RawReplyHandler raw_;
};

}  // namespace call_engine_detail

void call_engine(Bridge& bridge, boost::json::value message, CallReplyHandler done) {
  call_engine(bridge, std::move(message), std::move(done), nullptr);
}

void call_engine(Bridge& bridge, boost::json::value message, CallReplyHandler done, RawReplyHandler raw) {
  using call_engine_detail::OneShot;
  const std::uint64_t id = new_call_id(bridge);
  const bool takes_raw = static_cast<bool>(raw);
  auto slot = std::make_shared<OneShot>(std::move(done), std::move(raw));
  if (!message.is_object()) {
    slot->settle(std::unexpected(std::string("The call is not an object.")));
    return;
  }
  RawReplyHandler raw_reply;
  if (takes_raw) raw_reply = [slot](std::string_view text) { slot->settle_raw(text); };
  const bool added = add_pending_call(
      bridge, id, [slot](CallReply reply) { slot->settle(std::move(reply)); }, kPendingCallLimit,
      std::move(raw_reply));
  if (!added) {
    slot->settle(std::unexpected(std::string(kTooManyCallsText)));
    return;
  }
  message.get_object()["id"] = id;
  if (auto sent = send_app_message(bridge, message); !sent) {
    remove_pending_call(bridge, id);
    slot->settle(std::unexpected(std::move(sent.error())));
  }
}

}  // namespace brackmoor::shell
