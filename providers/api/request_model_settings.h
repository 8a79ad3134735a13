// What the request body builder learns about the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::providers {

/// The model's capacity figures from its details, its id and its efforts
/// (a figure of 0 counts as not given).
struct RequestModelSettings {
  std::optional<std::uint64_t> context_override;      ///< "contextOverride"
  std::optional<std::uint64_t> model_context_window;  ///< "modelContextWindow"
  std::optional<std::uint64_t> catalog_context;       ///< "catalogContext"
  std::optional<std::uint64_t> context_window;        ///< "contextWindow"
  std::optional<std::uint64_t> max_output_tokens;     ///< "maxOutputTokens"
  std::string model_id;                               ///< the id sent as "model"
  std::vector<std::string> efforts;                   ///< the efforts the model accepts
  /// "structuredOutputs" when the details give it as a boolean; unknown otherwise.
  std::optional<bool> structured_outputs;
};

/// The turn's name for the same record.
using ModelRequestHints = RequestModelSettings;

}  // namespace brackmoor::providers
