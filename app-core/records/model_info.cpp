// ModelInfo: reading and writing.
#include "app-core/records/model_info.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

namespace brackmoor::core {
namespace {

using namespace detail;

// Unscoped on purpose of use as an index: each constant converts to std::size_t for the switch and
// for kModelInfoKeys, so both orders must match. "contextWindow" sits at index 3, and
// kContextWindow is 3.
struct ModelInfoField {
  enum : std::size_t { kId, kName, kEfforts, kContextWindow, kTools };
};
constexpr std::array<std::string_view, 5> kModelInfoKeys = {"id", "name", "efforts", "contextWindow", "tools"};

// V is const bj::value or plain bj::value, depending on the calling overload; with the plain one
// the setters receive members they may modify.
template <class V>
cj::RecordResult<ModelInfo> read_model_info(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct ModelInfo");
  if (!object) return std::unexpected(std::move(object.error()));
  // A bj::object holds one member per key, so looping over it cannot show a repeat; the check is
  // given the path instead, and runs before a field is filled.
  if (Status status = check_duplicates(path, kModelInfoKeys); !status)
    return std::unexpected(std::move(status.error()));
  ModelInfo model;
  bool has_id = false;
  for (auto& member : **object) {
    Status status;
    switch (key_index(kModelInfoKeys, key_of(member))) {
      case ModelInfoField::kId:
        status = set_text(model.id, member.value());
        // Presence is tracked apart from the text, so an empty id still counts as given.
        has_id = true;
        break;
      case ModelInfoField::kName:
        status = set_text(model.name, member.value());
        break;
      case ModelInfoField::kEfforts:
        status = set_text_list(model.efforts, member.value());
        break;
      case ModelInfoField::kContextWindow:
        status = set_optional_f64(model.context_window, member.value());
        break;
      case ModelInfoField::kTools:
        status = set_flag(model.tools, member.value());
        break;
      default:
        keep_extra(model.extra, key_of(member), member.value());
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  if (!has_id) return std::unexpected(cj::missing_field(kModelInfoKeys[ModelInfoField::kId]));
  return model;
}

}  // namespace

// Known members come out in this fixed order, whatever order they were read in: {"x": 1, "id":
// "a"} is written with id first, then the defaults, then x.
template <class Fields>
void write_model_info_fields(Fields& out, const ModelInfo& model) {
  out.reserve(kModelInfoKeys.size() + model.extra.size());
  out.text(kModelInfoKeys[ModelInfoField::kId], model.id);
  out.text(kModelInfoKeys[ModelInfoField::kName], model.name);
  out.texts(kModelInfoKeys[ModelInfoField::kEfforts], model.efforts);
  out.value(kModelInfoKeys[ModelInfoField::kContextWindow], f64_value(model.context_window));
  out.value(kModelInfoKeys[ModelInfoField::kTools], model.tools);
  out.extras(model.extra);
}
// provider.cpp calls this template with just the declaration in view, so these instantiations
// supply the bodies it links to; another Fields type needs its own line.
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
