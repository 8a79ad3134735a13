// The one entry through which a model request gets its body and path: the
// builder of the provider's wire style, then the output settings.
#pragma once

#include "providers/api/model_api_error.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::providers {

struct ProviderEndpoint;
struct RequestModelSettings;

/// A built request: what is sent and where to.
struct RequestBody {
  /// The JSON body, always an object; its members keep their order on the wire.
  boost::json::value body;
  /// The wire style's path, joined to the provider's base URL.
  std::string path;
};

/// The body and path of the endpoint's wire style for these messages (chat
/// order, one object each), system text, tool definitions and effort, with
/// the structured-output format and the output limit (0 for none) applied.
/// `response_schema` is the answer's JSON Schema, or null for none. A
/// builder's refusal comes back unchanged (InvalidRequest) and nothing is
/// to be sent then.
std::expected<RequestBody, ProviderHttpError> build_request_body(
    const ProviderEndpoint& endpoint, const RequestModelSettings& settings, const boost::json::array& messages,
    std::string_view system_text, const boost::json::array& tools, std::string_view effort, std::uint64_t output_limit,
    const boost::json::value* response_schema);

/// The style builder's body and path alone, without output settings.
std::expected<RequestBody, ProviderHttpError> build_wire_body(const ProviderEndpoint& endpoint,
                                                              const RequestModelSettings& settings,
                                                              const boost::json::array& messages,
                                                              std::string_view system_text,
                                                              const boost::json::array& tools, std::string_view effort);

}  // namespace brackmoor::providers
