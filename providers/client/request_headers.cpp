#include "providers/client/request_headers.h"

namespace brackmoor::providers {

std::optional<std::string> local_service_bearer(const std::optional<std::string>& api_key,
                                                const ProviderEndpoint& endpoint,
                                                const ModelClientSettings& settings) {
  std::optional<std::string> credential;
  if (api_key) {
    credential = api_key;
  } else if (endpoint.kind == "zeredazad") {
    credential = settings.local_service_bearer;
  }
  if (credential && credential->empty()) credential.reset();
  return credential;
}

std::expected<std::vector<common::http::Header>, ModelApiError> build_request_headers(
    const ProviderEndpoint& endpoint, const std::optional<std::string>& credential) {
  std::vector<common::http::Header> headers;
  headers.push_back({"content-type", "application/json", false});
  const bool anthropic = endpoint.wire_style == WireStyle::Anthropic;
  if (credential) {
    for (const char c : *credential) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && byte != 0x09) || byte == 0x7F) return std::unexpected(invalid_request(kApiKeyHeaderText));
    }
    if (anthropic) {
      headers.push_back({"x-api-key", *credential, true});
    } else {
      headers.push_back({"authorization", "Bearer " + *credential, true});
    }
  }
  if (anthropic) headers.push_back({"anthropic-version", "2023-06-01", false});
  if (endpoint.kind == "openrouter") headers.push_back({"x-title", "Wrenhollow", false});
  return headers;
}

}  // namespace brackmoor::providers
