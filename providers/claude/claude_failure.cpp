/*
 * Maps a Claude Code turn that did not finish to a ProviderError. stream_end_failure picks a fixed
 * kind and text from the way the output ended. classify_result_failure handles a final result that
 * arrived but failed: it joins the result's texts, looks for an HTTP status first in the result's
 * members and then in the joined text, and lets that status choose kind and sentence. The flags
 * are set last, over whichever error was built. No state is kept between calls.
 */
#include "providers/claude/claude_failure.h"

#include "common/text/text.h"
#include "providers/api/json_fields.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace brackmoor::providers {

namespace claude_failure_impl {

namespace bj = boost::json;

constexpr std::size_t kSummaryChars = 1200;
constexpr std::size_t kSubtypeChars = 80;
constexpr std::string_view kNoSummaryText = "Review the recorded native activity.";
constexpr std::string_view kTryAgainText = "Please try again shortly.";
constexpr std::string_view kWorkMayHaveRunText = "Some work may already have run; review its activity before continuing.";

// The errors' texts, the result text and the extra text, one line feed
// between neighbours; the extra text always takes its place, even empty.
std::string joined_texts(const bj::object& result, std::string_view extra_text) {
  std::string joined;
  // A flag, not joined.empty(), so an empty first text still counts: an empty "result" followed by
  // the extra text "x" gives a line feed and then "x".
  bool first = true;
  const auto add = [&](std::string_view text) {
    if (!first) joined.push_back('\n');
    joined.append(text);
    first = false;
  };
  if (const bj::value* errors = result.if_contains("errors"); errors && errors->is_array()) {
    for (const bj::value& entry : errors->get_array()) {
      if (entry.is_string()) add(entry.get_string());
    }
  }
  if (const bj::value* text = result.if_contains("result"); text && text->is_string()) add(text->get_string());
  add(extra_text);
  return joined;
}

// A JSON integer above zero, or a text of an optional "+" and digits.
std::optional<std::uint64_t> status_member(const bj::object& result, std::string_view key) {
  const bj::value* value = result.if_contains(key);
  if (!value || !(value->is_int64() || value->is_uint64() || value->is_string())) return std::nullopt;
  const std::optional<std::uint64_t> number = json_u64(*value);
  // Zero counts as no status, so the caller goes on to its next source.
  if (!number || *number == 0) return std::nullopt;
  return number;
}

// Plain comparisons stay defined for the negative char values that UTF-8 bytes may have, where
// std::isdigit would not.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_marker_gap(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ':'; }

// Three digits standing alone after "api error", "status code" or "status".
std::optional<std::uint64_t> status_in_text(std::string_view joined) {
  const std::string lowered = common::text::ascii_lowered(joined);
  const std::string_view text = lowered;
  // Each marker is tried over the whole text before the next one, so "status 200, api error 529"
  // gives 529 although the other number comes first.
  for (std::string_view marker : {std::string_view("api error"), std::string_view("status code"),
                                  std::string_view("status")}) {
    // A match without a usable number does not end the search: in "status pending, status: 503"
    // the first hit fails at "p" and the second gives 503.
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + marker.size())) {
      std::size_t next = at + marker.size();
      while (next < text.size() && is_marker_gap(text[next])) ++next;
      // Keeps the three reads below inside the text.
      if (next + 3 > text.size()) continue;
      if (!is_ascii_digit(text[next]) || !is_ascii_digit(text[next + 1]) || !is_ascii_digit(text[next + 2])) continue;
      // A longer number or a word is refused: "status 5031" and "status 503ms" give nothing, while
      // "status 503." gives 503.
      if (next + 3 < text.size()) {
        const char after = text[next + 3];
        if (is_ascii_digit(after) || is_ascii_letter(after) || after == '_') continue;
      }
      return static_cast<std::uint64_t>((text[next] - '0') * 100 + (text[next + 1] - '0') * 10 + (text[next + 2] - '0'));
    }
  }
  return std::nullopt;
}

