// Small pure readers of what model sources return: a model record from
// JSON, the Devin program's model listing, an Ollama model's context length
// and capabilities, and the query encoding of a paging cursor.
#pragma once

#include "providers/api/provider_turn.h"
#include "providers/native/provider_error.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

inline constexpr std::string_view kDevinUnsupportedListText = "Devin returned an unsupported model list.";
inline constexpr std::string_view kDevinNoModelsText =
    "Devin reported no available models. Check your Devin account and CLI sign-in.";

/// A model record read from `value` in its written form: "id", "name",
/// "efforts", "contextWindow" (a double or null) and "tools", then every
/// other member in its order. A member of the wrong type, or no "id", fails
/// with the record reader's text.
std::expected<boost::json::object, std::string> model_info_from_json(const boost::json::value& value);

/// The round's model of a record in that written form.
ModelInfo model_of_record(boost::json::object record);

/// The plain model objects of a Devin listing (the value, its "models" or its
/// "data" list), each with "id", "name" and "tools".
std::expected<std::vector<boost::json::object>, ProviderError> read_devin_model_list(const boost::json::value& value);

/// The context length an Ollama show reply gives for its architecture.
std::optional<std::uint64_t> ollama_context_length(const boost::json::value& show_reply);

/// True when `value` lists "capabilities" and "completion" is not among them.
bool lacks_completion_capability(const boost::json::value& value);

/// Letters, digits and !'()*-._~ kept; every other byte as %XX.
std::string percent_encode_component(std::string_view text);

}  // namespace brackmoor::providers
