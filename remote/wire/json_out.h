// The one compact written form of the remote API's records: members in
// their fixed order, every member written (an absent value as null), only
// the quotation mark, the reverse solidus and the characters below U+0020
// escaped. The request digests and the replies share it.
#pragma once

#include "remote/wire/records.h"

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::remote::wire {

/// Appends `text` as a JSON string literal in the written form.
void append_string(std::string& out, std::string_view text);

void append(std::string& out, const ChatSummary& value);
void append(std::string& out, const ChatPage& value);
void append(std::string& out, const ChatDetail& value);
void append(std::string& out, const RemoteMessage& value);
void append(std::string& out, const ProjectSummary& value);
void append(std::string& out, const ModelRecord& value);
void append(std::string& out, const ProjectUsage& value);
void append(std::string& out, const UsageSummary& value);
void append(std::string& out, const PetBubble& value);
void append(std::string& out, const PetView& value);
void append(std::string& out, const MutationReceipt& value);
void append(std::string& out, const ChatCreated& value);
void append(std::string& out, const ModelSelection& value);
/// The canonical request records, request_id hyphenated lower case.
void append(std::string& out, const CreateChatRequest& value);
void append(std::string& out, const SendMessageRequest& value);
void append(std::string& out, const SteerRequest& value);
void append(std::string& out, const StopRequest& value);
/// A scope set as an array of names in scope order.
void append(std::string& out, const ScopeSet& value);
/// The token file's principal: credential_id, name, scopes, project_ids.
void append(std::string& out, const Principal& value);
/// The "remoteAccess" setting: enabled, lan, address, port.
void append(std::string& out, const Settings& value);

/// JSON arrays of records, in the order held.
void append(std::string& out, const std::vector<ChatSummary>& values);
void append(std::string& out, const std::vector<RemoteMessage>& values);
void append(std::string& out, const std::vector<ProjectSummary>& values);
void append(std::string& out, const std::vector<ModelRecord>& values);
void append(std::string& out, const std::vector<ProjectUsage>& values);
void append(std::string& out, const std::vector<PetBubble>& values);

/// The written form of one record.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  // Room for most records at once; a page of messages grows from there.
  out.reserve(1024);
  append(out, value);
  return out;
}

/// remote-tokens.json: a compact array of {"digest","principal","expires_at"}.
std::string write_saved_tokens(const std::vector<SavedToken>& tokens);

}  // namespace brackmoor::remote::wire
