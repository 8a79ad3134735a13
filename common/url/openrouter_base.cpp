/*
 * Takes an environment value as the API base only after the URL parser has normalized it, falls
 * back to the public address otherwise, and keeps the outcome for the whole process.
 */
#include "common/url/openrouter_base.h"

#include "common/url/url.h"

#include <cstdlib>

namespace brackmoor::common::url {

std::optional<std::string> accepted_openrouter_api_base(std::string_view value) {
  auto parsed = parse_url(value);
  if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->empty()) return std::nullopt;
  // The optionals are tested, not their text, so even a bare trailing "?" or "#" refuses the
  // value.
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment) {
    return std::nullopt;
  }
  if (parsed->path != "/api/v1") return std::nullopt;
  return parsed->href();
}

OpenRouterApiBaseSetting read_openrouter_api_base(const char* value) {
  if (value == nullptr || *value == '\0') return {.base = std::string(kDefaultOpenRouterApiBase), .refused = {}};
  if (auto accepted = accepted_openrouter_api_base(value)) return {.base = std::move(*accepted), .refused = {}};
  return {.base = std::string(kDefaultOpenRouterApiBase), .refused = std::string(value)};
}

const OpenRouterApiBaseSetting& openrouter_api_base_setting() {
  // Later changes to the environment have no effect, and the static keeps the view from
  // openrouter_api_base() valid.
  static const OpenRouterApiBaseSetting setting =
      read_openrouter_api_base(std::getenv(std::string(kOpenRouterApiBaseVariable).c_str()));
  return setting;
}

std::string_view openrouter_api_base() { return openrouter_api_base_setting().base; }

}  // namespace brackmoor::common::url
