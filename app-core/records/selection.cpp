// Selection: reading and writing.
#include "app-core/records/selection.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

namespace brackmoor::core {
namespace {

using namespace detail;

// Converts a provider, model and effort selection to JSON and back. The unscoped enum's values are
// indices into the key table, used directly both as switch labels when reading and as subscripts
// when writing. Both `selection_from_value` overloads share one reader, and the tree functions
// share one writer with the text form. Unlike records with an `extra` member, a selection loses
// unknown members on a round trip.
struct SelectionField {
  enum : std::size_t { kProviderId, kModelId, kEffort };
};
// The order has to follow `SelectionField`: "effort" is entry 2 and `kEffort` is 2. Reordering
// just one would read and write texts under the wrong keys.
constexpr std::array<std::string_view, 3> kSelectionKeys = {"providerId", "modelId", "effort"};

template <class V>
cj::RecordResult<Selection> read_selection(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct Selection");
  if (!object) return std::unexpected(std::move(object.error()));
  if (Status status = check_duplicates(path, kSelectionKeys); !status)
    return std::unexpected(std::move(status.error()));
  Selection selection;
  // These record that a key was seen, not that its text is non-empty, so an empty provider or
  // model id is not reported as missing.
  bool has_provider = false;
  bool has_model = false;
  for (auto& member : **object) {
    Status status;
    switch (key_index(kSelectionKeys, key_of(member))) {
      case SelectionField::kProviderId:
        status = set_text(selection.provider_id, member.value());
        has_provider = true;
        break;
      case SelectionField::kModelId:
        status = set_text(selection.model_id, member.value());
        has_model = true;
        break;
      // Optional: without this key `effort` stays empty, and no flag is kept for it.
      case SelectionField::kEffort:
        status = set_text(selection.effort, member.value());
        break;
      default:
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  // If both keys are missing, the provider is the one reported.
  if (!has_provider) return std::unexpected(cj::missing_field(kSelectionKeys[SelectionField::kProviderId]));
  if (!has_model) return std::unexpected(cj::missing_field(kSelectionKeys[SelectionField::kModelId]));
  return selection;
}

}  // namespace

template <class Fields>
void write_selection_fields(Fields& out, const Selection& selection) {
  out.reserve(kSelectionKeys.size());
  out.text(kSelectionKeys[SelectionField::kProviderId], selection.provider_id);
  out.text(kSelectionKeys[SelectionField::kModelId], selection.model_id);
  // Written even when empty, so a selection read without "effort" gains the key with an empty text
  // when written back.
  out.text(kSelectionKeys[SelectionField::kEffort], selection.effort);
}
// Code in other sources links to these two instantiations, as the header cannot supply the body.
template void write_selection_fields(TreeFields&, const Selection&);
template void write_selection_fields(TextFields&, const Selection&);

bj::object selection_to_value(const Selection& selection) {
  return tree_of([&](TreeFields& out) { write_selection_fields(out, selection); });
}

// The same tree wrapped as a `bj::value`, for callers that need a value rather than an object.
bj::value serialize_selection(const Selection& selection) { return selection_to_value(selection); }

cj::RecordResult<Selection> selection_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_selection(value, path);
}

// Passes `value` on as a mutable lvalue, so its texts may be taken by the reader; the const
// overload leaves its argument unchanged.
cj::RecordResult<Selection> selection_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_selection(value, path);
}

}  // namespace brackmoor::core
