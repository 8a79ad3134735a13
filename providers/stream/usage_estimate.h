// Token usage when a provider reports none: whether a usage object holds
// counts at all, and an estimate from what was sent and what came back,
// with inline images left out.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

/// An estimated usage and the notes that say how it was made.
struct UsageEstimate {
  /// {"input_tokens", "output_tokens", "total_tokens"}, in that order.
  boost::json::object usage;
  std::vector<std::string> notes;  ///< how the estimate was made, and what it leaves out
};

inline constexpr std::string_view kEstimateNoteText =
    "Estimated from serialized request and received output at four characters per token; excludes hidden "
    "reasoning and unreported internal inference.";
inline constexpr std::string_view kEstimateImageNoteText =
    "Image token costs are not included in this text estimate.";
inline constexpr std::string_view kImageInputOmittedText = "[image input omitted]";
inline constexpr std::string_view kImageInputsOmittedText = "[image inputs omitted]";

/// True when `usage` is an object with at least one token-count member
/// holding a finite, non-negative number (zero counts).
bool has_token_counts(const boost::json::value* usage);

/// Estimates usage at four UTF-16 code units per token: input from the
/// compact JSON of the request without its images, output from the
/// received output's UTF-16 length (counted by the caller). A caller that
/// keeps only the length of some of the request's text adds it as
/// `extra_input_characters`.
UsageEstimate estimate_usage(const boost::json::value& request_body, std::uint64_t output_characters,
                             std::uint64_t extra_input_characters = 0);

/// A copy of `value` with inline image data replaced by a short text;
/// `enclosing_type` is the "type" text of the object holding the member
/// named `key` (none and empty for array elements and the top level).
/// Adds the number of images left out to `omitted`.
boost::json::value omit_image_inputs(const boost::json::value& value, std::optional<std::string_view> enclosing_type,
                                     std::string_view key, std::uint64_t& omitted);

/// The object step of that walk: each member of `source`, in order, through
/// omit_image_inputs with the object's own "type" text, into `out`.
void append_request_content(const boost::json::object& source, std::optional<std::string_view> type,
                            std::uint64_t& omitted, boost::json::object& out);

}  // namespace brackmoor::providers
