// ModelInfo: reading and writing.
#include "app-core/records/model_info.h"

#include "app-core/records/field_readers.h"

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

bj::object write_model_info_record(const ModelInfo& model) {
  bj::object out;
  out.reserve(kKeys.size() + model.extra.size());
  out.emplace(kKeys[kId], text(model.id));
  out.emplace(kKeys[kName], text(model.name));
  out.emplace(kKeys[kEfforts], text_list_value(model.efforts));
  out.emplace(kKeys[kContextWindow], f64_value(model.context_window));
  out.emplace(kKeys[kTools], model.tools);
  append_extra(out, model.extra);
  return out;
}

cj::RecordResult<ModelInfo> model_info_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_model_info(value, path);
}

cj::RecordResult<ModelInfo> model_info_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_model_info(value, path);
}

}  // namespace brackmoor::core
