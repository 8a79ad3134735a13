#include "app-core/loop_guard/loop_guard.h"

#include "app-core/loop_guard/fingerprints.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace brackmoor::core {
namespace {

namespace json = common::json;

// The longest cycle the guard looks for.
constexpr std::size_t kLongestLoopPeriod = 4;
// Equal calls in a row that make a repeated call, and failures in a row
// that make a repeated failure.
constexpr std::size_t kRepeatedCallCount = 4;
constexpr std::size_t kRepeatedFailureCount = 4;
// Times a longer cycle must appear.
constexpr std::size_t kCycleRepeats = 3;

constexpr std::array<std::string_view, 4> kLoopWorkRunningTopLevel = {"queued", "running", "pending", "waiting"};
constexpr std::array<std::string_view, 3> kLoopWorkRunningNested = {"running", "pending", "waiting"};

template <std::size_t N>
bool loop_status_is(const bj::object& object, const std::array<std::string_view, N>& statuses) {
  const bj::value* status = object.if_contains("status");
  if (!status || !status->is_string()) return false;
  const std::string_view text = status->get_string();
  return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
}

// Polling work that is still running is no loop; it starts the watch afresh.
bool reports_work_running(const bj::value& result) {
  const bj::object* object = result.if_object();
  if (!object) return false;
  if (loop_status_is(*object, kLoopWorkRunningTopLevel)) return true;
  if (const bj::value* job = object->if_contains("job"); job && job->is_object()) {
    if (loop_status_is(job->get_object(), kLoopWorkRunningNested)) return true;
  }
  if (const bj::value* jobs = object->if_contains("jobs"); jobs && jobs->is_array()) {
    for (const bj::value& element : jobs->get_array()) {
      if (element.is_object() && loop_status_is(element.get_object(), kLoopWorkRunningNested)) return true;
    }
  }
  return false;
}

// JavaScript's truthiness, which is how tools mean these members.
bool loop_truthy(const bj::value* value) {
  if (!value) return false;
  switch (value->kind()) {
    case bj::kind::null:
      return false;
    case bj::kind::bool_:
      return value->get_bool();
    case bj::kind::int64:
      return value->get_int64() != 0;
    case bj::kind::uint64:
      return value->get_uint64() != 0;
    case bj::kind::double_:
      return value->get_double() != 0.0;  // NaN is true
    case bj::kind::string:
      return !value->get_string().empty();
    case bj::kind::array:
    case bj::kind::object:
      return true;
  }
  return false;
}

bool loop_result_failed(const bj::value& result) {
  const bj::object* object = result.if_object();
  if (!object) return false;
  if (const bj::value* code = object->if_contains("exitCode"); code && code->is_number()) {
    if (code->to_number<double>() > 0) return true;
  }
  if (loop_truthy(object->if_contains("error")) || loop_truthy(object->if_contains("isError"))) return true;
  const bj::value* status = object->if_contains("status");
  return status && status->is_string() && status->get_string() == "failed";
}

// The string itself, or the compact JSON text, cut to its first characters.
std::string loop_preview(const bj::value& result) {
  std::string text;
  if (const bj::string* string = result.if_string()) {
    text = std::string_view(*string);
  } else {
    json::write(text, result);
  }
  std::string_view kept = common::text::truncate_scalars(text, kLoopPreviewCharacters);
  if (!common::text::is_valid_utf8(kept)) return common::text::to_valid_utf8_lossy(kept);
  return std::string(kept);
}

ToolCallRecord loop_call_record(std::string_view name, const bj::value& arguments, const bj::value& result) {
  ToolCallRecord record;
  record.name = std::string(name);
  record.arguments = normalize_loop_value(arguments);
  const std::string result_text = json::to_string(normalize_loop_value(result));
  record.result_digest = common::crypto::sha256_hex(result_text);
  // The compact text of [name, arguments, result], written from its parts
  // so the result is written once.
  std::string call_text = "[";
  json::write_string(call_text, name);
  call_text.push_back(',');
  json::write(call_text, record.arguments);
  call_text.push_back(',');
  call_text += result_text;
  call_text.push_back(']');
  record.cycle_digest = common::crypto::sha256_hex(call_text);
  record.preview = loop_preview(result);
  record.failed = loop_result_failed(result);
  return record;
}

LoopVerdict loop_verdict(std::string message, std::span<const ToolCallRecord> records) {
  return LoopVerdict{.message = std::move(message), .evidence = loop_evidence(records)};
}

// The newest calls repeat with period p: four equal calls for p = 1, three
// rounds of the cycle otherwise. The shortest period decides.
std::optional<LoopVerdict> find_loop_cycle(std::span<const ToolCallRecord> history) {
  for (std::size_t period = 1; period <= kLongestLoopPeriod; ++period) {
    const std::size_t width = period == 1 ? kRepeatedCallCount : kCycleRepeats * period;
    if (width > history.size()) continue;
    const std::span<const ToolCallRecord> window = history.last(width);
    bool cycle = true;
    for (std::size_t k = period; k < width && cycle; ++k) {
      cycle = window[k].cycle_digest == window[k % period].cycle_digest;
    }
    if (!cycle) continue;
    std::string message = period == 1 ? std::string(kRepeatedCallText)
                                      : fmt::format(fmt::runtime(kRepeatedCycleText), period);
    return loop_verdict(std::move(message), window);
  }
  return std::nullopt;
}

// The same tool failing the same way four times in a row. Its arguments are
// not compared: four equal failing calls are already a repeated call.
std::optional<LoopVerdict> find_repeated_failure(std::span<const ToolCallRecord> history) {
  if (history.size() < kRepeatedFailureCount) return std::nullopt;
  const std::span<const ToolCallRecord> window = history.last(kRepeatedFailureCount);
  const ToolCallRecord& first = window.front();
  for (const ToolCallRecord& record : window) {
    if (!record.failed || record.name != first.name || record.result_digest != first.result_digest) {
      return std::nullopt;
    }
  }
  return loop_verdict(kRepeatedFailureText, window);
}

}  // namespace

std::optional<LoopVerdict> check_tool_loop(LoopGuardState& guard, std::string_view name, const bj::value& arguments,
                                           const bj::value& result) {
  ++guard.calls;
  if (reports_work_running(result)) {
    guard.history.clear();
    return std::nullopt;
  }
  guard.history.push_back(loop_call_record(name, arguments, result));
  if (guard.history.size() > kLoopHistoryLimit) {
    guard.history.erase(guard.history.begin(),
                        guard.history.end() - static_cast<std::ptrdiff_t>(kLoopHistoryLimit));
  }
  if (guard.calls < guard.review_at) return std::nullopt;

  std::optional<LoopVerdict> verdict = find_loop_cycle(guard.history);
  if (!verdict) verdict = find_repeated_failure(guard.history);
  if (verdict) guard.pending = *verdict;
  return verdict;
}

}  // namespace brackmoor::core
