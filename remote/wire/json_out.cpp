// The remote API's records in their one compact written form.
#include "remote/wire/json_out.h"

#include "common/json/json.h"

#include <charconv>

namespace brackmoor::remote::wire {
namespace {

// Members are written through one builder so that each record reads as its
// field list: the first member opens the object, close() ends it.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }

  // Member names are this file's own snake_case words: nothing to escape.
  Members& key(std::string_view name) {
    if (first_) {
      out_ += '"';
    } else {
      out_.append(",\"", 2);
    }
    first_ = false;
    out_ += name;
    out_.append("\":", 2);
    return *this;
  }
  Members& text(std::string_view name, std::string_view value) {
    key(name);
    append_string(out_, value);
    return *this;
  }
  Members& text(std::string_view name, const std::string& value) { return text(name, std::string_view(value)); }
  Members& text(std::string_view name, const std::optional<std::string>& value) {
    key(name);
    if (value) {
      append_string(out_, *value);
    } else {
      out_ += "null";
    }
    return *this;
  }
  Members& number(std::string_view name, std::uint64_t value) {
    key(name);
    append_number(value);
    return *this;
  }
  Members& number(std::string_view name, const std::optional<std::uint64_t>& value) {
    key(name);
    if (value) {
      append_number(*value);
    } else {
      out_ += "null";
    }
    return *this;
  }
  Members& boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
    return *this;
  }
  template <class T>
  Members& record(std::string_view name, const T& value) {
    key(name);
    append(out_, value);
    return *this;
  }
  template <class T>
  Members& record(std::string_view name, const std::optional<T>& value) {
    key(name);
    if (value) {
      append(out_, *value);
    } else {
      out_ += "null";
    }
    return *this;
  }
  Members& texts(std::string_view name, const auto& values) {
    key(name);
    out_ += '[';
    bool first = true;
    for (const auto& value : values) {
      if (!first) out_ += ',';
      first = false;
      append_string(out_, value);
    }
    out_ += ']';
    return *this;
  }
  void close() { out_ += '}'; }

 private:
  void append_number(std::uint64_t value) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

void append_string(std::string& out, std::string_view text) { common::json::write_string(out, text); }

void append(std::string& out, const ChatSummary& value) {
  Members(out)
      .text("id", value.id)
      .text("project_id", value.project_id)
      .text("title", value.title)
      .text("status", chat_status_name(value.status))
      .text("revision", value.revision)
      .close();
}

void append(std::string& out, const ChatPage& value) {
  Members(out).record("items", value.items).text("next_cursor", value.next_cursor).close();
}

void append(std::string& out, const ChatDetail& value) {
  Members(out)
      .record("chat", value.chat)
      .record("messages", value.messages)
      .text("next_cursor", value.next_cursor)
      .close();
}

void append(std::string& out, const RemoteMessage& value) {
  Members(out).text("id", value.id).text("role", message_role_name(value.role)).text("content", value.content).close();
}

void append(std::string& out, const ProjectSummary& value) {
  Members(out).text("id", value.id).text("name", value.name).text("revision", value.revision).close();
}

void append(std::string& out, const ModelRecord& value) {
  Members(out)
      .text("reference", value.reference)
      .text("display_name", value.display_name)
      .texts("allowed_efforts", value.allowed_efforts)
      .close();
}

void append(std::string& out, const ProjectUsage& value) {
  Members(out)
      .text("project_id", value.project_id)
      .number("reported_tokens", value.reported_tokens)
      .number("estimated_tokens", value.estimated_tokens)
      .number("reported_cost_micros", value.reported_cost_micros)
      .number("estimated_cost_micros", value.estimated_cost_micros)
      .close();
}

void append(std::string& out, const UsageSummary& value) {
  Members(out).text("refreshed_at", value.refreshed_at).record("projects", value.projects).close();
}

void append(std::string& out, const PetBubble& value) {
  Members(out)
      .text("chat_id", value.chat_id)
      .text("project_id", value.project_id)
      .text("chat_title", value.chat_title)
      .text("status", chat_status_name(value.status))
      .text("excerpt", value.excerpt)
      .close();
}

void append(std::string& out, const PetView& value) {
  Members members(out);
  members.boolean("enabled", value.enabled)
      .text("id", value.id)
      .text("display_name", value.display_name)
      .number("sprite_version_number", value.sprite_version_number)
      .text("sprite_revision", value.sprite_revision)
      .record("bubbles", value.bubbles)
      .text("mood", pet_mood_name(value.mood));
  members.key("sprite");
  if (value.sprite) {
    append_string(out, sprite_format_name(*value.sprite));
  } else {
    out += "null";
  }
  members.close();
}

void append(std::string& out, const MutationReceipt& value) {
  Members(out)
      .text("chat_id", value.chat_id)
      .text("state", chat_status_name(value.state))
      .number("sequence", value.sequence)
      .close();
}

void append(std::string& out, const ChatCreated& value) { Members(out).record("chat", value.chat).close(); }

void append(std::string& out, const ModelSelection& value) {
  Members(out).text("reference", value.reference).text("effort", value.effort).close();
}

void append(std::string& out, const CreateChatRequest& value) {
  Members(out)
      .text("request_id", value.request_id.hyphenated())
      .text("project_id", value.project_id)
      .text("title", value.title)
      .record("selection", value.selection)
      .close();
}

void append(std::string& out, const SendMessageRequest& value) {
  Members(out)
      .text("request_id", value.request_id.hyphenated())
      .text("content", value.content)
      .record("selection", value.selection)
      .close();
}

void append(std::string& out, const SteerRequest& value) {
  Members(out).text("request_id", value.request_id.hyphenated()).text("content", value.content).close();
}

void append(std::string& out, const StopRequest& value) {
  Members(out).text("request_id", value.request_id.hyphenated()).close();
}

void append(std::string& out, const ScopeSet& value) {
  out += '[';
  bool first = true;
  for (const Scope scope : value.members()) {
    if (!first) out += ',';
    first = false;
    append_string(out, scope_name(scope));
  }
  out += ']';
}

void append(std::string& out, const Principal& value) {
  Members(out)
      .text("credential_id", value.credential_id.hyphenated())
      .text("name", value.name)
      .record("scopes", value.scopes)
      .texts("project_ids", value.project_ids)
      .close();
}

void append(std::string& out, const Settings& value) {
  Members(out)
      .boolean("enabled", value.enabled)
      .boolean("lan", value.lan)
      .text("address", value.address)
      .number("port", value.port)
      .close();
}

std::string write_saved_tokens(const std::vector<SavedToken>& tokens) {
  std::string out = "[";
  bool first = true;
  for (const SavedToken& token : tokens) {
    if (!first) out += ',';
    first = false;
    Members members(out);
    members.key("digest");
    out += '[';
    for (std::size_t i = 0; i < token.digest.size(); ++i) {
      if (i != 0) out += ',';
      out += std::to_string(token.digest[i]);
    }
    out += ']';
    members.record("principal", token.principal).number("expires_at", token.expires_at).close();
  }
  out += ']';
  return out;
}

}  // namespace brackmoor::remote::wire
