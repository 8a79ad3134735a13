/*
 * Adds the answer format and the output-token limit to a body that has already been built,
 * choosing keys by wire style and, for some settings, by provider kind. The format is handled
 * first and may be skipped; the limit is then worked out separately, so either can be present
 * without the other. Both are written by assignment, which replaces a value the body already has
 * under that key. For Ollama the limit joins the existing "options" object, which ties this code
 * to the body built before it.
 */
#include "providers/build/output_settings.h"

#include "providers/api/json_fields.h"
#include "providers/api/provider_endpoint.h"
#include "providers/api/request_model_settings.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace output_settings_local {

// The local inference service whose models state their own output ceiling.
constexpr std::string_view kZeredazadKind = "zeredazad";
// The name under which chat-style servers receive the tool-decision schema.
constexpr std::string_view kDecisionSchemaName = "brackmoor_tool_decision";

// The flat form: the schema sits beside "type", with no name or strict flag.
bj::object json_schema_format(const bj::value& schema) {
  bj::object format;
  format.emplace("type", "json_schema");
  format.emplace("schema", schema);
  return format;
}

// The nested form: the schema goes one level deeper, under "json_schema", together with a name and
// the strict flag.
bj::object named_json_schema_format(const bj::value& schema) {
  bj::object named;
  named.emplace("name", kDecisionSchemaName);
  named.emplace("strict", true);
  named.emplace("schema", schema);
  bj::object format;
  format.emplace("type", "json_schema");
  format.emplace("json_schema", std::move(named));
  return format;
}

// The chat-style "response_format" for a local server of this kind, if it
// takes one.
std::optional<bj::object> chat_response_format(const ProviderEndpoint& endpoint, const RequestModelSettings& settings,
                                               const bj::value& schema) {
  // Cloud endpoints of the chat style get no format, whatever their kind.
  if (endpoint.cloud) return std::nullopt;
  const std::string_view kind = endpoint.kind;
  if (kind == "llamacpp") return json_schema_format(schema);
  if (kind == "vllm" || kind == "lmstudio") return named_json_schema_format(schema);
  // An unstated structured_outputs counts as yes; only an explicit false withholds the format for
  // this kind.
  if (kind == kZeredazadKind && settings.structured_outputs.value_or(true)) return named_json_schema_format(schema);
  return std::nullopt;
}

void apply_response_format(const ProviderEndpoint& endpoint, const RequestModelSettings& settings, bj::object& body,
                           const bj::value& schema) {
  switch (endpoint.wire_style) {
    case WireStyle::Ollama:
      // Ollama takes the schema itself as the value, without a wrapper object.
      body.insert_or_assign("format", schema);
      return;
    case WireStyle::Chat:
      if (auto format = chat_response_format(endpoint, settings, schema)) {
        body.insert_or_assign("response_format", std::move(*format));
      }
      return;
    case WireStyle::Responses:
    case WireStyle::Anthropic:
      // These styles leave the body as it is, so a schema passed for them has no effect here.
      return;
  }
}

// The limit to send, or 0 for none.
std::uint64_t output_limit_to_send(const ProviderEndpoint& endpoint, const RequestModelSettings& settings,
                                   std::uint64_t output_limit) {
  // With a ceiling of 4096, a requested 0 gives 4096, 8192 gives 4096 and 1000 stays 1000. A
  // ceiling of 0 counts as unstated and leaves the request alone.
  if (endpoint.kind == kZeredazadKind && settings.max_output_tokens.value_or(0) != 0) {
    const std::uint64_t ceiling = *settings.max_output_tokens;
    return output_limit == 0 ? ceiling : std::min(output_limit, ceiling);
  }
  return output_limit;
}

void apply_output_limit(WireStyle style, bj::object& body, std::uint64_t limit) {
  switch (style) {
    case WireStyle::Responses:
      body.insert_or_assign("max_output_tokens", limit);
      return;
    case WireStyle::Chat:
    case WireStyle::Anthropic:
      body.insert_or_assign("max_tokens", limit);
      return;
    case WireStyle::Ollama: {
      bj::value* existing = body.if_contains("options");
      if (existing != nullptr && existing->is_object()) {
        // Adding to the object in place keeps "num_ctx", which put_ollama_options wrote for a
        // local server; assigning a new object would lose it.
        existing->get_object().insert_or_assign("num_predict", limit);
        return;
      }
      // Cloud Ollama bodies are built without "options", so the object is created here; an
      // "options" value that is not an object would be replaced.
      bj::object options;
      options.emplace("num_predict", limit);
      body.insert_or_assign("options", std::move(options));
      return;
    }
  }
}

}  // namespace output_settings_local

void apply_output_settings(const ProviderEndpoint& endpoint, const RequestModelSettings& settings, bj::value& body,
                           std::uint64_t output_limit, const bj::value* response_schema) {
  bj::object* object = body.if_object();
  if (object == nullptr) return;
  if (response_schema != nullptr && json_truthy(*response_schema)) {
    output_settings_local::apply_response_format(endpoint, settings, *object, *response_schema);
  }
  // Worked out before the zero test, because a requested limit of 0 can still become the model's
  // ceiling.
  const std::uint64_t limit = output_settings_local::output_limit_to_send(endpoint, settings, output_limit);
  if (limit != 0) output_settings_local::apply_output_limit(endpoint.wire_style, *object, limit);
}

}  // namespace brackmoor::providers
