// The remote API's records in their one compact written form. A document
// is written through one text sink: each member costs a bounds check and a
// copy, not a string append per piece.
#include "remote/wire/json_out.h"

#include "common/json/json.h"

#include <charconv>
#include <cstring>

namespace brackmoor::remote::wire {
namespace {

using common::json::TextSink;

// Each record type has a put overload that names its members in written order, and Members turns
// those calls into one JSON object in a TextSink. Nested records, vectors and present optionals
// come back to put for their own type, so a page recurses into its items. The overloads sit in an
// unnamed namespace, where argument-dependent lookup does not find them, so a type reached from
// the vector template or from Members::record has to be declared here, above both. The append
// functions are the way in for one value and open one sink over the caller's string;
// write_saved_tokens drives the same pieces itself.
void put(TextSink& out, const ChatSummary& value);
void put(TextSink& out, const RemoteMessage& value);
void put(TextSink& out, const ProjectSummary& value);
void put(TextSink& out, const ModelRecord& value);
void put(TextSink& out, const ProjectUsage& value);
void put(TextSink& out, const PetBubble& value);
void put(TextSink& out, const ModelSelection& value);
void put(TextSink& out, const ScopeSet& value);
void put(TextSink& out, const Principal& value);

// The comma goes in front of each element but the first, so an empty vector gives [] and two
// elements give [a,b].
template <class T>
void put(TextSink& out, const std::vector<T>& values) {
  out.put('[');
  bool first = true;
  for (const T& value : values) {
    if (!first) out.put(',');
    first = false;
    put(out, value);
  }
  out.put(']');
}

void put_number(TextSink& out, std::uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
  // space and its error code is not looked at.
  constexpr std::size_t kDigits = 20;
  char* const at = out.room(kDigits);
  // ptr is one past the last digit, so 407 commits three characters of the twenty asked for.
  out.commit(std::to_chars(at, at + kDigits, value).ptr);
}

// Members are written through one builder so that each record reads as its
// field list: the first member opens the object, close() ends it.
class Members {
 public:
  // The opening brace is written on construction, so a builder made for a list element must come
  // after the comma that precedes it.
  explicit Members(TextSink& out) : out_(out) { out_.put('{'); }

  // Member names are this file's own snake_case literals: nothing to
  // escape, and each is copied with its known length.
  template <std::size_t N>
  Members& key(const char (&name)[N]) {
    // N counts the literal's terminating null. For "id" N is 3 and the longest form, ,"id": with
    // its comma, has 6 characters, which is N + 3; the first member leaves out the comma and
    // commits 5.
    char* at = out_.room(N + 3);
    if (!first_) *at++ = ',';
    first_ = false;
    *at++ = '"';
    std::memcpy(at, name, N - 1);
    at += N - 1;
    *at++ = '"';
    *at++ = ':';
    out_.commit(at);
    return *this;
  }
  template <std::size_t N>
  Members& text(const char (&name)[N], std::string_view value) {
    key(name);
    out_.put_string(value);
    return *this;
  }
  // Without this overload a std::string would convert equally well to string_view and to
  // optional<std::string>, and the call would be ambiguous.
  template <std::size_t N>
  Members& text(const char (&name)[N], const std::string& value) { return text(name, std::string_view(value)); }
  // A present but empty string is written as "", so a reader can tell it from null.
  template <std::size_t N>
  Members& text(const char (&name)[N], const std::optional<std::string>& value) {
    key(name);
    if (value) {
      out_.put_string(*value);
    } else {
      out_.put("null");
    }
    return *this;
  }
  template <std::size_t N>
  Members& number(const char (&name)[N], std::uint64_t value) {
    key(name);
    put_number(out_, value);
    return *this;
  }
  template <std::size_t N>
  Members& number(const char (&name)[N], const std::optional<std::uint64_t>& value) {
    key(name);
    if (value) {
      put_number(out_, *value);
    } else {
      out_.put("null");
    }
    return *this;
  }
  template <std::size_t N>
  Members& boolean(const char (&name)[N], bool value) {
    key(name);
    out_.put(value ? std::string_view("true") : std::string_view("false"));
    return *this;
  }
  template <std::size_t N, class T>
  Members& record(const char (&name)[N], const T& value) {
    key(name);
    put(out_, value);
    return *this;
  }
  // For an optional both record templates fit, and this one wins as the more specialised; the
  // other would look for a put that takes an optional.
  template <std::size_t N, class T>
  Members& record(const char (&name)[N], const std::optional<T>& value) {
    key(name);
    if (value) {
      put(out_, *value);
    } else {
      out_.put("null");
    }
    return *this;
  }
  // Takes a container whose elements put_string accepts and keeps that container's own iteration
  // order.
  template <std::size_t N>
  Members& texts(const char (&name)[N], const auto& values) {
    key(name);
    out_.put('[');
    bool first = true;
    for (const auto& value : values) {
      if (!first) out_.put(',');
      first = false;
      out_.put_string(value);
    }
    out_.put(']');
    return *this;
  }
  // Has to be called once, after the last member: no destructor writes the brace.
  void close() { out_.put('}'); }

