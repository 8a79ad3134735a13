// Message: reading and writing.
#include "app-core/records/message.h"

#include "app-core/records/message_list.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

#include <atomic>

namespace brackmoor::core {

// Turns JSON objects into messages and back, and gives message lists their copy-on-write store.
// Reading runs from message_from_value into one template that looks up each member's key in a
// table and hands the value to the setter for that field; keys outside the table are kept as
// extras. Writing goes through one template as well, filled in for a tree or a text output. The
// key table, the MessageField enum and the size count before writing depend on each other, so a
// new field has to be added to all of them, as well as to the reader and the writer.
Message::Message(const Message&) = default;
// With noexcept, a growing vector of messages moves its elements instead of copying them.
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(const Message&) = default;
// Not noexcept: a JSON member's move assignment falls back to copying, which can throw, when the
// two sides use different memory resources.
Message& Message::operator=(Message&&) = default;
Message::~Message() = default;
bool operator==(const Message&, const Message&) = default;

MessageList::MessageList(std::vector<Message> messages)
    : store_(std::make_shared<std::vector<Message>>(std::move(messages))) {}

// The elements of an initializer list are const, so the messages are copied here, not moved.
MessageList::MessageList(std::initializer_list<Message> messages)
    : store_(std::make_shared<std::vector<Message>>(messages)) {}

// One empty vector stands in for every list without a store, so reading a default or cleared list
// allocates nothing. It is handed out as const only; edit() makes a real store instead.
const std::vector<Message>& MessageList::none() {
  static const std::vector<Message> none;
  return none;
}

// A count of 1 can grow only by copying this very list, so the test holds as long as no other
// thread copies the list meanwhile. A reference from here must not be kept across a copy of the
// list: changes through it would then show in the copy too.
std::vector<Message>& MessageList::edit() {
  if (!store_) {
    store_ = std::make_shared<std::vector<Message>>();
  } else if (store_.use_count() != 1) {
    // With two lists sharing three messages the count is 2: the three are copied into a new store
    // for this list, and the other list keeps the old one. If the copy throws, this list still has
    // its shared store.
    store_ = std::make_shared<std::vector<Message>>(*store_);
  } else {
    // Alone with the store: every other holder read it before letting go
    // (a release), and this orders those reads before the changes to come.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *store_;
}

namespace {

using namespace detail;

// In the order of MessageField, since positions are cast to the enum: "id" is 0, "at" is 18, and
// 19, the result for an unknown key, is Extra. Extra must therefore stay last.
constexpr std::array<std::string_view, 19> kMessageKeys = {
    "id",        "role",        "content",     "status",      "thinking", "flow",     "activities",
    "changes",   "toolResults", "images",      "attachments", "model",    "provider", "error",
    "automated", "steering",    "usageTotals", "multiModel",  "at"};

// Not for Extra, whose number lies one past the end of the table.
std::string_view key(MessageField field) { return kMessageKeys[static_cast<std::size_t>(field)]; }

template <class V>
cj::RecordResult<Message> read_message(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct Message");
  if (!object) return std::unexpected(std::move(object.error()));
  // Runs before any field is read, so a repeated key is reported ahead of a wrong type. Only the
  // keys in the table are checked.
  if (Status status = check_duplicates(path, kMessageKeys); !status) return std::unexpected(std::move(status.error()));
  Message message;
  // Presence is tracked apart from the text, because an empty "id" or "role" is accepted while a
  // missing one is an error. Missing "content" or "at" just leaves an empty string.
  bool has_id = false;
  bool has_role = false;
  for (auto& member : **object) {
    const std::string_view name = key_of(member);
    // Keeps the constness of the source, which decides whether the setters below copy or move.
    auto& field_value = member.value();
    // Starts as success, which is what the cases whose setters return nothing rely on.
    Status status;
    switch (message_field_index(name)) {
      case MessageField::Id:
        status = set_text(message.id, field_value);
        has_id = true;
        break;
      case MessageField::Role:
        status = set_text(message.role, field_value);
        has_role = true;
        break;
      case MessageField::Content:
        status = set_text(message.content, field_value);
        break;
      case MessageField::Status:
        status = set_optional_text(message.status, field_value);
        break;
      case MessageField::Thinking:
        status = set_optional_text(message.thinking, field_value);
        break;
      case MessageField::Flow:
        status = set_optional_array(message.flow, field_value);
        break;
      case MessageField::Activities:
        status = set_optional_array(message.activities, field_value);
        break;
      case MessageField::Changes:
        status = set_optional_array(message.changes, field_value);
        break;
      case MessageField::ToolResults:
        status = set_optional_array(message.tool_results, field_value);
        break;
      case MessageField::Images:
        status = set_optional_array(message.images, field_value);
        break;
      case MessageField::Attachments:
        status = set_optional_array(message.attachments, field_value);
        break;
      case MessageField::Model:
        status = set_optional_text(message.model, field_value);
        break;
      case MessageField::Provider:
        status = set_optional_text(message.provider, field_value);
        break;
      case MessageField::Error:
        status = set_optional_text(message.error, field_value);
        break;
      case MessageField::Automated:
        status = set_flag(message.automated, field_value);
        break;
      case MessageField::Steering:
        status = set_flag(message.steering, field_value);
        break;
      case MessageField::UsageTotals:
        set_optional_value(message.usage_totals, field_value);
        break;
      case MessageField::MultiModel:
        set_optional_value(message.multi_model, field_value);
        break;
      case MessageField::At:
        status = set_text(message.at, field_value);
        break;
      case MessageField::Extra:
        // Only the value may be moved out; `name` still views the key inside the source object.
        keep_extra(message.extra, name, field_value);
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  // Checked after the loop, so a wrong type in any member is reported before a missing field.
  if (!has_id) return std::unexpected(cj::missing_field(key(MessageField::Id)));
  if (!has_role) return std::unexpected(cj::missing_field(key(MessageField::Role)));
  return message;
}

template <class Fields, class Optional>
void put_optional_text(Fields& out, MessageField field, const Optional& value) {
  // Tests presence, not content: a present but empty text is still written.
  if (value) out.text(key(field), *value);
}

template <class Fields>
void put_optional_array(Fields& out, MessageField field, const HeapOptional<bj::array>& value) {
  if (value) out.value(key(field), *value);
}

// The number of members the writer emits: an object's exact size keeps
// small messages in Boost's unhashed small-object form.
std::size_t written_size(const Message& message) {
  // Must count just what write_message_fields emits. With a model, `automated` set and one extra
  // member: 4 + 1, then 1 for each of the other two, gives 7.
  std::size_t size = 4 + message.extra.size();  // id, role, content, at
  for (bool present : {message.status.has_value(), message.thinking.has_value(), message.model.has_value(),
                       message.provider.has_value(), message.error.has_value()})
    size += present ? 1 : 0;
  for (const HeapOptional<bj::array>* list : {&message.flow, &message.activities, &message.changes,
                                              &message.tool_results, &message.images, &message.attachments})
    size += list->has_value() ? 1 : 0;
  size += (message.automated ? 1 : 0) + (message.steering ? 1 : 0);
  size += (message.usage_totals ? 1 : 0) + (message.multi_model ? 1 : 0);
  return size;
}

}  // namespace

MessageField message_field_index(std::string_view name) {
  return static_cast<MessageField>(key_index(kMessageKeys, name));
}

template <class Fields>
void write_message_fields(Fields& out, const Message& message) {
  out.reserve(written_size(message));
  out.text(key(MessageField::Id), message.id);
  out.text(key(MessageField::Role), message.role);
  out.text(key(MessageField::Content), message.content);
  put_optional_text(out, MessageField::Status, message.status);
  put_optional_text(out, MessageField::Thinking, message.thinking);
  put_optional_array(out, MessageField::Flow, message.flow);
  put_optional_array(out, MessageField::Activities, message.activities);
  put_optional_array(out, MessageField::Changes, message.changes);
  put_optional_array(out, MessageField::ToolResults, message.tool_results);
  put_optional_array(out, MessageField::Images, message.images);
  put_optional_array(out, MessageField::Attachments, message.attachments);
  put_optional_text(out, MessageField::Model, message.model);
  put_optional_text(out, MessageField::Provider, message.provider);
  put_optional_text(out, MessageField::Error, message.error);
  // A false flag is left out and reads back as false, the member's default.
  if (message.automated) out.value(key(MessageField::Automated), true);
  if (message.steering) out.value(key(MessageField::Steering), true);
  if (message.usage_totals) out.value(key(MessageField::UsageTotals), *message.usage_totals);
  if (message.multi_model) out.value(key(MessageField::MultiModel), *message.multi_model);
  out.text(key(MessageField::At), message.at);
  out.extras(message.extra);
}
// The header only declares the template, so other sources link against these two instances;
// another output type needs its own line here.
template void write_message_fields(TreeFields&, const Message&);
template void write_message_fields(TextFields&, const Message&);

bj::object message_to_value(const Message& message) {
  return tree_of([&](TreeFields& out) { write_message_fields(out, message); });
}

// The const source makes the reader copy, leaving `value` as it was.
cj::RecordResult<Message> message_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_message(value, path);
}

// `value` is a non-const lvalue here, so arrays, opaque values and extras are moved out of it,
// while texts are still copied. After an error the source may already have lost some members'
// contents.
cj::RecordResult<Message> message_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_message(value, path);
}

}  // namespace brackmoor::core
