/*
 * Carries out the changes to provider connections: saving one, deleting one, and setting the
 * context capacity of a single model. A save builds and checks a `Provider` from the submission,
 * hands its secrets to the credential host, and only then writes the record into the workspace and
 * repairs the selections that name it. Host calls are made outside the workspace callbacks, and a
 * refusal or failed host call returns before the workspace is changed. Saving and deleting are
 * refused while subagents are active or a running chat uses the provider.
 */
#include "app-core/mutate_providers/provider_operations.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/credential_host.h"
#include "app-core/core/locked_steps.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/mutate_base/shared_checks.h"
#include "app-core/mutate_providers/model_records.h"
#include "app-core/mutate_providers/operations.h"
#include "app-core/mutate_providers/provider_records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace brackmoor::core {

namespace {

// Both bounds are themselves accepted. They are doubles because `capacity_number` returns one, and
// both values are exact in that type.
constexpr double kMinContextCapacity = 2048;
constexpr double kMaxContextCapacity = 10'000'000;

std::unexpected<CoreError> refuse(std::string_view text) {
  return std::unexpected(CoreError::invalid(std::string(text)));
}

// Null means the key is absent, while a JSON null comes back as a pointer to a null value. The
// save relies on the difference: an absent key leaves a secret alone, a JSON null deletes it.
const bj::value* submitted(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// `stable_erase` keeps the order of the remaining settings, which a plain `erase` may change.
void store_protected_text(bj::object& settings, std::string_view key, const std::optional<std::string>& text) {
  if (text) {
    settings[key] = *text;
  } else {
    settings.stable_erase(key);
  }
}

/// A number, or a text that reads as a decimal floating-point number.
std::optional<double> capacity_number(const bj::value& value) {
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  if (value.is_double()) return value.get_double();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_string();
  // `std::from_chars` does not accept a leading plus sign, so one is removed first: "+8192" reads
  // as 8192, while "++8192" fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be consumed, so "8192k" and "8192 " are refused, while "8e3" reads as
  // 8000. Texts such as "inf" and "nan" do parse; `model_capacity` turns them away.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

/// Stores (or, without a key, forgets) one secret through the host and
/// returns its protected text, if any.
Task<Result<std::optional<std::string>>> protect_secret(CredentialHost& host, std::string owner,
                                                        std::optional<std::string> secret) {
  // Owner and secret are taken by value, so the coroutine holds them itself while it waits for the
  // host.
  auto stored = co_await host.store_credential(std::move(owner), std::move(secret));
  co_return stored;
}

}  // namespace

void repair_selection(const Provider& provider, std::optional<Selection>& selection, bool allow_fallback) {
  if (!selection || selection->provider_id != provider.id) return;
  if (const ModelInfo* model = find_provider_model(provider, selection->model_id)) {
    // The model stays selected and only the effort is emptied. With efforts low and high, a
    // selection of "max" becomes one with no effort.
    if (std::ranges::find(model->efforts, selection->effort) == model->efforts.end()) selection->effort.clear();
    return;
  }
  if (allow_fallback && !provider.models.empty()) {
    selection = Selection{provider.id, provider.models.front().id, ""};
  } else {
    selection.reset();
  }
}

bool provider_has_running_turn(AppCore& core, std::string_view provider_id) {
  // The chat ids are copied out first, so the run state and the workspace are read one after the
  // other and neither callback runs inside the other.
  const std::vector<std::string> running = with_run_state(core, [](const RunState& run) {
    std::vector<std::string> chat_ids;
    for (const auto& entry : run.running) chat_ids.push_back(entry.first);
    return chat_ids;
  });
  if (running.empty()) return false;
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    for (const auto& chat_id : running) {
      const Chat* chat = find_chat(workspace, chat_id);
      // A running id without a chat in the workspace cannot name a provider and is passed over.
      if (!chat) continue;
      // The chat's own selection wins even when the workspace default names the provider asked
      // about.
      const std::optional<Selection>& selection = chat->selection ? chat->selection : workspace.selection;
      if (selection && selection->provider_id == provider_id) return true;
    }
    return false;
  });
}