 private:
  TextSink& out_;
  bool first_ = true;
};

// read_chat_summary reads these same member names back, so a renamed member has to change in both
// places.
void put(TextSink& out, const ChatSummary& value) {
  Members(out)
      .text("id", value.id)
      .text("project_id", value.project_id)
      .text("title", value.title)
      .text("status", chat_status_name(value.status))
      .text("revision", value.revision)
      .close();
}

void put(TextSink& out, const ChatPage& value) {
  Members(out).record("items", value.items).text("next_cursor", value.next_cursor).close();
}

void put(TextSink& out, const ChatDetail& value) {
  Members(out)
      .record("chat", value.chat)
      .record("messages", value.messages)
      .text("next_cursor", value.next_cursor)
      .close();
}

// Checks no bounds: the caller must have asked the sink for the sum of the piece lengths before
// the first call.
char* put_piece(char* at, std::string_view piece) {
  if (piece.empty()) return at;  // an empty view may have no data at all
  std::memcpy(at, piece.data(), piece.size());
  return at + piece.size();
}

void put(TextSink& out, const RemoteMessage& value) {
  const std::string_view role = message_role_name(value.role);
  // Only id and content are tested. The role comes from message_role_name and is copied as it
  // stands further down, so those names must never need escaping.
  if (!common::json::is_clean_text(value.id) || !common::json::is_clean_text(value.content)) {
    Members(out).text("id", value.id).text("role", role).text("content", value.content).close();
    return;
  }
  // A page is mostly messages with nothing to escape: each is written in
  // one piece, the same bytes the members would write.
  constexpr std::string_view kId = R"({"id":")";
  // Each middle constant closes the string before it and opens the next, so the values are copied
  // without quotes of their own.
  constexpr std::string_view kRole = R"(","role":")";
  constexpr std::string_view kContent = R"(","content":")";
  constexpr std::string_view kEnd = R"("})";
  // The sum has to name every piece copied below. For id 7, a role of four letters and content hi
  // it is 7 + 1 + 10 + 4 + 13 + 2 + 2 = 39 bytes, exactly the length of the finished object.
  char* at = out.room(kId.size() + value.id.size() + kRole.size() + role.size() + kContent.size() +
                      value.content.size() + kEnd.size());
  at = put_piece(at, kId);
  at = put_piece(at, value.id);
  at = put_piece(at, kRole);
  at = put_piece(at, role);
  at = put_piece(at, kContent);
  at = put_piece(at, value.content);
  out.commit(put_piece(at, kEnd));
}

void put(TextSink& out, const ProjectSummary& value) {
  Members(out).text("id", value.id).text("name", value.name).text("revision", value.revision).close();
}

void put(TextSink& out, const ModelRecord& value) {
  Members(out)
      .text("reference", value.reference)
      .text("display_name", value.display_name)
      .texts("allowed_efforts", value.allowed_efforts)
      .close();
}

void put(TextSink& out, const ProjectUsage& value) {
  Members(out)
      .text("project_id", value.project_id)
      .number("reported_tokens", value.reported_tokens)
      .number("estimated_tokens", value.estimated_tokens)
      .number("reported_cost_micros", value.reported_cost_micros)
      .number("estimated_cost_micros", value.estimated_cost_micros)
      .close();
}

void put(TextSink& out, const UsageSummary& value) {
  Members(out).text("refreshed_at", value.refreshed_at).record("projects", value.projects).close();
}

void put(TextSink& out, const PetBubble& value) {
  Members(out)
      .text("chat_id", value.chat_id)
      .text("project_id", value.project_id)
      .text("chat_title", value.chat_title)
      .text("status", chat_status_name(value.status))
      .text("excerpt", value.excerpt)
      .close();
}

void put(TextSink& out, const PetView& value) {
  // The builder is named because the chain has to stop before sprite: no Members method writes an
  // optional enumeration.
  Members members(out);
  members.boolean("enabled", value.enabled)
      .text("id", value.id)
      .text("display_name", value.display_name)
      .number("sprite_version_number", value.sprite_version_number)
      .text("sprite_revision", value.sprite_revision)
      .record("bubbles", value.bubbles)
      .text("mood", pet_mood_name(value.mood));
  // key() leaves the sink right after the colon, so the value must be the next thing put into out,
  // the same sink that members writes to.
  members.key("sprite");
  if (value.sprite) {
    out.put_string(sprite_format_name(*value.sprite));
  } else {
    out.put("null");
  }
  members.close();
}

void put(TextSink& out, const MutationReceipt& value) {
  Members(out)
      .text("chat_id", value.chat_id)
      .text("state", chat_status_name(value.state))
      .number("sequence", value.sequence)
      .close();
}

// The chat is wrapped in an object of its own, {"chat":{...}}, and not written as a bare summary.
void put(TextSink& out, const ChatCreated& value) { Members(out).record("chat", value.chat).close(); }

void put(TextSink& out, const ModelSelection& value) {
  Members(out).text("reference", value.reference).text("effort", value.effort).close();
}

