// The records the setup actions answer with, and the rule that turns one
// detected source into a provider draft.
#pragma once

#include "platform/cancel/operation_error.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::platform {

/// The scope sentence of every detection answer.
inline constexpr const char* kSetupScopeText =
    "Read-only local discovery; account authentication and inference are not tested.";

/// The fixed base URLs the services are reported and drafted with.
inline constexpr const char* kOllamaBaseUrl = "http://127.0.0.1:11434";
inline constexpr const char* kZeredazadBaseUrl = "http://127.0.0.1:10100/inference/v1";

/// How far a detected source is from use: ready, short of a model, set up
/// already, or not there.
enum class RecommendationStatus : std::uint8_t { Ready, NeedsModel, Configured, NotFound };

/// The status as the desktop reads it: "ready", "needs-model", "configured"
/// or "not-found".
std::string_view recommendation_status_text(RecommendationStatus status);

/// One detected local source; written with its members in this order.
struct Recommendation {
  std::string id;                  ///< "zeredazad", "ollama", "codex" or "claude-code"
  std::string name;                ///< the source's display name
  RecommendationStatus status = RecommendationStatus::NotFound;
  bool available = false;          ///< the service answered or a program was accepted
  std::optional<std::string> url;  ///< a service's fixed base URL; omitted when absent
  /// Ollama's installed model entries as the service listed them; omitted when absent.
  std::optional<boost::json::array> models;
  std::optional<std::string> preferred_model_id;  ///< written as null when absent
  std::optional<std::string> loaded_model_id;     ///< written as null when absent
  std::optional<std::uint64_t> model_count;       ///< Zeredazad's model count; omitted when absent
  std::optional<std::string> executable;          ///< the accepted program's path; omitted when absent
  std::optional<std::string> version;             ///< its cleaned version text; omitted when absent
  std::string description;                        ///< one or two sentences for the user
};

/// The answer of "setup-detect".
struct SetupDiscovery {
  std::vector<Recommendation> recommendations;  ///< zeredazad, ollama, codex, claude-code
  std::string checked_at;                       ///< UTC, RFC 3339 with "Z"
  std::string scope = kSetupScopeText;
};

/// The provider settings "setup-connect" proposes; nothing is saved.
struct SetupProviderDraft {
  std::string kind;
  std::string name;
  std::optional<std::string> url;                 ///< zeredazad and ollama
  std::optional<std::string> command;             ///< codex and claude-code
  std::optional<std::string> preferred_model_id;  ///< ollama
};

/// One application offered for open-with or as a sign-in browser.
struct ListedApplication {
  std::string id;
  std::string name;
  std::optional<std::string> icon;  ///< written as null when absent
};

boost::json::object serialize_recommendation(const Recommendation& recommendation);
boost::json::object serialize_setup_discovery(const SetupDiscovery& discovery);
boost::json::object serialize_setup_provider_draft(const SetupProviderDraft& draft);
/// {"providerDraft": draft}
boost::json::object serialize_setup_connect_response(const SetupProviderDraft& draft);
boost::json::object serialize_listed_application(const ListedApplication& application);

/// The draft for the recommendation `id` of `discovery` (a run made for
/// this request): Invalid with its fixed sentence, or Unavailable with the
/// recommendation's own description when it cannot be connected.
OperationResult<SetupProviderDraft> build_setup_draft(const SetupDiscovery& discovery, std::string_view id);
/// `name` when it is 1 to 300 bytes without control characters and names
/// one of the recommendation's model entries; nothing otherwise.
std::optional<std::string> check_preferred_model(const std::optional<std::string>& name,
                                                 const Recommendation& recommendation);

}  // namespace brackmoor::platform
