// MultiModelConfig: reading and writing.
#include "app-core/records/multi_model.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

namespace brackmoor::core {
namespace {

using namespace detail;
using Field = MultiModelField;

constexpr std::array<std::string_view, 6> kKeys = {"enabled",          "primary",      "secondary",
                                                   "restoreSelection", "workerChatId", "updatedAt"};

std::string_view key(Field field) { return kKeys[static_cast<std::size_t>(field)]; }

constexpr auto kReadSelection = [](auto&& value, const cj::RecordPath& path) {
  return selection_from_value(std::forward<decltype(value)>(value), path);
};

template <class V>
cj::RecordResult<MultiModelConfig> read_multi_model(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct MultiModelConfig");
  if (!object) return std::unexpected(std::move(object.error()));
  if (Status status = check_duplicates(path, kKeys); !status) return std::unexpected(std::move(status.error()));
  MultiModelConfig config;
  bool has_primary = false;
  bool has_secondary = false;
  for (auto& member : **object) {
    const std::string_view name = key_of(member);
    Status status;
    switch (multi_model_field_index(name)) {
      case Field::Enabled:
        status = set_flag(config.enabled, member.value());
        break;
      case Field::Primary:
        status = set_record(config.primary, member.value(), path.member(name), kReadSelection);
        has_primary = true;
        break;
      case Field::Secondary:
        status = set_record(config.secondary, member.value(), path.member(name), kReadSelection);
        has_secondary = true;
        break;
      case Field::RestoreSelection:
        status = set_optional_record(config.restore_selection, member.value(), path.member(name), kReadSelection);
        break;
      case Field::WorkerChatId:
        status = set_optional_text(config.worker_chat_id, member.value());
        break;
      case Field::UpdatedAt:
        status = set_optional_text(config.updated_at, member.value());
        break;
      case Field::Extra:
        keep_extra(config.extra, name, member.value());
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  if (!has_primary) return std::unexpected(cj::missing_field(key(Field::Primary)));
  if (!has_secondary) return std::unexpected(cj::missing_field(key(Field::Secondary)));
  return config;
}

}  // namespace

MultiModelField multi_model_field_index(std::string_view name) { return static_cast<Field>(key_index(kKeys, name)); }

template <class Fields>
void write_multi_model_fields(Fields& out, const MultiModelConfig& config) {
  out.reserve(kKeys.size() + config.extra.size());
  out.value(key(Field::Enabled), config.enabled);
  out.record(key(Field::Primary), [&](auto& nested) { write_selection_fields(nested, config.primary); });
  out.record(key(Field::Secondary), [&](auto& nested) { write_selection_fields(nested, config.secondary); });
  if (config.restore_selection) {
    out.record(key(Field::RestoreSelection),
               [&](auto& nested) { write_selection_fields(nested, *config.restore_selection); });
  } else {
    out.value(key(Field::RestoreSelection), nullptr);
  }
  out.optional_text(key(Field::WorkerChatId), config.worker_chat_id);
  if (config.updated_at) out.text(key(Field::UpdatedAt), *config.updated_at);
  out.extras(config.extra);
}
template void write_multi_model_fields(TreeFields&, const MultiModelConfig&);
template void write_multi_model_fields(TextFields&, const MultiModelConfig&);

bj::object multi_model_to_value(const MultiModelConfig& config) {
  return tree_of([&](TreeFields& out) { write_multi_model_fields(out, config); });
}

cj::RecordResult<MultiModelConfig> multi_model_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_multi_model(value, path);
}

cj::RecordResult<MultiModelConfig> multi_model_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_multi_model(value, path);
}

}  // namespace brackmoor::core