// A title or selection that a request body left out and one it sent as null both read as absent,
// so both give null here. Key order and spacing in the body leave no trace either, which keeps the
// digest input the same for equal requests.
void put(TextSink& out, const CreateChatRequest& value) {
  Members(out)
      .text("request_id", value.request_id.hyphenated())
      .text("project_id", value.project_id)
      .text("title", value.title)
      .record("selection", value.selection)
      .close();
}

void put(TextSink& out, const SendMessageRequest& value) {
  Members(out)
      .text("request_id", value.request_id.hyphenated())
      .text("content", value.content)
      .record("selection", value.selection)
      .close();
}

void put(TextSink& out, const SteerRequest& value) {
  Members(out).text("request_id", value.request_id.hyphenated()).text("content", value.content).close();
}

void put(TextSink& out, const StopRequest& value) {
  Members(out).text("request_id", value.request_id.hyphenated()).close();
}

void put(TextSink& out, const ScopeSet& value) {
  out.put('[');
  bool first = true;
  for (const Scope scope : value.members()) {
    if (!first) out.put(',');
    first = false;
    out.put_string(scope_name(scope));
  }
  out.put(']');
}

// principal_of requires these four members, so leaving one out here would make a saved token
// unreadable.
void put(TextSink& out, const Principal& value) {
  Members(out)
      .text("credential_id", value.credential_id.hyphenated())
      .text("name", value.name)
      .record("scopes", value.scopes)
      .texts("project_ids", value.project_ids)
      .close();
}

void put(TextSink& out, const Settings& value) {
  Members(out)
      .boolean("enabled", value.enabled)
      .boolean("lan", value.lan)
      .text("address", value.address)
      .number("port", value.port)
      .close();
}

// One record's whole text through one sink.
template <class T>
void written(std::string& out, const T& value) {
  // The put overloads are found from where this template is defined, so it has to stay below the
  // ones it serves.
  TextSink sink(out);
  put(sink, value);
}

}  // namespace

void append_string(std::string& out, std::string_view text) { common::json::write_string(out, text); }

// These overloads give code outside this file a way to the put functions of the unnamed namespace.
// to_json in the header works for a type only if it has an append.
void append(std::string& out, const ChatSummary& value) { written(out, value); }
void append(std::string& out, const ChatPage& value) { written(out, value); }
void append(std::string& out, const ChatDetail& value) { written(out, value); }
void append(std::string& out, const RemoteMessage& value) { written(out, value); }
void append(std::string& out, const ProjectSummary& value) { written(out, value); }
void append(std::string& out, const ModelRecord& value) { written(out, value); }
void append(std::string& out, const ProjectUsage& value) { written(out, value); }
void append(std::string& out, const UsageSummary& value) { written(out, value); }
void append(std::string& out, const PetBubble& value) { written(out, value); }
void append(std::string& out, const PetView& value) { written(out, value); }
void append(std::string& out, const MutationReceipt& value) { written(out, value); }
void append(std::string& out, const ChatCreated& value) { written(out, value); }
void append(std::string& out, const ModelSelection& value) { written(out, value); }
void append(std::string& out, const CreateChatRequest& value) { written(out, value); }
void append(std::string& out, const SendMessageRequest& value) { written(out, value); }
void append(std::string& out, const SteerRequest& value) { written(out, value); }
void append(std::string& out, const StopRequest& value) { written(out, value); }
void append(std::string& out, const ScopeSet& value) { written(out, value); }
void append(std::string& out, const Principal& value) { written(out, value); }
void append(std::string& out, const Settings& value) { written(out, value); }
// Each vector type needs its own overload because the put template for vectors cannot be reached
// from outside this file.
void append(std::string& out, const std::vector<ChatSummary>& value) { written(out, value); }
void append(std::string& out, const std::vector<RemoteMessage>& value) { written(out, value); }
void append(std::string& out, const std::vector<ProjectSummary>& value) { written(out, value); }
void append(std::string& out, const std::vector<ModelRecord>& value) { written(out, value); }
void append(std::string& out, const std::vector<ProjectUsage>& value) { written(out, value); }
void append(std::string& out, const std::vector<PetBubble>& value) { written(out, value); }

std::string write_saved_tokens(const std::vector<SavedToken>& tokens) {
  std::string text;
  {
    // The inner block ends the sink's life before text is returned, so the string is handed back
    // with no sink still working on it.
    TextSink out(text);
    out.put('[');
    bool first = true;
    for (const SavedToken& token : tokens) {
      if (!first) out.put(',');
      first = false;
      Members members(out);
      // The digest is a list of numbers, which texts() would quote, so its array is written by
      // hand after the key. Leading bytes 0, 7 and 255 give [0,7,255 and so on, the form digest_of
      // reads.
      members.key("digest");
      out.put('[');
      for (std::size_t i = 0; i < token.digest.size(); ++i) {
        if (i != 0) out.put(',');
        put_number(out, token.digest[i]);
      }
      out.put(']');
      members.record("principal", token.principal).number("expires_at", token.expires_at).close();
    }
    out.put(']');
  }
  return text;
}

}  // namespace brackmoor::remote::wire
