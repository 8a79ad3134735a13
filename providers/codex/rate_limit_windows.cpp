/*
 * Turns a provider's JSON allowance reply into LimitWindow records, and such records back into
 * JSON. The protocol picks the Codex or the Claude Code walk over the reply, and both hand their
 * raw values to add_window, which decides whether a window is kept. It gets the label and the
 * reset time from the public helpers further down, which share no state and can be called on their
 * own. A missing or oddly typed value becomes a null pointer or an empty optional on the way, so
 * bad input shortens the list.
 */
#include "providers/codex/rate_limit_windows.h"

#include "common/text/text.h"

#include <boost/json/object.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

// No length is read from a Claude reply, so each key brings its own here, along with its model
// scope. claude_windows looks for exactly these keys and keeps their order.
struct FixedWindow {
  std::string_view key;
  double minutes;
  std::string_view scope;
};
constexpr std::array<FixedWindow, 4> kClaudeWindows = {{{"five_hour", 300, ""},
                                                        {"seven_day", 10'080, ""},
                                                        {"seven_day_opus", 10'080, "opus"},
                                                        {"seven_day_sonnet", 10'080, "sonnet"}}};

/// Present: not missing, null, false, a zero number or an empty text.
bool present(const bj::value* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_bool()) return value->get_bool();
  if (value->is_number()) return value->to_number<double>() != 0.0;
  if (value->is_string()) return !value->get_string().empty();
  // An empty object counts as present; add_window drops it later for want of a percent.
  return true;
}

// Gives null alike for a null pointer, a value that is not an object and an absent key, so lookups
// can be chained without checks between them. The result points into the reply and must not
// outlive it.
const bj::value* member(const bj::value* object, std::string_view key) {
  const bj::object* members = object != nullptr ? object->if_object() : nullptr;
  return members != nullptr ? members->if_contains(key) : nullptr;
}

// Casting a double outside the 64-bit range is undefined, so both ends are caught first. As a
// double kMax rounds up to 2^63, which no longer fits, hence >= and not >. NaN passes both tests,
// so callers must rule it out.
std::int64_t clamp_to_int64(double value) {
  constexpr double kMax = 9'223'372'036'854'775'807.0;
  if (value >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

void add_window(std::vector<LimitWindow>& out, std::string id, const bj::value* percent,
                std::optional<double> minutes, const bj::value* reset, std::string scope) {
  if (percent == nullptr || !percent->is_number()) return;
  const double used = percent->to_number<double>();
  if (!std::isfinite(used) || !minutes || !(*minutes > 0) || !std::isfinite(*minutes)) return;
  LimitWindow window;
  window.id = std::move(id);
  // The reply gives the share used, the record the share left: 37.5 used becomes 62.5, and 120
  // used is held at 0.
  window.remaining = std::clamp(100.0 - used, 0.0, 100.0);
  window.minutes = *minutes;
  window.label = window_label(*minutes);
  // An unreadable reset time leaves this field empty but does not cost the window.
  window.resets_at = parse_reset_time(reset);
  window.scope = std::move(scope);
  out.push_back(std::move(window));
}

void claude_windows(const bj::value& reply, std::vector<LimitWindow>& out) {
  const bj::value* available = member(&reply, "rate_limits_available");
  // Only an explicit false ends the walk; a missing or non-boolean flag lets the limits be read.
  if (available != nullptr && available->is_bool() && !available->get_bool()) return;
  const bj::value* limits = member(&reply, "rate_limits");
  if (limits == nullptr || !limits->is_object()) return;
  for (const FixedWindow& fixed : kClaudeWindows) {
    const bj::value* window = member(limits, fixed.key);
    if (!present(window)) continue;
    const bj::value* percent = member(window, "utilization");
    // The second name is tried only when the first is missing or null, not when it has the wrong
    // type.
    if (percent == nullptr || percent->is_null()) percent = member(window, "used_percentage");
    add_window(out, std::string(fixed.key), percent, fixed.minutes, member(window, "resets_at"),
               std::string(fixed.scope));
  }
}

void codex_limit(std::string_view limit_id, const bj::value* limit, std::vector<LimitWindow>& out) {
  if (limit == nullptr || !limit->is_object()) return;
  std::string scope;
  // The limit "codex" keeps an empty scope, meaning the whole account. Another limit is scoped by
  // its model slug, or by its own id when the slug is missing, empty or not a text.
  if (limit_id != "codex") {
    const bj::value* slug = member(limit, "normalModelSlug");
    scope = slug != nullptr && slug->is_string() && !slug->get_string().empty() ? std::string(slug->get_string())
                                                                                : std::string(limit_id);
  }
  for (std::string_view name : {"primary", "secondary"}) {
    const bj::value* window = member(limit, name);
    if (!present(window)) continue;
    const bj::value* length = member(window, "windowDurationMins");
    std::optional<double> minutes;
    if (length != nullptr && length->is_number()) minutes = length->to_number<double>();
    add_window(out, std::string(limit_id) + ":" + std::string(name), member(window, "usedPercent"), minutes,
               member(window, "resetsAt"), scope);
  }
}

void codex_windows(const bj::value& reply, std::vector<LimitWindow>& out) {
  const bj::value* by_id = member(&reply, "rateLimitsByLimitId");
  // A map with entries wins outright and "rateLimits" is then not read; an empty map falls through
  // to it.
  if (by_id != nullptr && by_id->is_object() && !by_id->get_object().empty()) {
    for (const auto& entry : by_id->get_object()) codex_limit(entry.key(), &entry.value(), out);
    return;
  }
  codex_limit("codex", member(&reply, "rateLimits"), out);
}

// Reset texts are read by byte position; a position that is not an ASCII
// digit (a multi-byte character included) makes the text unreadable.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Positions past the end give none, so callers need not measure the text before asking.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<std::int64_t> parse_reset_text(std::string_view raw) {
  const std::string_view text = common::text::trim(raw);
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  if (!year || !month || !day) return std::nullopt;
  int hour = 0, minute = 0, second = 0, millis = 0, offset = 0;
  if (text.size() > 10) {
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    // Hours and minutes end at index 15, so 16 characters are the least. The zone is required too:
    // without one the rest is empty and refused below.
    if (text.size() <= 15 || text[13] != ':') return std::nullopt;
    const auto h = digits(text, 11, 2);
    const auto m = digits(text, 14, 2);
    if (!h || !m) return std::nullopt;
    hour = *h;
    minute = *m;
    std::size_t at = 16;
    if (at < text.size() && text[at] == ':') {
      const auto s = digits(text, at + 1, 2);
      if (!s) return std::nullopt;
      second = *s;
      at += 3;
      if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t run = 0;
        while (at + run < text.size() && text[at + run] >= '0' && text[at + run] <= '9') ++run;
        // Keeps three digits, padding short fractions and cutting long ones: ".5" gives 500,
        // ".123456" gives 123.
        for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < run ? text[at + i] - '0' : 0);
        at += run;
      }
    }
    const std::string_view zone = text.substr(at);
    if (zone == "Z" || zone == "z") {
      offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
      const auto oh = digits(zone, 1, 2);
      const auto om = digits(zone, 4, 2);
      if (!oh || !om) return std::nullopt;
      offset = (*oh * 3600 + *om * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 02:00 at +02:00 is 7'200 - 7'200 = 0 seconds into the
  // day.
  const std::int64_t seconds =
      days_from_civil(*year, *month, *day) * 86'400 + hour * 3'600 + minute * 60 + second - offset;
  return seconds * 1'000 + millis;
}

// Rounds down where C++ division rounds toward zero: -1 by 400 gives -1, not 0. days_from_civil
// needs this for years before 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::vector<LimitWindow> parse_rate_limit_windows(std::string_view protocol, const boost::json::value& reply) {
  std::vector<LimitWindow> windows;
  if (protocol == "codex") {
    codex_windows(reply, windows);
  } else {
    claude_windows(reply, windows);
  }
  return windows;
}

boost::json::array limit_windows_json(const std::vector<LimitWindow>& windows) {
  bj::array list;
  for (const LimitWindow& window : windows) {
    bj::object object;
    object["id"] = window.id;
    // JSON has no NaN or infinity, so a record built elsewhere with such a number is written with
    // null.
    object["remaining"] = std::isfinite(window.remaining) ? bj::value(window.remaining) : bj::value(nullptr);
    object["minutes"] = std::isfinite(window.minutes) ? bj::value(window.minutes) : bj::value(nullptr);
    object["label"] = window.label;
    object["resetsAt"] = window.resets_at ? bj::value(*window.resets_at) : bj::value(nullptr);
    object["scope"] = window.scope;
    list.emplace_back(std::move(object));
  }
  return list;
}

std::optional<std::int64_t> parse_reset_time(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) {
    double number = value->to_number<double>();
    if (!std::isfinite(number)) return std::nullopt;
    // 1'700'000'000 is taken as seconds and becomes 1'700'000'000'000, while that larger number is
    // left as it is.
    if (number < 1e12) number *= 1'000;
    return clamp_to_int64(std::trunc(number));
  }
  if (value->is_string()) return parse_reset_text(value->get_string());
  return std::nullopt;
}

std::string window_label(double minutes) {
  if (minutes == 10'080) return "Weekly";
  if (minutes == 300) return "Five-hour";
  if (minutes == 1'440) return "Daily";
  // Lengths that are not whole days are given in hours: 90 minutes is "1.5-hour", 4'320 is
  // "3-day".
  if (std::fmod(minutes, 1'440) != 0) return format_number(minutes / 60) + "-hour";
  return format_number(minutes / 1'440) + "-day";
}

std::string format_number(double value) {
  if (std::fabs(value) < 1e15 && std::trunc(value) == value) return std::to_string(clamp_to_int64(value));
  // Fixed notation spells out the zeros of very large and very small doubles, over 300 characters
  // at the extremes, hence the large buffer.
  std::array<char, 400> buffer{};
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (error != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

// Counts years from March, so that a leap day falls at the end of its year and the month lengths
// follow one formula. For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306, which add up to
// 719'468 and so give day 0.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
  return era * 146'097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719'468;
}

}  // namespace brackmoor::providers
