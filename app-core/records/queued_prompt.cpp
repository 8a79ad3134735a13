// QueuedPrompt: reading and writing.
#include "app-core/records/queued_prompt.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

namespace brackmoor::core {
namespace {

using namespace detail;

// Turns a queued prompt into JSON and back, with one key table serving both directions. Reading
// goes from the two `queued_prompt_from_value` overloads into a single template, which looks up
// each member's name in the table and switches on the resulting field. Writing runs one list of
// calls against either a tree or a text sink, so both forms agree. Names outside the table travel
// through `extra` and come out after the named members. The table's order must match
// `QueuedPromptField`, because enum values are used as indices into it.
constexpr std::array<std::string_view, 7> kQueuedPromptKeys = {
    "id", "prompt", "imageIds", "fileIds", "attachmentNames", "steering", "at"};

// `Extra` has no key here: its value is 7, one past the last entry, so it must not be passed.
std::string_view key(QueuedPromptField field) { return kQueuedPromptKeys[static_cast<std::size_t>(field)]; }

// `V` is `const bj::value` or `bj::value`, depending on the overload that called; the members
// handed to the setters are const or mutable accordingly.
template <class V>
cj::RecordResult<QueuedPrompt> read_queued_prompt(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct QueuedPrompt");
  if (!object) return std::unexpected(std::move(object.error()));
  // Given the path and the key list rather than the object, since a `bj::object` holds each key
  // once and cannot show a repeat itself.
  if (Status status = check_duplicates(path, kQueuedPromptKeys); !status)
    return std::unexpected(std::move(status.error()));
  QueuedPrompt prompt;
  // Presence is tracked apart from the text, so that an empty id is not mistaken for a missing
  // one.
  bool has_id = false;
  bool has_prompt = false;
  for (auto& member : **object) {
    const std::string_view name = key_of(member);
    // The `Extra` case never assigns this, so a default `Status` has to count as success for the
    // loop to go on.
    Status status;
    switch (queued_prompt_field_index(name)) {
      case QueuedPromptField::Id:
        status = set_text(prompt.id, member.value());
        has_id = true;
        break;
      case QueuedPromptField::Prompt:
        status = set_text(prompt.prompt, member.value());
        has_prompt = true;
        break;
      case QueuedPromptField::ImageIds:
        status = set_text_list(prompt.image_ids, member.value());
        break;
      case QueuedPromptField::FileIds:
        status = set_text_list(prompt.file_ids, member.value());
        break;
      case QueuedPromptField::AttachmentNames:
        status = set_array(prompt.attachment_names, member.value());
        break;
      case QueuedPromptField::Steering:
        status = set_flag(prompt.steering, member.value());
        break;
      case QueuedPromptField::At:
        status = set_text(prompt.at, member.value());
        break;
      case QueuedPromptField::Extra:
        keep_extra(prompt.extra, name, member.value());
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  // Checked after the loop because members may come in any order. An empty object reports "id"
  // alone, and a member that fails to read is reported ahead of a missing one.
  if (!has_id) return std::unexpected(cj::missing_field(key(QueuedPromptField::Id)));
  if (!has_prompt) return std::unexpected(cj::missing_field(key(QueuedPromptField::Prompt)));
  return prompt;
}

}  // namespace

// The cast relies on position: "fileIds" is entry 3 and `FileIds` is 3. An unlisted name has to
// come back from `key_index` as 7, the table's size, to land on `Extra`.
QueuedPromptField queued_prompt_field_index(std::string_view name) {
  return static_cast<QueuedPromptField>(key_index(kQueuedPromptKeys, name));
}

template <class Fields>
void write_queued_prompt_fields(Fields& out, const QueuedPrompt& prompt) {
  out.reserve(kQueuedPromptKeys.size() + prompt.extra.size());
  out.text(key(QueuedPromptField::Id), prompt.id);
  out.text(key(QueuedPromptField::Prompt), prompt.prompt);
  out.texts(key(QueuedPromptField::ImageIds), prompt.image_ids);
  out.texts(key(QueuedPromptField::FileIds), prompt.file_ids);
  out.value(key(QueuedPromptField::AttachmentNames), prompt.attachment_names);
  out.value(key(QueuedPromptField::Steering), prompt.steering);
  out.text(key(QueuedPromptField::At), prompt.at);
  // `extra` must hold none of the seven names: the tree form would keep the value already written,
  // while the text form would write the key twice.
  out.extras(prompt.extra);
}
// The template's body is in this source file, so other sources can link only to the forms
// instantiated here. Another `Fields` type needs its own line.
template void write_queued_prompt_fields(TreeFields&, const QueuedPrompt&);
template void write_queued_prompt_fields(TextFields&, const QueuedPrompt&);

bj::object queued_prompt_to_value(const QueuedPrompt& prompt) {
  return tree_of([&](TreeFields& out) { write_queued_prompt_fields(out, prompt); });
}

cj::RecordResult<QueuedPrompt> queued_prompt_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_queued_prompt(value, path);
}

// The named parameter is an lvalue, so `V` becomes plain `bj::value` and the setters get members
// they may modify. Callers should not count on the value being intact afterwards.
cj::RecordResult<QueuedPrompt> queued_prompt_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_queued_prompt(value, path);
}

}  // namespace brackmoor::core
