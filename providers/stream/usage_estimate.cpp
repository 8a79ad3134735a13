/*
 * Looks for usable counts in a usage object and builds an estimate from text lengths. The estimate
 * copies the request without its images, writes the copy as compact JSON and divides its UTF-16
 * length by four. Two functions that call each other make the copy: omit_image_inputs handles one
 * value, append_request_content the members of one object, passing down that object's type. One
 * omitted counter runs through the whole walk and decides whether the image note is added.
 */
#include "providers/stream/usage_estimate.h"

#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>

#include <cmath>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

// Names are compared exactly, case included, so each spelling to be recognised needs its own
// entry.
constexpr std::string_view kTokenCountKeys[] = {
    "input_tokens",      "output_tokens",           "total_tokens",
    "prompt_tokens",     "completion_tokens",       "inputTokens",
    "outputTokens",      "totalTokens",             "cachedInputTokens",
    "cache_read_input_tokens", "cache_creation_input_tokens", "prompt_eval_count",
    "eval_count",
};

bool is_count_key(std::string_view key) {
  for (const std::string_view count_key : kTokenCountKeys) {
    if (key == count_key) return true;
  }
  return false;
}

// A signed integer needs the sign check, and a double must also be finite; strings, booleans and
// null are not counts.
bool is_token_count(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::uint64: return true;
    case bj::kind::int64: return value.get_int64() >= 0;
    case bj::kind::double_: return std::isfinite(value.get_double()) && value.get_double() >= 0.0;
    default: return false;
  }
}

// Adding the remainder's token after the division avoids the overflow that units + 3 could cause
// near the top of the range. For 9 units it gives 2 + 1 = 3.
std::uint64_t quarter_rounded_up(std::uint64_t units) { return units / 4 + (units % 4 != 0 ? 1 : 0); }

}  // namespace

bool has_token_counts(const bj::value* usage) {
  const bj::object* object = usage != nullptr ? usage->if_object() : nullptr;
  if (object == nullptr) return false;
  for (const auto& member : *object) {
    if (is_count_key(member.key()) && is_token_count(member.value())) return true;
  }
  return false;
}

UsageEstimate estimate_usage(const bj::value& request_body, std::uint64_t output_characters,
                             std::uint64_t extra_input_characters) {
  std::uint64_t omitted = 0;
  const bj::value without_images = omit_image_inputs(request_body, std::nullopt, {}, omitted);
  const std::string text = common::json::to_string(without_images);
  // The extra characters join before rounding, so 5 units and 2 extra make 7 and give 2 tokens;
  // rounding each part alone would give 3.
  const std::uint64_t input_tokens = quarter_rounded_up(common::text::count_utf16_units(text) + extra_input_characters);
  const std::uint64_t output_tokens = quarter_rounded_up(output_characters);

  UsageEstimate estimate;
  estimate.usage.reserve(3);
  estimate.usage.emplace("input_tokens", input_tokens);
  estimate.usage.emplace("output_tokens", output_tokens);
  estimate.usage.emplace("total_tokens", input_tokens + output_tokens);
  estimate.notes.emplace_back(kEstimateNoteText);
  // An empty images array leaves the counter at 0, so it brings no image note.
  if (omitted > 0) estimate.notes.emplace_back(kEstimateImageNoteText);
  return estimate;
}

bj::value omit_image_inputs(const bj::value& value, std::optional<std::string_view> enclosing_type,
                            std::string_view key, std::uint64_t& omitted) {
  // Only member names decide: a data URL under any other name counts as text.
  if (key == "image_url" || key == "imageUrl" || (key == "url" && enclosing_type == "image") ||
      (key == "data" && enclosing_type == "base64")) {
    ++omitted;
    return bj::string(kImageInputOmittedText);
  }
  if (key == "images" && value.is_array()) {
    omitted += value.get_array().size();
    return bj::string(kImageInputsOmittedText);
  }
  if (const bj::object* object = value.if_object()) {
    // The view points into the source object, which outlives the recursion below. A type that is
    // missing or not a string leaves it empty, and then the url and data rules cannot match.
    std::optional<std::string_view> type;
    if (const bj::value* own = object->if_contains("type"); own != nullptr && own->is_string()) {
      type = own->get_string();
    }
    bj::object rebuilt;
    append_request_content(*object, type, omitted, rebuilt);
    return rebuilt;
  }
  if (const bj::array* array = value.if_array()) {
    bj::array copied;
    copied.reserve(array->size());
    // Elements get neither a key nor the outer type, so an object inside an array is judged by its
    // own type member.
    for (const bj::value& element : *array) copied.push_back(omit_image_inputs(element, std::nullopt, {}, omitted));
    return copied;
  }
  return value;
}

void append_request_content(const bj::object& source, std::optional<std::string_view> type, std::uint64_t& omitted,
                            bj::object& out) {
  // Room is added to what the target already holds, since a caller may pass an object that has
  // members; one with the same name is overwritten.
  out.reserve(out.size() + source.size());
  for (const auto& member : source) {
    out.insert_or_assign(member.key(), omit_image_inputs(member.value(), type, member.key(), omitted));
  }
}

}  // namespace brackmoor::providers
