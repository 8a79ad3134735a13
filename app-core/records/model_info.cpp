// ModelInfo: reading and writing.
#include "app-core/records/model_info.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

namespace brackmoor::core {
namespace {

using namespace detail;

enum ModelInfoField : std::size_t { kId, kName, kEfforts, kContextWindow, kTools };
constexpr std::array<std::string_view, 5> kKeys = {"id", "name", "efforts", "contextWindow", "tools"};

template <class V>
cj::RecordResult<ModelInfo> read_model_info(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct ModelInfo");
  if (!object) return std::unexpected(std::move(object.error()));
  if (Status status = check_duplicates(path, kKeys); !status) return std::unexpected(std::move(status.error()));
  ModelInfo model;
  bool has_id = false;
  for (auto& member : **object) {
    Status status;
    switch (key_index(kKeys, key_of(member))) {
      case kId:
        status = set_text(model.id, member.value());
        has_id = true;
        break;
      case kName:
        status = set_text(model.name, member.value());
        break;
      case kEfforts:
        status = set_text_list(model.efforts, member.value());
        break;
      case kContextWindow:
        status = set_optional_f64(model.context_window, member.value());
        break;
      case kTools:
        status = set_flag(model.tools, member.value());
        break;
      default:
        keep_extra(model.extra, key_of(member), member.value());
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  if (!has_id) return std::unexpected(cj::missing_field(kKeys[kId]));
  return model;
}

}  // namespace

template <class Fields>
void write_model_info_fields(Fields& out, const ModelInfo& model) {
  out.reserve(kKeys.size() + model.extra.size());
  out.text(kKeys[kId], model.id);
  out.text(kKeys[kName], model.name);
  out.texts(kKeys[kEfforts], model.efforts);
  out.value(kKeys[kContextWindow], f64_value(model.context_window));
  out.value(kKeys[kTools], model.tools);
  out.extras(model.extra);
}
template void write_model_info_fields(TreeFields&, const ModelInfo&);
template void write_model_info_fields(TextFields&, const ModelInfo&);

bj::object write_model_info_record(const ModelInfo& model) {
  return tree_of([&](TreeFields& out) { write_model_info_fields(out, model); });
}

cj::RecordResult<ModelInfo> model_info_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_model_info(value, path);
}

cj::RecordResult<ModelInfo> model_info_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_model_info(value, path);
}

}  // namespace brackmoor::core
