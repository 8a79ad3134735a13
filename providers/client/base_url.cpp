/*
 * Brings a provider's base address into one checked form and checks the API paths used with it,
 * reporting each refusal as an invalid-request error with a fixed text.
 */
#include "providers/client/base_url.h"

#include "common/url/url.h"

namespace brackmoor::providers {

std::expected<std::string, ModelApiError> normalize_base_url(std::string_view base_url, bool cloud) {
  auto parsed = common::url::parse_url(base_url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->username.empty() ||
      !parsed->password.empty() || parsed->query || parsed->fragment || !parsed->host || parsed->host->empty()) {
    return std::unexpected(invalid_request(kBaseUrlText));
  }
  if (cloud && parsed->scheme != "https") return std::unexpected(invalid_request(kCloudHttpsText));
  std::string href = parsed->href();
  // Only one slash goes: an address ending in /v1/ then ends in /v1, and one ending in /v1// keeps
  // a slash.
  if (!href.empty() && href.back() == '/') href.pop_back();
  return href;
}

std::expected<std::string, ModelApiError> endpoint_base_url(const ProviderEndpoint& endpoint) {
  return normalize_base_url(endpoint.base_url, endpoint.cloud);
}

std::expected<void, ModelApiError> validate_api_path(std::string_view path) {
  const auto refused = [] { return std::unexpected(invalid_request(kInvalidApiPathText)); };
  if (path.empty() || path.front() != '/' || path.starts_with("//") || path.find('#') != std::string_view::npos) {
    return refused();
  }
  for (const char c : path) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and be refused as a
    // control byte.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return refused();
  }
  // Segments run between "/" and "?" characters; none may be exactly "..".
  std::size_t start = 0;
  // The index runs one past the last character so that the final segment is checked too: "/v1/.."
  // is refused at i = 6, while "/v1/..." passes.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '?') {
      if (path.substr(start, i - start) == "..") return refused();
      start = i + 1;
    }
  }
  return {};
}

}  // namespace brackmoor::providers
