#include "shell/link/call_engine.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <mutex>
#include <utility>

#include "shell/link/app_messages.h"

namespace brackmoor::shell {

namespace call_engine_detail {

// Answers its call once; dropped unanswered (the pending entry was replaced
// or thrown away), it answers that the engine went away.
class OneReply {
 public:
  explicit OneReply(CallReplyHandler handler) : handler_(std::move(handler)) {}
  ~OneReply() { deliver(std::unexpected(std::string(kEngineDisconnectedText))); }
  OneReply(const OneReply&) = delete;
  OneReply& operator=(const OneReply&) = delete;

  void deliver(CallReply reply) {
    CallReplyHandler handler;
    {
      std::lock_guard lock(lock_);
      handler = std::exchange(handler_, nullptr);
    }
    if (handler) handler(std::move(reply));
  }

 private:
  std::mutex lock_;
  CallReplyHandler handler_;
};

}  // namespace call_engine_detail

void call_engine(Bridge& bridge, boost::json::object message, CallReplyHandler on_reply) {
  auto reply = std::make_shared<call_engine_detail::OneReply>(std::move(on_reply));
  const std::uint64_t id = new_call_id(bridge);
  if (!add_pending_call(bridge, id, [reply](CallReply answer) { reply->deliver(std::move(answer)); },
                        kPendingCallLimit)) {
    reply->deliver(std::unexpected(std::string(kTooManyPendingCallsText)));
    return;
  }
  message["id"] = id;
  if (auto sent = send_app_message(bridge, message); !sent) {
    remove_pending_call(bridge, id);
    reply->deliver(std::unexpected(std::move(sent.error())));
  }
}

}  // namespace brackmoor::shell
