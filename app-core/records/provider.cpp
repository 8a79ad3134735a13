// Provider: reading, writing and look-ups.
#include "app-core/records/provider.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

#include <algorithm>
#include <array>

namespace brackmoor::core {
namespace {

using namespace detail;

// Positions in kProviderKeys, which is laid out in the same order; kModels is 7, the last of the
// eight.
struct ProviderField {
  enum : std::size_t { kId, kKind, kProtocol, kMode, kName, kUrl, kCommand, kModels };
};
constexpr std::array<std::string_view, 8> kProviderKeys = {"id",   "kind", "protocol", "mode",
                                                           "name", "url",  "command",  "models"};

// Forwarding keeps the value category, so a temporary or moved model reaches the bj::value&&
// overload and a const one the copying-friendly const overload.
constexpr auto kReadModel = [](auto&& value, const cj::RecordPath& path) {
  return model_info_from_value(std::forward<decltype(value)>(value), path);
};

// One switch fills the texts directly and hands "models" to the model reader. An error in a single
// model fails the whole provider, since the status of the list is checked like that of a plain
// text.
template <class V>
cj::RecordResult<Provider> read_provider(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct Provider");
  if (!object) return std::unexpected(std::move(object.error()));
  if (Status status = check_duplicates(path, kProviderKeys); !status) return std::unexpected(std::move(status.error()));
  Provider provider;
  bool has_id = false;
  for (auto& member : **object) {
    const std::string_view name = key_of(member);
    auto& field_value = member.value();
    Status status;
    switch (key_index(kProviderKeys, name)) {
      case ProviderField::kId:
        status = set_text(provider.id, field_value);
        has_id = true;
        break;
      case ProviderField::kKind:
        status = set_text(provider.kind, field_value);
        break;
      case ProviderField::kProtocol:
        status = set_text(provider.protocol, field_value);
        break;
      case ProviderField::kMode:
        status = set_text(provider.mode, field_value);
        break;
      case ProviderField::kName:
        status = set_text(provider.name, field_value);
        break;
      case ProviderField::kUrl:
        status = set_text(provider.url, field_value);
        break;
      case ProviderField::kCommand:
        status = set_text(provider.command, field_value);
        break;
      case ProviderField::kModels:
        // The path is extended with "models", so the list's readers work below that member instead
        // of at the provider's root.
        status = set_record_list(provider.models, field_value, path.member(name), kReadModel);
        break;
      default:
        // "encryptedKey" and "encryptedManagementKey" are not in kProviderKeys, so they land here;
        // encrypted_key_of and its sibling look for them in extra. Naming them as fields would
        // leave those look-ups empty.
        keep_extra(provider.extra, name, field_value);
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  if (!has_id) return std::unexpected(cj::missing_field(kProviderKeys[ProviderField::kId]));
  return provider;
}

// One text per value, in the order of the enumeration; Other has none.
constexpr std::array<std::string_view, 14> kKindNames = {
    "openai", "anthropic", "grok",     "openrouter", "ollama-cloud", "codex",      "claude-code",
    "devin",  "ollama",    "lmstudio", "llamacpp",   "vllm",         "compatible", "zeredazad"};
// Ties the table's length to Other, which named_value depends on. It compares the count, not the
// order, so the names must be kept in step with the enumeration by hand.
static_assert(kKindNames.size() == static_cast<std::size_t>(ProviderKind::Other));

// The position of the match becomes the enum value: "grok" is at 2 and gives Grok. Without a
// match, find returns the end, 14 places on, which is Other.
template <class Enum, std::size_t N>
Enum named_value(const std::array<std::string_view, N>& names, std::string_view text) {
  const auto found = std::find(names.begin(), names.end(), text);
  return static_cast<Enum>(found - names.begin());
}

template <class Enum, std::size_t N>
std::string_view name_of_value(const std::array<std::string_view, N>& names, Enum value) {
  const auto index = static_cast<std::size_t>(value);
  // Other is 14 and fails the bound, giving an empty view instead of a read past the table.
  return index < names.size() ? names[index] : std::string_view();
}

// Returns a copy, so the text outlives the provider; a missing member and one that is not a text
// both give nullopt.
std::optional<std::string> text_member(const Provider& provider, std::string_view name) {
  const auto text = cj::string_member(provider.extra, name);
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

template <class Fields>
void write_provider_fields(Fields& out, const Provider& provider) {
  out.reserve(kProviderKeys.size() + provider.extra.size());
  out.text(kProviderKeys[ProviderField::kId], provider.id);
  // Writes the stored text, not provider_kind_name, which would turn an unfamiliar kind into an
  // empty one.
  out.text(kProviderKeys[ProviderField::kKind], provider.kind);
  out.text(kProviderKeys[ProviderField::kProtocol], provider.protocol);
  out.text(kProviderKeys[ProviderField::kMode], provider.mode);
  out.text(kProviderKeys[ProviderField::kName], provider.name);
  out.text(kProviderKeys[ProviderField::kUrl], provider.url);
  out.text(kProviderKeys[ProviderField::kCommand], provider.command);
  // Each model goes through its own field writer into the nested output, so the tree and text
  // forms share one member order.
  out.records(kProviderKeys[ProviderField::kModels], provider.models,
              [](auto& nested, const ModelInfo& model) { write_model_info_fields(nested, model); });
  out.extras(provider.extra);
}
// workspace-wide writers outside this source file can use the template through these two
// instantiations.
template void write_provider_fields(TreeFields&, const Provider&);
template void write_provider_fields(TextFields&, const Provider&);

bj::object provider_to_value(const Provider& provider) {
  return tree_of([&](TreeFields& out) { write_provider_fields(out, provider); });
}

cj::RecordResult<Provider> provider_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_provider(value, path);
}

cj::RecordResult<Provider> provider_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_provider(value, path);
}

ProviderKind provider_kind_named(std::string_view text) { return named_value<ProviderKind>(kKindNames, text); }

std::string_view provider_kind_name(ProviderKind kind) { return name_of_value(kKindNames, kind); }

// The provider can override the model's flag: with tools false, kind "zeredazad" or protocol
// "ollama" still gives true.
bool may_offer_tools(const Provider& provider, const ModelInfo& model) {
  return model.tools || provider.known_kind() == ProviderKind::Zeredazad ||
         provider.known_protocol() == ProviderProtocol::Ollama;
}

// Each member owns its contents, so the plain copy shares nothing with the source, extras
// included.
Provider clone_provider(const Provider& provider) { return provider; }

// If two models share an id, the earlier one wins. The pointer leads into provider.models and ends
// with any change that moves or removes its elements.
const ModelInfo* find_provider_model(const Provider& provider, std::string_view model_id) {
  const auto found = std::find_if(provider.models.begin(), provider.models.end(),
                                  [&](const ModelInfo& model) { return model.id == model_id; });
  return found == provider.models.end() ? nullptr : &*found;
}

// Hands the text back exactly as stored; no decoding takes place here.
std::optional<std::string> encrypted_key_of(const Provider& provider) {
  return text_member(provider, kEncryptedKeyField);
}

std::optional<std::string> encrypted_management_key_of(const Provider& provider) {
  return text_member(provider, kEncryptedManagementKeyField);
}

}  // namespace brackmoor::core
