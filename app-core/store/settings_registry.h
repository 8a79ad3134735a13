// The registry of named settings: every setting kept in settings.json, with
// the workspace member it stands for, its default and the check a stored
// value must pass.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace brackmoor::core {

namespace bj = boost::json;

struct SettingDescriptor {
  /// The dotted name: the key in settings.json ("context.compactAtPercent").
  std::string_view name;
  /// The member of the workspace document it stands for, as dotted keys
  /// ("contextSettings.threshold"). A first key that is not a member of the
  /// workspace record names an entry of the settings map.
  std::string_view path;
  /// A fresh default value.
  bj::value (*make_default)();
  /// True when a stored value is acceptable.
  bool (*validate)(const bj::value&);
};

/// The 40 named settings, in their fixed order.
std::span<const SettingDescriptor> setting_registry();
/// The entry named `name`, or null.
const SettingDescriptor* find_setting(std::string_view name);

/// The seven numbers of the context layer settings.
struct ContextLayers {
  std::uint64_t bio = 2048;
  std::uint64_t global = 1024;
  std::uint64_t project = 1536;
  std::uint64_t skills = 4096;
  std::uint64_t history = 15;
  std::uint64_t chat = 55;
  std::uint64_t tools = 30;
};

inline constexpr std::string_view kContextLayersText =
    "Bio/specifics/skills caps must be 128\u2013" "16000 tokens. Chat/history/tools shares must total 100%, "
    "with at least 40% chat and 20% tools.";

/// Checks the stored or submitted layer settings; Invalid with the layer
/// sentence on any fault.
std::expected<ContextLayers, common::CoreError> validate_context_layers(const bj::value& value);
/// The stored form: the seven keys in their order, each an integer.
bj::object context_layers_json(const ContextLayers& layers);

inline constexpr std::string_view kBaseUrlText =
    "Use an HTTP(S) API base URL without credentials or query parameters.";
inline constexpr std::string_view kCloudHttpsText = "Cloud API connections require HTTPS.";

/// The normalised API base address: lower-case scheme and authority, the
/// path as given, trailing "/" removed. Only the mode "cloud" demands HTTPS.
std::expected<std::string, common::CoreError> normalize_base_url(std::string_view url, std::string_view mode);
/// True for an exact http(s) origin: scheme and authority, no path, query,
/// fragment or credentials.
bool is_exact_http_origin(std::string_view text);

/// Shared shapes of the checks.
bool is_json_bool(const bj::value& value);
/// A finite number without fractional part within [low, high], compared as a double.
bool is_integer_between(const bj::value& value, double low, double high);
/// The empty string, or a PNG data text of at most 300,000 characters.
bool is_avatar_value(const bj::value& value);

}  // namespace brackmoor::core
