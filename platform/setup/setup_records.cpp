/*
 * Writes the setup records as JSON and turns one recommendation of a detection into a provider
 * draft. An absent value is either left out or written as null, depending on the member, and the
 * serializers keep to that choice. build_setup_draft finds the entry by id, refuses it unless it
 * can be connected, and then checks the fields the draft is made from, with program_draft for the
 * two programs and check_preferred_model for Ollama's model. Refusals come back as errors with a
 * sentence for the user, and no state is kept between calls.
 */
#include "platform/setup/setup_records.h"

#include "common/text/control_characters.h"
#include "common/text/text.h"
#include "platform/setup/setup_detection.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>

namespace brackmoor::platform {
namespace {

namespace json = boost::json;

constexpr const char* kUnknownRecommendation = "Choose a recognized setup recommendation.";
constexpr const char* kOllamaEndpointOnly = "Ollama must use its fixed local endpoint.";
constexpr const char* kZeredazadEndpointOnly = "Zeredazad must use its fixed local endpoint.";
constexpr const char* kExecutableRequired = "A detected executable is required for this setup draft.";
constexpr const char* kChooseDetectedExecutable = "Choose the detected native CLI executable.";

// For members that stay in the JSON even without a value; members that may be missing are guarded
// by an `if` at the place of writing instead.
json::value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return json::string(*text);
}

// Accepts an absolute path whose last part is one of `file_names`, ignoring ASCII case, and uses
// the whole path as the command. "/usr/local/bin/codex" passes; "/opt/codex-wrapper" has the wrong
// name, and plain "codex" has the right name but no leading slash. A path ending in a slash has an
// empty file name and is refused.
OperationResult<SetupProviderDraft> program_draft(const Recommendation& recommendation, const char* kind,
                                                  const char* name, std::array<std::string_view, 2> file_names) {
  if (!recommendation.executable) return std::unexpected(OperationError::invalid(kExecutableRequired));
  const std::string& executable = *recommendation.executable;
  const auto slash = executable.rfind('/');
  const std::string_view file_name =
      slash == std::string::npos ? std::string_view(executable) : std::string_view(executable).substr(slash + 1);
  const bool named = std::any_of(file_names.begin(), file_names.end(),
                                 [&](std::string_view file) { return common::text::ascii_iequals(file_name, file); });
  if (!named || !executable.starts_with('/') || common::text::has_control_character(executable)) {
    return std::unexpected(OperationError::invalid(kChooseDetectedExecutable));
  }
  return SetupProviderDraft{kind, name, std::nullopt, executable, std::nullopt};
}

}  // namespace

std::string_view recommendation_status_text(RecommendationStatus status) {
  switch (status) {
    case RecommendationStatus::Ready:
      return "ready";
    case RecommendationStatus::NeedsModel:
      return "needs-model";
    case RecommendationStatus::Configured:
      return "configured";
    case RecommendationStatus::NotFound:
      return "not-found";
  }
  // Reached only by a value outside the four enumerators. The switch has no default, so a compiler
  // can warn when a new status is not handled.
  return "not-found";
}

json::object serialize_recommendation(const Recommendation& recommendation) {
  json::object out;
  // A Boost.JSON object keeps the order of insertion, so the order of these assignments is the
  // order of the written members.
  out["id"] = recommendation.id;
  out["name"] = recommendation.name;
  out["status"] = recommendation_status_text(recommendation.status);
  out["available"] = recommendation.available;
  if (recommendation.url) out["url"] = *recommendation.url;
  if (recommendation.models) out["models"] = *recommendation.models;
  out["preferredModelId"] = optional_text(recommendation.preferred_model_id);
  out["loadedModelId"] = optional_text(recommendation.loaded_model_id);
  if (recommendation.model_count) out["modelCount"] = *recommendation.model_count;
  if (recommendation.executable) out["executable"] = *recommendation.executable;
  if (recommendation.version) out["version"] = *recommendation.version;
  out["description"] = recommendation.description;
  return out;
}

