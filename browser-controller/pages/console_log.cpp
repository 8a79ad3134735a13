/*
 * Turns DevTools events, given as parsed JSON objects, into console log entries with a level,
 * message, source, line and time. Small lookup helpers treat a missing key and a value of the
 * wrong type alike, so an incomplete event still gives an entry with empty parts. Page texts go
 * through one cutting function on their way into an entry, which then owns its copies. The caller
 * passes the time in; the functions here keep no state between calls.
 */
#include "browser-controller/pages/console_log.h"

#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <limits>

namespace brackmoor::browser {

namespace bj = boost::json;

namespace {

// One byte below the message limit: joining stops once the message has more than 3,999 bytes, that
// is, when it already fills the 4,000 the entry can keep.
constexpr std::size_t kArgumentsStopAfter = kEntryMessageBytes - 1;

std::string_view text_of(const bj::object& object, std::string_view key) {
  return common::json::text_member(object, key);
}

// Null both when the key is missing and when its value is not an object, so callers need a single
// check.
const bj::object* object_of(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  return value != nullptr ? value->if_object() : nullptr;
}

/// A protocol line number (zero-based) as the entry's one-based line.
std::optional<std::int64_t> one_based_line(const bj::object& object) {
  const bj::value* value = object.if_contains("lineNumber");
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64() + 1;
  // The strict bound leaves room for the added one. A larger unsigned value matches no branch
  // below and gives no line.
  if (value->is_uint64() && value->get_uint64() < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->get_uint64()) + 1;
  }
  if (value->is_double()) return static_cast<std::int64_t>(value->get_double()) + 1;
  return std::nullopt;
}

}  // namespace

std::string cut_entry_text(std::string_view text, std::size_t limit) {
  return std::string(common::text::truncate_bytes(text, limit));
}

