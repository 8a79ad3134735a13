/*
 * Turns recent handoff sets into one block of prompt text, an introduction followed by a JSON
 * object, and searches for the fullest version within a token budget. Each attempt renders
 * straight into a string under a byte cap, so fit is judged on the real output rather than an
 * estimate. The search gives up older sets first, then text length, then tool entries, and stops
 * at the first stage that fits. If even the smallest form is too large, the text stays empty and
 * the report says why.
 */
#include "app-core/context/handoff_layer.h"

#include "app-core/context/token_estimate.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <limits>

namespace brackmoor::core {
namespace {

namespace cj = common::json;

// Shrinking by whole sets stops here; from then on the remaining sets lose detail instead. A chat
// with a single set uses one as its floor.
constexpr std::size_t kHandoffFewestSets = 2;
constexpr std::string_view kInsufficientContext = "insufficient-context";

void put_text_member(std::string& out, std::string_view key, std::string_view text) {
  cj::write_string(out, key);
  out += ':';
  cj::write_string(out, text);
}

// The member with `text` cut by excerpt_text, written without a copy of the text.
void put_excerpt_member(std::string& out, std::string_view key, std::string_view text, std::size_t limit) {
  // The limit counts characters while size() counts bytes. A text has at least as many bytes as
  // characters, so one within the limit by bytes needs no scan.
  const std::string_view kept = text.size() <= limit ? text : common::text::truncate_scalars(text, limit);
  put_text_member(out, key, kept);
  if (kept.size() == text.size()) return;
  // The marker goes inside the closing quote.
  static const std::string marker_literal = [] {
    std::string literal;
    cj::write_string(literal, kExcerptMarker);
    return literal.substr(1);
  }();
  // Drops the value's closing quote; the marker literal, stored without its opening quote, brings
  // its own, so the JSON string stays well formed.
  out.pop_back();
  out += marker_literal;
}

// A stored tool entry with its texts cut, nulls left out.
void put_tool_entry(std::string& out, const bj::object& entry, std::size_t character_limit) {
  out += '{';
  // Tracks members actually written, not visited, so a skipped leading member leaves no stray
  // comma.
  bool first = true;
  for (const bj::key_value_pair& member : entry) {
    const bj::value& value = member.value();
    const bool detail = member.key() == "input" || member.key() == "outcome";
    if (detail && character_limit == 0) continue;
    if (value.is_null()) continue;
    if (!first) out += ',';
    first = false;
    if (detail && value.is_string()) {
      put_excerpt_member(out, member.key(), value.get_string(), character_limit);
    } else {
      cj::write_string(out, member.key());
      out += ':';
      cj::write(out, value);
    }
  }
  out += '}';
}

// Appends the layer text; false as soon as it passes `cap` bytes (the text
// is then incomplete), so a rendering that cannot fit costs little.
bool render_layer(std::string& out, std::span<const HandoffSet> sets, std::size_t character_limit,
                  std::size_t tool_limit, std::size_t cap) {
  out += kHandoffIntroduction;
  out += R"({"sets":[)";
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const HandoffSet& set = sets[s];
    if (s != 0) out += ',';
    out += '{';
    put_text_member(out, "messageId", set.message_id);
    out += ',';
    put_text_member(out, "model", set.model);
    out += ',';
    put_text_member(out, "provider", set.provider);
    out += ',';
    put_text_member(out, "responseStatus", set.response_status);
    out += ',';
    put_text_member(out, "ordering", set.ordering);
    out += ',';
    put_excerpt_member(out, "recordedThinking", set.recorded_thinking, character_limit);
    // Entries are taken from the end of the list, so the newest survive a lower limit.
    const std::size_t shown = std::min(set.tools.size(), tool_limit);
    // The recorded call count may exceed the entries held. With 50 calls, 40 entries and a limit
    // of 24, 24 are shown and 26 reported omitted. The comparison keeps the unsigned subtraction
    // from wrapping.
    const std::uint64_t omitted = set.tool_call_count > shown ? set.tool_call_count - shown : 0;
    out += R"(,"toolCallCount":)";
    out += std::to_string(set.tool_call_count);
    out += R"(,"omittedToolCalls":)";
    out += std::to_string(omitted);
    out += R"(,"tools":[)";
    for (std::size_t i = set.tools.size() - shown; i < set.tools.size(); ++i) {
      if (i != set.tools.size() - shown) out += ',';
      put_tool_entry(out, set.tools[i], character_limit);
      if (out.size() > cap) return false;
    }
    out += "]}";
    if (out.size() > cap) return false;
  }
  out += "]}";
  return out.size() <= cap;
}

bj::object layer_report(std::size_t sets, std::size_t available, std::uint64_t budget, std::size_t bytes) {
  return bj::object{{"sets", sets}, {"availableSets", available}, {"budget", budget}, {"used", tokens_of_bytes(bytes)}};
}

}  // namespace

