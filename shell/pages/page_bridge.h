// The page side of the bridge between a window's page and the shell:
// `window.__BRACKMOOR_IPC__`, defined by a script at document start, posts
// each call to the web view's message handler "brackmoor" and settles its
// promise with the shell's reply; the shell delivers events by evaluating
// `__BRACKMOOR_IPC__.emit(channel, payload)`.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::shell {

/// The name of every window's message handler.
inline constexpr std::string_view kPageMessageHandler = "brackmoor";
/// The channel on which a page hears that its window closes (the person
/// closed it, or the program ends); the shell goes on once the page has
/// taken it, so what the page keeps synchronously then is kept.
inline constexpr std::string_view kClosingChannel = "brackmoor-closing";

/// The script defining `window.__BRACKMOOR_IPC__` (invoke, listen, emit).
std::string_view page_bridge_script();

/// The script delivering `payload` to the page's listeners of `channel`.
std::string page_event_script(std::string_view channel, const boost::json::value& payload);

/// The script delivering a value given as JSON text (an event too long to
/// read into a tree here) to the page's listeners of `channel`: the text
/// goes in as a string and the page's bridge parses it, so nothing in it
/// runs as script.
std::string page_event_text_script(std::string_view channel, std::string_view payload);

/// The reply for a value given as JSON text: {"ok":true,"value":TEXT}.
std::string page_raw_reply_text(std::string_view value);

/// page_event_text_script written as the payload's text arrives, piece by
/// piece, cut anywhere: the same script once finished.
class PageEventTextScript {
 public:
  /// The script's start; `payload_hint` is room for a payload that long.
  explicit PageEventTextScript(std::string_view channel, std::size_t payload_hint = 0);
  /// The next piece of the payload's text.
  void append(std::string_view piece);
  /// The whole script.
  std::string finish() &&;

 private:
  std::string script_;
};

/// page_raw_reply_text written as the value's text arrives, piece by piece:
/// the same reply once finished.
class PageRawReply {
 public:
  /// The reply's start; `value_hint` is room for a value that long.
  explicit PageRawReply(std::size_t value_hint = 0);
  /// The next piece of the value's text.
  void append(std::string_view piece);
  /// The whole reply.
  std::string finish() &&;

 private:
  std::string text_;
};

/// The reply a page's promise settles with, as the JSON text the page
/// script parses: {"ok":true,"value":...} or {"error":"..."}.
std::string page_reply_text(const std::expected<boost::json::value, std::string>& outcome);

}  // namespace brackmoor::shell
