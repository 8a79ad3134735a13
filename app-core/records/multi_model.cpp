// MultiModelConfig: reading and writing.
#include "app-core/records/multi_model.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

namespace brackmoor::core {
namespace {

using namespace detail;

// Same order as MultiModelField, since key() and multi_model_field_index convert between the two
// by position: "workerChatId" is index 4, and so is WorkerChatId.
constexpr std::array<std::string_view, 6> kMultiModelKeys = {"enabled",          "primary",      "secondary",
                                                             "restoreSelection", "workerChatId", "updatedAt"};

// Takes the named fields, values 0 to 5. Extra is 6, one past the end of the array, and must not
// be passed.
std::string_view key(MultiModelField field) { return kMultiModelKeys[static_cast<std::size_t>(field)]; }

template <class V>
cj::RecordResult<MultiModelConfig> read_multi_model(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct MultiModelConfig");
  if (!object) return std::unexpected(std::move(object.error()));
  // Runs on the path, not on the parsed object, which keeps one member per key and so cannot
  // reveal a repeated one.
  if (Status status = check_duplicates(path, kMultiModelKeys); !status)
    return std::unexpected(std::move(status.error()));
  MultiModelConfig config;
  // A default Selection looks the same whether the member was missing or held empty texts, so
  // presence needs flags of its own.
  bool has_primary = false;
  bool has_secondary = false;
  for (auto& member : **object) {
    const std::string_view name = key_of(member);
    Status status;
    // Without a default label, compilers that check enum switches can point out a field added to
    // MultiModelField but not handled here.
    switch (multi_model_field_index(name)) {
      case MultiModelField::Enabled:
        status = set_flag(config.enabled, member.value());
        break;
      case MultiModelField::Primary:
        // The path grows by the member's name, so the nested reader works with the position of the
        // inner record, not the outer one.
        status = set_record(config.primary, member.value(), path.member(name), kReadSelection);
        has_primary = true;
        break;
      case MultiModelField::Secondary:
        status = set_record(config.secondary, member.value(), path.member(name), kReadSelection);
        has_secondary = true;
        break;
      case MultiModelField::RestoreSelection:
        status = set_optional_record(config.restore_selection, member.value(), path.member(name), kReadSelection);
        break;
      case MultiModelField::WorkerChatId:
        status = set_optional_text(config.worker_chat_id, member.value());
        break;
      case MultiModelField::UpdatedAt:
        status = set_optional_text(config.updated_at, member.value());
        break;
      case MultiModelField::Extra:
        keep_extra(config.extra, name, member.value());
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  // Tested in this order, so an empty object is reported as lacking "primary".
  if (!has_primary) return std::unexpected(cj::missing_field(key(MultiModelField::Primary)));
  if (!has_secondary) return std::unexpected(cj::missing_field(key(MultiModelField::Secondary)));
  return config;
}

}  // namespace

// The cast relies on an unlisted name giving the key count, 6, which is the value of Extra. A new
// field therefore goes before Extra in the enumeration and at the same place in the array.
MultiModelField multi_model_field_index(std::string_view name) {
  return static_cast<MultiModelField>(key_index(kMultiModelKeys, name));
}

template <class Fields>
void write_multi_model_fields(Fields& out, const MultiModelConfig& config) {
  out.reserve(kMultiModelKeys.size() + config.extra.size());
  out.value(key(MultiModelField::Enabled), config.enabled);
  out.record(key(MultiModelField::Primary), [&](auto& nested) { write_selection_fields(nested, config.primary); });
  out.record(key(MultiModelField::Secondary), [&](auto& nested) { write_selection_fields(nested, config.secondary); });
  // An unset selection is still written, as null, whereas an unset updated_at leaves its key out
  // altogether. Swapping the two habits would change the stored form.
  if (config.restore_selection) {
    out.record(key(MultiModelField::RestoreSelection),
               [&](auto& nested) { write_selection_fields(nested, *config.restore_selection); });
  } else {
    out.value(key(MultiModelField::RestoreSelection), nullptr);
  }
  out.optional_text(key(MultiModelField::WorkerChatId), config.worker_chat_id);
  if (config.updated_at) out.text(key(MultiModelField::UpdatedAt), *config.updated_at);
  out.extras(config.extra);
}
// The template's body is visible in this source file alone, so other callers link to these two
// instantiations.
template void write_multi_model_fields(TreeFields&, const MultiModelConfig&);
template void write_multi_model_fields(TextFields&, const MultiModelConfig&);

bj::object multi_model_to_value(const MultiModelConfig& config) {
  return tree_of([&](TreeFields& out) { write_multi_model_fields(out, config); });
}

cj::RecordResult<MultiModelConfig> multi_model_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_multi_model(value, path);
}

// The named parameter is an lvalue, so V becomes non-const bj::value and the setters may alter the
// members; callers should treat the value as given up.
cj::RecordResult<MultiModelConfig> multi_model_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_multi_model(value, path);
}

}  // namespace brackmoor::core
