/*
 * Turns a conversation and its settings into a JSON body with the path to send it to.
 * build_wire_body gathers the arguments into one input, lets the endpoint's wire style pick the
 * builder and attaches the path of that same style. build_request_body runs it first and then
 * applies the output settings to the finished body in place, so a refused build never reaches that
 * second step.
 */
#include "providers/build/request_body.h"

#include "providers/api/provider_endpoint.h"
#include "providers/api/wire_style.h"
#include "providers/build/anthropic_body.h"
#include "providers/build/body_helpers.h"
#include "providers/build/chat_body.h"
#include "providers/build/output_settings.h"
#include "providers/build/responses_body.h"
#include "providers/build/wire_body_input.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <utility>

namespace brackmoor::providers {

namespace bj = boost::json;

std::expected<RequestBody, ProviderHttpError> build_wire_body(const ProviderEndpoint& endpoint,
                                                              const RequestModelSettings& settings,
                                                              const bj::array& messages, std::string_view system_text,
                                                              const bj::array& tools, std::string_view effort) {
  // The offered flag is worked out once here, so the builders test it and need not search the
  // effort names themselves.
  const WireBodyInput input{endpoint, settings, messages, system_text, tools, effort, effort_offered(settings, effort)};
  // Starts as a successful JSON null, which the chosen case replaces; a new wire style needs its
  // own case, or that null would pass the error check below.
  std::expected<bj::value, ModelApiError> body;
  switch (endpoint.wire_style) {
    case WireStyle::Responses:
      body = build_responses_body(input);
      break;
    case WireStyle::Anthropic:
      body = build_anthropic_body(input);
      break;
    case WireStyle::Chat:
    case WireStyle::Ollama:
      body = build_chat_body(input);
      break;
  }
  if (!body) return std::unexpected(std::move(body.error()));
  return RequestBody{std::move(*body), std::string(stream_path(endpoint.wire_style))};
}

std::expected<RequestBody, ProviderHttpError> build_request_body(const ProviderEndpoint& endpoint,
                                                                 const RequestModelSettings& settings,
                                                                 const bj::array& messages,
                                                                 std::string_view system_text, const bj::array& tools,
                                                                 std::string_view effort, std::uint64_t output_limit,
                                                                 const bj::value* response_schema) {
  auto built = build_wire_body(endpoint, settings, messages, system_text, tools, effort);
  if (!built) return built;
  // Must follow the build: for Ollama the limit is merged into the "options" object that the
  // builder may have written.
  apply_output_settings(endpoint, settings, built->body, output_limit, response_schema);
  return built;
}

}  // namespace brackmoor::providers