std::string render_handoff_layer(std::span<const HandoffSet> sets, std::size_t character_limit,
                                 std::size_t tool_limit) {
  std::string out;
  // With the largest possible cap the rendering is not cut short, so the result needs no check.
  render_layer(out, sets, character_limit, tool_limit, std::numeric_limits<std::size_t>::max());
  return out;
}

HandoffLayer fit_handoff_layer(std::span<const HandoffSet> sets, std::uint64_t budget_tokens) {
  const std::size_t n = sets.size();
  if (n == 0) return HandoffLayer{{}, layer_report(0, 0, budget_tokens, 0)};
  const std::size_t available = std::min(n, kHandoffSets);
  // At least 1, since n is not 0 here; the countdown below therefore ends before its unsigned
  // counter could wrap.
  const std::size_t fewest = std::min(n, kHandoffFewestSets);
  // A text fits when its bytes, divided by 3 and rounded up, stay within the budget.
  const std::size_t cap = budget_tokens >= std::numeric_limits<std::size_t>::max() / 3
                              ? std::numeric_limits<std::size_t>::max()
                              : static_cast<std::size_t>(budget_tokens) * 3;
  // Shared by both lambdas: fits overwrites it on every attempt and fitted moves it out, so fitted
  // may only follow directly on a successful fits.
  std::string text;
  const auto fits = [&](std::size_t count, std::size_t character_limit, std::size_t tool_limit) {
    text.clear();
    return render_layer(text, sets.subspan(n - count), character_limit, tool_limit, cap);
  };
  const auto fitted = [&](std::size_t count, bool clipped) {
    bj::object report = layer_report(count, available, budget_tokens, text.size());
    // The size was measured for the report before the text is moved away.
    report["clipped"] = clipped;
    return HandoffLayer{std::move(text), std::move(report)};
  };

  // Fewer sets, newest kept.
  for (std::size_t count = available; count >= fewest; --count) {
    if (fits(count, kHandoffThinkingCharacters, kHandoffToolEntries)) return fitted(count, count < available);
  }
  // Shorter texts: the largest character limit that fits, by bisection.
  std::size_t low = 0;
  std::size_t high = kHandoffThinkingCharacters;
  for (;;) {
    // Rounding up guarantees progress: with low 2 and high 3, rounding down would try 2 again
    // forever. From 0 to 4, a fit at 2 and a miss at 3 end with low at 2.
    const std::size_t mid = (low + high + 1) / 2;
    if (fits(fewest, mid, kHandoffToolEntries)) {
      low = mid;
      if (mid >= high) break;
    } else {
      high = mid - 1;
      if (high <= low) break;
    }
  }
  // Renders once more because the last attempt may have failed and left a partial text. It is also
  // the first try of limit 0, which the bisection assumes but does not test.
  if (fits(fewest, low, kHandoffToolEntries)) return fitted(fewest, true);
  // Fewer tool entries, without any texts.
  for (std::size_t tool_limit = kHandoffToolEntries; tool_limit-- > 0;) {
    if (fits(fewest, 0, tool_limit)) {
      HandoffLayer layer = fitted(fewest, true);
      layer.report["toolDetailsLimited"] = true;
      return layer;
    }
  }
  bj::object report = layer_report(0, available, budget_tokens, 0);
  report["clipped"] = true;
  report["reason"] = kInsufficientContext;
  return HandoffLayer{{}, std::move(report)};
}

}  // namespace brackmoor::core