std::uint64_t entry_time_ms(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // A negative count would turn into a huge number in the unsigned casts below.
  if (since.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The time is split into whole seconds and a rest below 1,000 ms: 1.234 s gives 1 and 234, and
  // then 1 * 1,000 + 234 = 1234.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
  const auto whole = static_cast<std::uint64_t>(seconds.count());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The limit is rearranged into a division, so the test itself cannot overflow. When it passes,
  // whole * 1,000 + millis fits.
  if (whole > (kMax - static_cast<std::uint64_t>(millis.count())) / 1'000) return kMax;
  return whole * 1'000 + static_cast<std::uint64_t>(millis.count());
}

std::uint64_t entry_time_now_ms() { return entry_time_ms(std::chrono::system_clock::now()); }

std::string console_argument_text(const bj::object& argument) {
  // A JSON null counts as no value and falls through to the later choices. An argument with type
  // "object", value null and no description therefore reads "object".
  if (const bj::value* value = argument.if_contains("value"); value != nullptr && !value->is_null()) {
    // A string is taken as it is; to_string would put it in quotes and escape it.
    if (const bj::string* text = value->if_string()) return std::string(*text);
    return common::json::to_string(*value);
  }
  if (const bj::value* description = argument.if_contains("description");
      description != nullptr && description->is_string()) {
    return std::string(description->get_string());
  }
  // Stands in for values JSON cannot express, such as NaN, when there is no description.
  if (const bj::value* unserializable = argument.if_contains("unserializableValue");
      unserializable != nullptr && unserializable->is_string()) {
    return std::string(unserializable->get_string());
  }
  return std::string(text_of(argument, "type"));
}

// For example, the arguments "total" and 5 give the message "total 5". Without a usable first
// stack frame the source stays empty and the line unset.
ConsoleEntry console_call_entry(const bj::object& event, std::uint64_t at_ms) {
  std::string message;
  if (const bj::value* args = event.if_contains("args"); args != nullptr && args->is_array()) {
    for (const bj::value& each : args->get_array()) {
      // Tested before each argument, so a call with very many of them does not build text that the
      // final cut would drop.
      if (message.size() > kArgumentsStopAfter) break;
      if (!message.empty()) message.push_back(' ');
      const bj::object* argument = each.if_object();
      // Cutting each argument first bounds the work: at most 3,999 bytes so far, a space and 4,000
      // more make 8,000 before the final cut. An element that is not an object adds empty text.
      message += cut_entry_text(argument != nullptr ? console_argument_text(*argument) : std::string(), kEntryMessageBytes);
    }
  }
  ConsoleEntry entry{.level = std::string(text_of(event, "type")),
                     .message = cut_entry_text(message, kEntryMessageBytes),
                     .source = {},
                     .line = std::nullopt,
                     .at_ms = at_ms};
  const bj::object* stack = object_of(event, "stackTrace");
  const bj::value* frames = stack != nullptr ? stack->if_contains("callFrames") : nullptr;
  // front() needs a non-empty array, hence the last condition.
  if (frames != nullptr && frames->is_array() && !frames->get_array().empty()) {
    if (const bj::object* frame = frames->get_array().front().if_object()) {
      entry.source = cut_entry_text(text_of(*frame, "url"), kEntrySourceBytes);
      entry.line = one_based_line(*frame);
    }
  }
  return entry;
}

ConsoleEntry exception_entry(const bj::object& event, std::uint64_t at_ms) {
  const bj::object* details = object_of(event, "exceptionDetails");
  // An empty object stands in for missing details, so the lookups below find nothing instead of
  // needing null checks. The event still leaves an "error" entry.
  static const bj::object kNone;
  const bj::object& found = details != nullptr ? *details : kNone;
  // This view, like the description that may replace it, points into the event's own strings. It
  // stays valid because the entry copies it before the function returns.
  std::string_view message = text_of(found, "text");
  if (const bj::object* exception = object_of(found, "exception")) {
    if (const bj::value* description = exception->if_contains("description");
        description != nullptr && description->is_string()) {
      message = description->get_string();
    }
  }
  return ConsoleEntry{.level = "error",
                      .message = cut_entry_text(message, kEntryMessageBytes),
                      .source = cut_entry_text(text_of(found, "url"), kEntrySourceBytes),
                      .line = one_based_line(found),
                      .at_ms = at_ms};
}

// dialog_entry words its message by this same test, so a caller that answers the dialog by it logs
// what was done.
bool dialog_is_accepted(const bj::object& event) { return text_of(event, "type") == "beforeunload"; }

// An alert saying "Hi" becomes "alert dismissed: Hi". The cut applies to the joined text, so an
// overlong message loses its end and keeps the type and the answer.
ConsoleEntry dialog_entry(const bj::object& event, std::uint64_t at_ms) {
  const std::string_view how = dialog_is_accepted(event) ? " accepted: " : " dismissed: ";
  std::string message = std::string(text_of(event, "type"));
  message += how;
  message += text_of(event, "message");
  return ConsoleEntry{.level = "dialog",
                      .message = cut_entry_text(message, kEntryMessageBytes),
                      .source = cut_entry_text(text_of(event, "url"), kEntrySourceBytes),
                      .line = std::nullopt,
                      .at_ms = at_ms};
}

// The method goes into the message and the address into the source, under limits of their own:
// 2,048 bytes for the address against 1,000 for the other entries' sources. An event without a
// request object gives an entry with both empty.
ConsoleEntry request_entry(const bj::object& event, std::uint64_t at_ms) {
  const bj::object* request = object_of(event, "request");
  static const bj::object kNone;
  const bj::object& found = request != nullptr ? *request : kNone;
  return ConsoleEntry{.level = "request",
                      .message = cut_entry_text(text_of(found, "method"), kRequestMethodBytes),
                      .source = cut_entry_text(text_of(found, "url"), kRequestUrlBytes),
                      .line = std::nullopt,
                      .at_ms = at_ms};
}

}  // namespace brackmoor::browser
