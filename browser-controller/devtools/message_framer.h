// The DevTools pipe's framing: each message is one JSON text ended by a NUL
// byte, at most 67,108,864 bytes before it. Bytes come in reads of any size,
// so one read may hold parts of several messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brackmoor::browser {

/// The most bytes of one DevTools message, its NUL not counted.
inline constexpr std::size_t kMaxDevToolsMessageBytes = 67'108'864;

/// What MessageFramer::next found.
struct Frame {
  enum class Kind : unsigned char {
    Message,   ///< a whole message in `text`
    Partial,   ///< no NUL yet: feed more bytes
    TooLarge,  ///< the message being gathered passed the limit; the framer is spent
  };
  Kind kind = Kind::Partial;
  /// Message: the text without its NUL; valid until the next feed().
  std::string_view text;
};

/// Gathers the bytes of a pipe into NUL-ended messages. Each byte is looked
/// at once, and an overlong message is refused as soon as it passes the
/// limit, NUL or not, so memory stays within the limit and one read.
class MessageFramer {
 public:
  /// A framer refusing messages over `max_bytes`.
  explicit MessageFramer(std::size_t max_bytes = kMaxDevToolsMessageBytes) : max_bytes_(max_bytes) {}

  /// Appends bytes read; the texts next() gave before become invalid.
  void feed(std::string_view bytes);
  /// The next whole message, or why there is none.
  Frame next();

 private:
  std::size_t max_bytes_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the message being gathered begins
  std::size_t scanned_ = 0;  // bytes already known to hold no NUL from start_
};

}  // namespace brackmoor::browser