// 429 is not among them, so by itself a rate limit is neither transient nor retryable.
bool is_transient_status(std::uint16_t status) {
  return status == 500 || status == 502 || status == 503 || status == 504 || status == 529;
}

}  // namespace claude_failure_impl

ProviderError stream_end_failure(CliEndReason code) {
  switch (code) {
    case CliEndReason::InvalidJson:
      return new_provider_error(kProviderErrorProtocol, std::string(kClaudeInvalidOutputText));
    case CliEndReason::LineTooLong:
      return new_provider_error(kProviderErrorUnterminated, std::string(kClaudeOversizedLineText));
    case CliEndReason::OutputLimit:
      return new_provider_error(kProviderErrorUnterminated, std::string(kClaudeOutputLimitText));
    case CliEndReason::InputFailed:
      return new_provider_error(kProviderErrorEnded, std::string(kClaudeInputClosedText));
    // A read error is reported like a normal end of output: either way no final result came.
    case CliEndReason::Eof:
    case CliEndReason::ReadFailed:
      break;
  }
  return new_provider_error(kProviderErrorEnded, std::string(kClaudeExitedText));
}

ProviderError classify_result_failure(const boost::json::object& result, std::string_view extra_text,
                                      bool work_may_have_run, bool retry_hint) {
  namespace impl = claude_failure_impl;
  const std::string joined = impl::joined_texts(result, extra_text);

  // The first source that yields a number wins, so a "status_code" of 500 hides a "status" of 401
  // and whatever the text says.
  std::optional<std::uint64_t> found = impl::status_member(result, "status_code");
  if (!found) found = impl::status_member(result, "status");
  if (!found) found = impl::status_in_text(joined);
  std::optional<std::uint16_t> status;
  // A larger number is dropped, not cut to 16 bits, which would turn 66,065 into 529.
  if (found && *found < 65'536) status = static_cast<std::uint16_t>(*found);

  // The text marker is enough without a status; the message then says "unavailable" and shows no
  // number.
  const bool transient =
      (status && impl::is_transient_status(*status)) || joined.find("overloaded_error") != std::string::npos;
  const std::string_view summary = common::text::truncate_scalars(joined, impl::kSummaryChars);

  ProviderError error;
  // Tested first, so a 401 or 429 whose text holds "overloaded_error" is still reported as
  // temporary.
  if (transient) {
    std::string message = "Claude is temporarily ";
    // An empty optional compares unequal to a number, so this and the comparisons below need no
    // check for a missing status.
    message += status == 529 ? "overloaded" : "unavailable";
    if (status) message += " (" + std::to_string(*status) + ")";
    message += ". ";
    message += work_may_have_run ? impl::kWorkMayHaveRunText : impl::kTryAgainText;
    error = new_provider_error(kProviderErrorUnavailable, std::move(message));
  } else if (status == 401 || status == 403) {
    // The joined text is left out here; only the fixed sentence is shown.
    error = new_provider_error(kProviderErrorSignIn, std::string(kClaudeAuthenticationText));
  } else {
    std::string message = "Claude Code could not finish this request";
    // "success" would contradict the sentence, so it is not shown; "error_max_turns" would appear
    // in brackets after "this request".
    if (const boost::json::value* subtype = result.if_contains("subtype");
        subtype && subtype->is_string() && subtype->get_string() != "success") {
      message += " (";
      message += common::text::truncate_scalars(subtype->get_string(), impl::kSubtypeChars);
      message += ")";
    }
    message += ". ";
    message += summary.empty() ? impl::kNoSummaryText : summary;
    // A 429 keeps this wording and differs only in its kind.
    error = new_provider_error(status == 429 ? kProviderErrorRateLimited : kProviderErrorRequest, std::move(message));
  }
  // Set after the branches because each of them assigns a whole new error, which would wipe
  // earlier values.
  error.http_status = status;
  error.transient = transient;
  // A 529 with the hint and no work is retryable; once work may have run it is not, since a second
  // run could repeat its effects.
  error.retryable = retry_hint && transient && !work_may_have_run;
  error.work_may_have_run = work_may_have_run;
  return error;
}

}  // namespace brackmoor::providers