json::object serialize_setup_discovery(const SetupDiscovery& discovery) {
  json::array recommendations;
  for (const auto& recommendation : discovery.recommendations) {
    recommendations.push_back(serialize_recommendation(recommendation));
  }
  json::object out;
  out["recommendations"] = std::move(recommendations);
  out["checkedAt"] = discovery.checked_at;
  out["scope"] = discovery.scope;
  return out;
}

json::object serialize_setup_provider_draft(const SetupProviderDraft& draft) {
  json::object out;
  out["kind"] = draft.kind;
  out["name"] = draft.name;
  if (draft.url) out["url"] = *draft.url;
  if (draft.command) out["command"] = *draft.command;
  if (draft.preferred_model_id) out["preferredModelId"] = *draft.preferred_model_id;
  return out;
}

json::object serialize_setup_connect_response(const SetupProviderDraft& draft) {
  json::object out;
  out["providerDraft"] = serialize_setup_provider_draft(draft);
  return out;
}

json::object serialize_listed_application(const ListedApplication& application) {
  json::object out;
  out["id"] = application.id;
  out["name"] = application.name;
  out["icon"] = optional_text(application.icon);
  return out;
}

OperationResult<SetupProviderDraft> build_setup_draft(const SetupDiscovery& discovery, std::string_view id) {
  // Takes the first entry with this id; a detection run lists each source once.
  const auto found = std::find_if(discovery.recommendations.begin(), discovery.recommendations.end(),
                                  [id](const Recommendation& recommendation) { return recommendation.id == id; });
  if (found == discovery.recommendations.end()) return std::unexpected(OperationError::invalid(kUnknownRecommendation));
  const Recommendation& recommendation = *found;
  // Both tests are needed: a configured source that did not answer has the status Configured but
  // is not available. A service without a model is available but has the status NeedsModel, and
  // its description tells the user what to do.
  if (!recommendation.available || (recommendation.status != RecommendationStatus::Ready &&
                                    recommendation.status != RecommendationStatus::Configured)) {
    return std::unexpected(OperationError::unavailable(recommendation.description));
  }
  if (id == "ollama") {
    // An absent url compares unequal to the constant and is refused as well, so the draft below is
    // certain to hold the fixed address.
    if (recommendation.url != kOllamaBaseUrl) return std::unexpected(OperationError::invalid(kOllamaEndpointOnly));
    // A preferred model that fails its check is dropped from the draft and does not make the whole
    // request fail.
    return SetupProviderDraft{"ollama", "Ollama", recommendation.url, std::nullopt,
                              check_preferred_model(recommendation.preferred_model_id, recommendation)};
  }
  if (id == "zeredazad") {
    if (recommendation.url != kZeredazadBaseUrl)
      return std::unexpected(OperationError::invalid(kZeredazadEndpointOnly));
    return SetupProviderDraft{"zeredazad", "Zeredazad", recommendation.url, std::nullopt, std::nullopt};
  }
  if (id == "codex") return program_draft(recommendation, "codex", "Codex App Server", {"codex", "codex.exe"});
  if (id == "claude-code") return program_draft(recommendation, "claude-code", "Claude Code", {"claude", "claude.exe"});
  // Reached when the discovery itself holds an available entry with an id other than the four
  // handled above.
  return std::unexpected(OperationError::invalid(kUnknownRecommendation));
}

std::optional<std::string> check_preferred_model(const std::optional<std::string>& name,
                                                 const Recommendation& recommendation) {
  // The cheap tests on the name come before the walk over the entries. An empty name is refused
  // here although next_named_model_entry lets an entry with one through.
  if (!name || name->empty() || name->size() > kMaxModelNameBytes) return std::nullopt;
  if (common::text::has_control_character(*name) || !recommendation.models) return std::nullopt;
  for (const auto& entry : *recommendation.models) {
    // Compares by exact text. An entry without a usable name gives an empty optional, which never
    // equals a string, so it cannot match.
    if (model_name_field(entry) == *name) return name;
  }
  return std::nullopt;
}

}  // namespace brackmoor::platform
