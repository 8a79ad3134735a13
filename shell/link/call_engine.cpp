/*
 * Sends a call to the engine and sees that it is answered once, whichever way it ends. The
 * call_engine overloads all go through start_call, which puts the answer handler into a shared
 * OneShot, registers the call as waiting and then sends the message. The waiting entry and a
 * CallText begun for a long value share that OneShot: the first to answer wins, and the last to
 * let go answers for a call that was dropped.
 */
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
  explicit OneShot(CallReplyHandler done) : done_(std::move(done)) {}
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot() { settle(std::unexpected(std::string(kCallDroppedText))); }

  void settle(CallReply reply) {
    // The exchange lets one caller through even when the reader thread and the calling thread
    // answer together; later answers are ignored.
    if (settled_.exchange(true)) return;
    auto done = std::move(done_);
    done(std::move(reply));
  }

  /// Takes the answer for a long value's text: true once, and `done` is not called.
  bool settle_as_text() {
    if (settled_.exchange(true)) return false;
    done_ = nullptr;
    return true;
  }

 private:
  std::atomic<bool> settled_{false};
  CallReplyHandler done_;
};

// The call's text: handed on only when the value is the call's answer.
class CallText final : public LongValueText {
 public:
  CallText(std::shared_ptr<OneShot> slot, std::unique_ptr<LongValueText> text)
      : slot_(std::move(slot)), text_(std::move(text)) {}
  void append(std::string_view piece) override { text_->append(piece); }
  void finish(std::string line) override {
    // If the call was already answered through `done`, the collected text is discarded unfinished.
    if (slot_->settle_as_text()) text_->finish(std::move(line));
  }

 private:
  std::shared_ptr<OneShot> slot_;
  std::unique_ptr<LongValueText> text_;
};

void start_call(Bridge& bridge, boost::json::value message, CallReplyHandler done, LongValueStart raw) {
  const std::uint64_t id = new_call_id(bridge);
  auto slot = std::make_shared<OneShot>(std::move(done));
  if (!message.is_object()) {
    slot->settle(std::unexpected(std::string("The call is not an object.")));
    return;
  }
  LongValueStart raw_text;
  if (raw) {
    raw_text = [slot, raw = std::move(raw)] { return std::make_unique<CallText>(slot, raw()); };
  }
  // Registered before it is sent, because the engine's answer can reach the reader thread before
  // send_app_message returns.
  const bool added = add_pending_call(
      bridge, id, [slot](CallReply reply) { slot->settle(std::move(reply)); }, kPendingCallLimit, std::move(raw_text));
  if (!added) {
    slot->settle(std::unexpected(std::string(kTooManyCallsText)));
    return;
  }
  message.get_object()["id"] = id;
  if (auto sent = send_app_message(bridge, message); !sent) {
    // The local `slot` keeps the OneShot alive here, so removing the entry cannot answer with the
    // dropped text ahead of the writer's error.
    remove_pending_call(bridge, id);
    slot->settle(std::unexpected(std::move(sent.error())));
  }
}

}  // namespace call_engine_detail

void call_engine(Bridge& bridge, boost::json::value message, CallReplyHandler done) {
  call_engine_detail::start_call(bridge, std::move(message), std::move(done), nullptr);
}

void call_engine(Bridge& bridge, boost::json::value message, CallReplyHandler done, RawReplyHandler raw) {
  LongValueStart start;
  if (raw) start = [raw = std::move(raw)] { return collected_value(raw); };
  call_engine_detail::start_call(bridge, std::move(message), std::move(done), std::move(start));
}

void call_engine(Bridge& bridge, boost::json::value message, CallReplyHandler done, LongValueStart raw) {
  call_engine_detail::start_call(bridge, std::move(message), std::move(done), std::move(raw));
}

}  // namespace brackmoor::shell
