#include "common/text/time.h"

#include <chrono>

#include <fmt/format.h>

namespace brackmoor::common::text {
namespace {

using namespace std::chrono;

constexpr std::int64_t kMsPerDay = 86'400'000;
// The Gregorian calendar repeats every 400 years, which is this many days.
constexpr std::int64_t kDaysPer400Years = 146'097;

// Floor division, without the overflow of `q * divisor` at the int64 edges.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor, std::int64_t& remainder) {
  std::int64_t q = value / divisor;
  remainder = value % divisor;
  if (remainder < 0) {
    remainder += divisor;
    --q;
  }
  return q;
}

// A cursor over RFC 3339 text; every reader fails on anything unexpected.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool digits(std::size_t count, int& out) {
    if (text_.size() - pos_ < count) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }

  bool literal(char c) { return take_if([c](char x) { return x == c; }); }
  bool either(char a, char b) { return take_if([a, b](char x) { return x == a || x == b; }); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool done() const { return pos_ == text_.size(); }

  // One or more digits, of which at most nine; the milliseconds are the
  // first three, the rest truncated.
  bool fraction(int& ms) {
    int value = 0;
    std::size_t count = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 3) value = value * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0 || count > 9) return false;
    for (std::size_t i = count; i < 3; ++i) value *= 10;
    ms = value;
    return true;
  }

 private:
  template <class Pred>
  bool take_if(Pred pred) {
    if (pos_ >= text_.size() || !pred(text_[pos_])) return false;
    ++pos_;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::int64_t now_unix_ms() {
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string format_rfc3339_ms(std::int64_t unix_ms) {
  std::int64_t ms_of_day = 0;
  const std::int64_t day_number = floor_div(unix_ms, kMsPerDay, ms_of_day);
  // std::chrono's year spans only ±32767; whole 400-year cycles are added
  // back by hand so every int64 time gets its true date.
  std::int64_t day_in_cycle = 0;
  const std::int64_t cycles = floor_div(day_number, kDaysPer400Years, day_in_cycle);
  const year_month_day date{sys_days{days{day_in_cycle}}};
  const std::int64_t year = static_cast<int>(date.year()) + cycles * 400;

  const auto seconds_of_day = ms_of_day / 1000;
  const std::string time = fmt::format(
      "-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<unsigned>(date.month()),
      static_cast<unsigned>(date.day()), seconds_of_day / 3600, seconds_of_day / 60 % 60,
      seconds_of_day % 60, ms_of_day % 1000);
  if (year >= 0 && year <= 9999) return fmt::format("{:04}{}", year, time);
  return fmt::format("{:+05}{}", year, time);
}

std::string now_rfc3339() { return format_rfc3339_ms(now_unix_ms()); }

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  Reader in(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!(in.digits(4, y) && in.literal('-') && in.digits(2, mo) && in.literal('-') &&
        in.digits(2, d) && in.either('T', 't') && in.digits(2, h) && in.literal(':') &&
        in.digits(2, mi) && in.literal(':') && in.digits(2, s))) {
    return std::nullopt;
  }
  if (in.literal('.') && !in.fraction(ms)) return std::nullopt;

  int offset_minutes = 0;
  if (!in.either('Z', 'z')) {
    const bool east = in.peek('+');
    if (!in.either('+', '-')) return std::nullopt;
    int oh = 0, om = 0;
    if (!(in.digits(2, oh) && in.literal(':') && in.digits(2, om))) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (east ? 1 : -1) * (oh * 60 + om);
  }
  if (!in.done()) return std::nullopt;

  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is RFC 3339's leap second; it reads as the next second.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;

  const std::int64_t days_since_epoch = sys_days{date}.time_since_epoch().count();
  const std::int64_t local_seconds = ((std::int64_t{h} * 60 + mi) * 60 + s) - offset_minutes * 60;
  return days_since_epoch * kMsPerDay + local_seconds * 1000 + ms;
}

}  // namespace brackmoor::common::text
