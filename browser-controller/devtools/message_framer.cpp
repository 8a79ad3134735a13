/*
 * Gathers pipe bytes in one buffer and cuts them at NUL bytes, one message per call of next. Used
 * bytes are erased only at the following feed, which keeps the last returned text readable until
 * then.
 */
#include "browser-controller/devtools/message_framer.h"

namespace brackmoor::browser {

void MessageFramer::feed(std::string_view bytes) {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    // Cannot wrap below zero, since scanned_ is never behind start_.
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

Frame MessageFramer::next() {
  const std::size_t nul = buffer_.find('\0', scanned_);
  const std::size_t end = nul == std::string::npos ? buffer_.size() : nul;
  if (end - start_ > max_bytes_) return Frame{Frame::Kind::TooLarge, {}};
  if (nul == std::string::npos) {
    scanned_ = buffer_.size();
    return Frame{Frame::Kind::Partial, {}};
  }
  const std::string_view text = std::string_view(buffer_).substr(start_, nul - start_);
  start_ = scanned_ = nul + 1;
  return Frame{Frame::Kind::Message, text};
}

}  // namespace brackmoor::browser