namespace mutations {

Task<Status> provider_save(MutationContext& context, const bj::value& value) {
  AppCore& core = *context.core;
  CredentialHost& host = context.host->role<CredentialHost>();
  if (count_active_subagents(core) > 0) co_return refuse(kStopSubagentsBeforeEditingText);

  // The workspace is read only inside this callback; what comes out is a separate `Provider`,
  // which the later steps change without touching the stored one.
  Result<Provider> built = read_workspace(
      core, [&](const WorkspaceState& workspace) { return provider_from_json(core.data_dir, workspace, value); });
  if (!built) co_return std::unexpected(built.error());
  Provider provider = std::move(*built);

  // This has to follow the build, because the id is settled there: either that of the stored
  // provider or a newly made one.
  if (provider_has_running_turn(core, provider.id)) co_return refuse(kStopChatsBeforeEditingText);

  // Without an array the provider keeps the models it was built with, while an empty array removes
  // them all. The models are read now because their settings depend on the kind and protocol just
  // set.
  if (const bj::value* models = submitted(value, "models"); models && models->is_array()) {
    auto read = models_from_json(provider, models->get_array());
    if (!read) co_return std::unexpected(read.error());
    provider.models = std::move(*read);
  }

  const std::string key_field(kEncryptedKeyField);
  const bj::value* api_key = submitted(value, "apiKey");
  // A non-empty text replaces the key and a JSON null deletes it. An empty text, like an absent
  // field, falls through both branches and leaves the key as it is.
  if (api_key && api_key->is_string() && !api_key->get_string().empty()) {
    if (api_key->get_string().size() > kProviderSecretLimit) co_return refuse(common::kInvalidApiKeyText);
    std::optional<std::string> secret(std::in_place, api_key->get_string());
    auto stored = co_await protect_secret(host, provider.id, std::move(secret));
    if (!stored) co_return std::unexpected(stored.error());
    // The record receives the protected text the host returned, not the submitted key. If the host
    // returns none, the field is removed.
    store_protected_text(provider.extra, key_field, *stored);
  } else if (api_key && api_key->is_null()) {
    std::optional<std::string> none;
    auto stored = co_await protect_secret(host, provider.id, std::move(none));
    if (!stored) co_return std::unexpected(stored.error());
    provider.extra.stable_erase(key_field);
  }

  const std::string management_owner = management_key_credential_name(provider.id);
  const std::string management_field(kEncryptedManagementKeyField);
  // Judged on the address being saved, not the one stored before, so changing the address and
  // sending a management key in one submission is checked against the new address.
  const bool official = is_official_openrouter(provider);
  const bj::value* management_key = submitted(value, "managementKey");
  if (management_key && management_key->is_string() && !management_key->get_string().empty()) {
    if (!official) co_return refuse(kManagementKeyNotOfficialText);
    if (management_key->get_string().size() > kProviderSecretLimit) co_return refuse(kInvalidManagementKeyText);
    std::optional<std::string> secret(std::in_place, management_key->get_string());
    auto stored = co_await protect_secret(host, management_owner, std::move(secret));
    if (!stored) co_return std::unexpected(stored.error());
    store_protected_text(provider.extra, management_field, *stored);
  } else if (management_key && management_key->is_null()) {
    std::optional<std::string> none;
    auto stored = co_await protect_secret(host, management_owner, std::move(none));
    if (!stored) co_return std::unexpected(stored.error());
    provider.extra.stable_erase(management_field);
  } else if (!official) {
    // A connection that is not the official one may not hold a management key, so a save that
    // moves it to another address drops the key even though the submission did not ask for that.
    const bool held = provider.extra.contains(management_field) ||
                      host.provider_key_available(provider_to_value(provider));
    if (held) {
      std::optional<std::string> none;
      auto stored = co_await protect_secret(host, management_owner, std::move(none));
      if (!stored) co_return std::unexpected(stored.error());
      provider.extra.stable_erase(management_field);
    }
  }

  with_workspace(core, [&](WorkspaceState& workspace) {
    auto stored = std::ranges::find(workspace.providers, provider.id, &Provider::id);
    if (stored != workspace.providers.end()) {
      *stored = std::move(provider);
    } else {
      workspace.providers.push_back(std::move(provider));
      // `push_back` may reallocate the vector, so the iterator is taken anew. From here on `saved`
      // must be used, since `provider` has been moved from.
      stored = std::prev(workspace.providers.end());
    }
    const Provider& saved = *stored;
    // The first provider saved with models supplies the workspace default if there is none yet.
    if (!workspace.selection && !saved.models.empty()) {
      workspace.selection = Selection{saved.id, saved.models.front().id, ""};
    }
    repair_selection(saved, workspace.selection, true);
    // No fallback for chats: one whose model is gone loses its own selection and then follows the
    // workspace default.
    for (auto& chat : workspace.chats) repair_selection(saved, chat.selection, false);
  });
  co_return Status{};
}

Task<Status> provider_delete(MutationContext& context, const bj::value& value) {
  AppCore& core = *context.core;
  CredentialHost& host = context.host->role<CredentialHost>();
  if (count_active_subagents(core) > 0) co_return refuse(kStopSubagentsBeforeRemovingText);
  // An id that matches no provider is not an error: nothing is erased and the operation still
  // succeeds.
  const std::string id = value.is_string() ? std::string(value.get_string()) : std::string();
  if (provider_has_running_turn(core, id)) co_return refuse(kStopChatsBeforeRemovingText);

  with_workspace(core, [&](WorkspaceState& workspace) {
    std::erase_if(workspace.providers, [&](const Provider& provider) { return provider.id == id; });
    if (workspace.selection && workspace.selection->provider_id == id) {
      workspace.selection.reset();
      // The first remaining provider that has a model becomes the default. If none has one, the
      // default stays empty.
      for (const auto& provider : workspace.providers) {
        if (provider.models.empty()) continue;
        workspace.selection = Selection{provider.id, provider.models.front().id, ""};
        break;
      }
    }
    for (auto& chat : workspace.chats) {
      if (chat.selection && chat.selection->provider_id == id) chat.selection.reset();
      if (chat.quota_pause && chat.quota_pause->provider_id == id) chat.quota_pause.reset();
    }
  });
  // The keys go after the core lock: the credential store is outside the core.
  host.forget_credential(id);
  // The management key is stored under an owner name of its own, so forgetting the bare id does
  // not reach it.
  host.forget_credential(management_key_credential_name(id));
  co_return Status{};
}

Task<Status> model_capacity(MutationContext& context, const bj::value& value) {
  AppCore& core = *context.core;
  const bj::value& tokens = member_of(value, "tokens");
  bj::value capacity;  // null clears
  if (!tokens.is_null()) {
    const auto number = capacity_number(tokens);
    // Whole numbers from 2048 to 10000000 pass, also as text or as a double such as 8192.0; 4096.5
    // and 2047 are refused. These checks also make the integer conversion below exact.
    if (!number || !std::isfinite(*number) || std::trunc(*number) != *number || *number < kMinContextCapacity ||
        *number > kMaxContextCapacity) {
      co_return refuse(kContextCapacityText);
    }
    capacity = static_cast<std::int64_t>(*number);
  }

  co_return with_workspace(core, [&](WorkspaceState& workspace) -> Status {
    std::vector<Provider>& providers = workspace.providers;
    const Provider* provider = find_value_provider(providers, value);
    const ModelInfo* model = find_value_model(provider, value);
    if (!model) return refuse(kModelNotFoundText);
    // The lookups return pointers to const, so their offsets into the vectors are used to reach
    // the same elements for writing. This holds only while neither vector is resized between
    // lookup and write.
    Provider& target = providers[static_cast<std::size_t>(provider - providers.data())];
    ModelInfo& entry = target.models[static_cast<std::size_t>(model - target.models.data())];
    // A later save without a model list keeps this value; one with a list takes the override from
    // the submitted entry instead.
    entry.extra["contextOverride"] = std::move(capacity);
    return Status{};
  });
}

}  // namespace mutations

}  // namespace brackmoor::core
