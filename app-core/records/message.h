// One entry of a chat's conversation: a prompt or a model's reply.
#pragma once

#include "app-core/records/heap_optional.h"
#include "common/json/record_reader.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::core {

namespace bj = boost::json;

/// A message. Lists and values that other parts of the engine fill (flow
/// blocks, activities, usage) are carried as opaque JSON. A large workspace
/// holds many messages at once, so the members that many messages leave
/// empty are kept on the heap (`HeapOptional`): empty, each costs a pointer.
struct Message {
  std::string id;                         ///< "id"
  std::string role;                       ///< "role": "user", "assistant" or other text
  std::string content;                    ///< "content": the visible text
  std::optional<std::string> status;      ///< "status": a reply's run state
  HeapOptional<std::string> thinking;     ///< "thinking": the model's reasoning text
  HeapOptional<bj::array> flow;           ///< "flow": ordered display blocks
  HeapOptional<bj::array> activities;     ///< "activities": tool activities
  HeapOptional<bj::array> changes;        ///< "changes": recorded file changes
  HeapOptional<bj::array> tool_results;   ///< "toolResults": stored tool call results
  HeapOptional<bj::array> images;         ///< "images": attached images
  HeapOptional<bj::array> attachments;    ///< "attachments": attached files
  std::optional<std::string> model;       ///< "model": the model that replied
  std::optional<std::string> provider;    ///< "provider": the provider that replied
  HeapOptional<std::string> error;        ///< "error": an error shown with a reply
  bool automated = false;                 ///< "automated"
  bool steering = false;                  ///< "steering": delivered into a running turn
  std::optional<bj::value> usage_totals;  ///< "usageTotals": token usage of a reply
  HeapOptional<bj::value> multi_model;    ///< "multiModel": multi-model details
  std::string at;                         ///< "at": when the message was made
  /// Members the record does not name (such as "steeringStatus"), in stored order.
  bj::object extra;
  // Copies, moves, destruction and comparison are compiled once, in the
  // record's source, not in every file that handles a message.
  Message() = default;
  Message(const Message&);
  Message(Message&&) noexcept;
  Message& operator=(const Message&);
  Message& operator=(Message&&);
  ~Message();
  friend bool operator==(const Message&, const Message&);
};

enum class MessageField {
  Id,
  Role,
  Content,
  Status,
  Thinking,
  Flow,
  Activities,
  Changes,
  ToolResults,
  Images,
  Attachments,
  Model,
  Provider,
  Error,
  Automated,
  Steering,
  UsageTotals,
  MultiModel,
  At,
  Extra,  ///< any other key, the empty key included
};

/// The field named by `key`, compared exactly and case-sensitively.
MessageField message_field_index(std::string_view key);
/// "id", "role", "content", the optional fields when present, the flags
/// when true, "at", then the extra members.
bj::object message_to_value(const Message& message);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_message_fields(Fields& out, const Message& message);
/// Reads a message; "id" and "role" are required.
common::json::RecordResult<Message> message_from_value(const bj::value& value,
                                                       const common::json::RecordPath& path = {});
common::json::RecordResult<Message> message_from_value(bj::value&& value, const common::json::RecordPath& path = {});

}  // namespace brackmoor::core
