// WorkspaceState: reading and writing the workspace document.
#include "app-core/records/workspace_state.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

namespace brackmoor::core {

// The copy, move and destroy operations are defaulted here and not in the class, so they are
// generated once, in this file. Move assignment makes no noexcept promise: a Boost.JSON container
// assigned from one with another memory resource copies its elements, and that can throw.
WorkspaceState::WorkspaceState(const WorkspaceState&) = default;
WorkspaceState::WorkspaceState(WorkspaceState&&) noexcept = default;
WorkspaceState& WorkspaceState::operator=(const WorkspaceState&) = default;
WorkspaceState& WorkspaceState::operator=(WorkspaceState&&) = default;
WorkspaceState::~WorkspaceState() = default;
// Boost.JSON compares objects without regard to member order, so two states that are equal can
// still write different text, for example when their settings list the same members in another
// order.
bool operator==(const WorkspaceState&, const WorkspaceState&) = default;

namespace {

using namespace detail;

// Positions in kWorkspaceStateKeys, used by both the reader's switch and the writer. The enum is
// unscoped, so its values index the array without a cast, while the struct keeps the names out of
// the namespace.
struct WorkspaceField {
  enum : std::size_t {
  kSetupComplete,
  kAssistant,
  kUser,
  kProviders,
  kSelection,
  kProjects,
  kChats,
  kActiveChatId,
  kActiveProjectId,
  kSidebar,
  kContextLayers,
  kContextSettings,
  kExecution,
  kSubagents,
  kUsageLimits,
  kSkills,
  kMcpServers,
  kSpecifics,
  kSettings,
};
};
// Must list the keys in the order of WorkspaceField: kSelection is 4, and entry 4 is "selection".
// A name added on one side only shifts later members onto the wrong keys. The same list tells the
// duplicate check which names may not repeat.
constexpr std::array<std::string_view, 19> kWorkspaceStateKeys = {
    "setupComplete", "assistant",       "user",       "providers",     "selection",       "projects",  "chats",
    "activeChatId",  "activeProjectId", "sidebar",    "contextLayers", "contextSettings", "execution", "subagents",
    "usageLimits",   "skills",          "mcpServers", "specifics",     "settings"};

// Adapts a record's public reader overloads for the nested-record setters.
#define BRACKMOOR_RECORD_READER(reader) \
  [](auto&& value, const cj::RecordPath& path) { return reader(std::forward<decltype(value)>(value), path); }

// One body serves both public overloads, with V either const or not, which decides whether nested
// values can be moved out. Members are handled in the order the object holds them, so with several
// bad members the first one gives the error. A failure drops the partly filled state.
template <class V>
cj::RecordResult<WorkspaceState> read_workspace(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct WorkspaceState");
  if (!object) return std::unexpected(std::move(object.error()));
  // Repeats have to be looked up through the path, because a parsed object holds each key once. In
  // {"chats":[],"chats":[]} the loop below would meet a single chats member and notice nothing.
  if (Status status = check_duplicates(path, kWorkspaceStateKeys); !status) return std::unexpected(std::move(status.error()));
  // Members missing from the document keep the values set here, which is how an empty object turns
  // into a new workspace.
  WorkspaceState state;
  for (auto& member : **object) {
    const std::string_view name = key_of(member);
    auto& field_value = member.value();
    // Starts out as success. The branches for context layers and for unknown names never assign it
    // and depend on that.
    Status status;
    switch (key_index(kWorkspaceStateKeys, name)) {
      case WorkspaceField::kSetupComplete:
        status = set_flag(state.setup_complete, field_value);
        break;
      case WorkspaceField::kAssistant:
        // The path is extended by the member's name, so that the nested reader can look for
        // repeated keys at its own place in the document.
        status =
            set_record(state.assistant, field_value, path.member(name), BRACKMOOR_RECORD_READER(profile_from_value));
        break;
      case WorkspaceField::kUser:
        status = set_record(state.user, field_value, path.member(name), BRACKMOOR_RECORD_READER(profile_from_value));
        break;
      case WorkspaceField::kProviders:
        status = set_record_list(state.providers, field_value, path.member(name),
                                 BRACKMOOR_RECORD_READER(provider_from_value));
        break;
      case WorkspaceField::kSelection:
        // Unlike the plain records, this member may be null, which leaves no selection. The writer
        // puts out null in that case, so the form must be readable again.
        status = set_optional_record(state.selection, field_value, path.member(name),
                                     BRACKMOOR_RECORD_READER(selection_from_value));
        break;
      case WorkspaceField::kProjects:
        status = set_record_list(state.projects, field_value, path.member(name),
                                 BRACKMOOR_RECORD_READER(project_from_value));
        break;
      case WorkspaceField::kChats:
        status = set_record_list(state.chats, field_value, path.member(name), BRACKMOOR_RECORD_READER(chat_from_value));
        break;
      case WorkspaceField::kActiveChatId:
        status = set_optional_text(state.active_chat_id, field_value);
        break;
      case WorkspaceField::kActiveProjectId:
        status = set_optional_text(state.active_project_id, field_value);
        break;
      case WorkspaceField::kSidebar:
        status = set_record(state.sidebar, field_value, path.member(name), BRACKMOOR_RECORD_READER(sidebar_from_value));
        break;
      case WorkspaceField::kContextLayers:
        // Accepts any JSON value, null included, and replaces the default layers as a whole. A
        // document with {"bio":2} ends up with that one layer, not with the other defaults merged
        // in.
        state.context_layers = take(field_value);
        break;
      case WorkspaceField::kContextSettings:
        status = set_record(state.context_settings, field_value, path.member(name),
                            BRACKMOOR_RECORD_READER(context_settings_from_value));
        break;
      case WorkspaceField::kExecution:
        status = set_record(state.execution, field_value, path.member(name),
                            BRACKMOOR_RECORD_READER(execution_settings_from_value));
        break;
      case WorkspaceField::kSubagents:
        status = set_record(state.subagents, field_value, path.member(name),
                            BRACKMOOR_RECORD_READER(subagent_settings_from_value));
        break;
      case WorkspaceField::kUsageLimits:
        status = set_record(state.usage_limits, field_value, path.member(name),
                            BRACKMOOR_RECORD_READER(usage_limits_from_value));
        break;
      case WorkspaceField::kSkills:
        status =
            set_record_list(state.skills, field_value, path.member(name), BRACKMOOR_RECORD_READER(skill_from_value));
        break;
      case WorkspaceField::kMcpServers:
        // The entries stay plain JSON and are not checked; only a value that is not a list is
        // refused. The specifics are treated the same way.
        status = set_array(state.mcp_servers, field_value);
        break;
      case WorkspaceField::kSpecifics:
        status = set_array(state.specifics, field_value);
        break;
      case WorkspaceField::kSettings:
        status = set_object(state.settings, field_value);
        break;
      default:
        // Unknown names are kept, so reading and writing a document does not lose members this
        // code has no field for.
        keep_extra(state.extra, name, field_value);
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  return state;
}

#undef BRACKMOOR_RECORD_READER


}  // namespace

// Builds a new object on each call. Boost.JSON keeps insertion order, so the order here is also
// the order in which the default layers are written.
bj::object default_context_layers() {
  return bj::object{{"bio", 2048},   {"global", 1024}, {"project", 1536}, {"skills", 4096},
                    {"history", 15}, {"chat", 55},     {"tools", 30}};
}

namespace {

/// The workspace's members; a view (`first_shown` given) writes each chat
/// from its first shown message on.
template <class Fields>
void write_workspace_members(Fields& out, const WorkspaceState& state, std::span<const std::string_view> skip_extras,
                             const std::span<const std::size_t>* first_shown) {
  // Room for the known keys and every extra member. Skipped extras only make the real number
  // smaller.
  out.reserve(kWorkspaceStateKeys.size() + state.extra.size());
  // The order of the calls from here on is the order of members in the output, and saved documents
  // are compared byte for byte against it.
  out.value(kWorkspaceStateKeys[WorkspaceField::kSetupComplete], state.setup_complete);
  out.record(kWorkspaceStateKeys[WorkspaceField::kAssistant], [&](auto& nested) { write_profile_fields(nested, state.assistant); });
  out.record(kWorkspaceStateKeys[WorkspaceField::kUser], [&](auto& nested) { write_profile_fields(nested, state.user); });
  out.records(kWorkspaceStateKeys[WorkspaceField::kProviders], state.providers,
              [](auto& nested, const Provider& provider) { write_provider_fields(nested, provider); });
  // The key is written even without a selection, as an explicit null, so the set of known keys in
  // the output does not vary.
  if (state.selection) {
    out.record(kWorkspaceStateKeys[WorkspaceField::kSelection], [&](auto& nested) { write_selection_fields(nested, *state.selection); });
  } else {
    out.value(kWorkspaceStateKeys[WorkspaceField::kSelection], nullptr);
  }
  out.records(kWorkspaceStateKeys[WorkspaceField::kProjects], state.projects,
              [](auto& nested, const Project& project) { write_project_fields(nested, project); });
  // A null pointer asks for whole chats. A pointer to an empty span is something else: a view in
  // which no chat shows any message.
  if (first_shown) {
    // Counts the chats as they are written, so the entries of first_shown must follow the order of
    // state.chats. With entries {2, 0} and three chats, the first starts at message 2, the second
    // at its beginning, and the third starts at its message count and so shows nothing.
    std::size_t at = 0;
    out.records(kWorkspaceStateKeys[WorkspaceField::kChats], state.chats, [&](auto& nested, const Chat& chat) {
      // A chat the list does not name shows none of its messages.
      const std::size_t first = at < first_shown->size() ? (*first_shown)[at] : chat.messages.size();
      ++at;
      write_chat_view_fields(nested, chat, first);
    });
  } else {
    out.records(kWorkspaceStateKeys[WorkspaceField::kChats], state.chats,
                [](auto& nested, const Chat& chat) { write_chat_fields(nested, chat); });
  }
  out.optional_text(kWorkspaceStateKeys[WorkspaceField::kActiveChatId], state.active_chat_id);
  out.optional_text(kWorkspaceStateKeys[WorkspaceField::kActiveProjectId], state.active_project_id);
  out.record(kWorkspaceStateKeys[WorkspaceField::kSidebar], [&](auto& nested) { write_sidebar_fields(nested, state.sidebar); });
  out.value(kWorkspaceStateKeys[WorkspaceField::kContextLayers], state.context_layers);
  out.record(kWorkspaceStateKeys[WorkspaceField::kContextSettings],
             [&](auto& nested) { write_context_settings_fields(nested, state.context_settings); });
  out.record(kWorkspaceStateKeys[WorkspaceField::kExecution], [&](auto& nested) { write_execution_settings_fields(nested, state.execution); });
  out.record(kWorkspaceStateKeys[WorkspaceField::kSubagents], [&](auto& nested) { write_subagent_settings_fields(nested, state.subagents); });
  out.record(kWorkspaceStateKeys[WorkspaceField::kUsageLimits], [&](auto& nested) { write_usage_limits_fields(nested, state.usage_limits); });
  out.records(kWorkspaceStateKeys[WorkspaceField::kSkills], state.skills, [](auto& nested, const Skill& skill) { write_skill_fields(nested, skill); });
  out.value(kWorkspaceStateKeys[WorkspaceField::kMcpServers], state.mcp_servers);
  out.value(kWorkspaceStateKeys[WorkspaceField::kSpecifics], state.specifics);
  out.value(kWorkspaceStateKeys[WorkspaceField::kSettings], state.settings);
  // Extras come last, after every known member. The skip list applies to them alone and cannot
  // suppress one of the workspace's own keys.
  out.extras(state.extra, skip_extras);
}

}  // namespace

// The whole form: the null pointer makes every chat appear with all its messages.
template <class Fields>
void write_workspace_fields(Fields& out, const WorkspaceState& state, std::span<const std::string_view> skip_extras) {
  write_workspace_members(out, state, skip_extras, nullptr);
}
// Passes on the address of its own span parameter, which is enough because the writing is finished
// before this function returns.
template <class Fields>
void write_workspace_view_fields(Fields& out, const WorkspaceState& state,
                                 std::span<const std::string_view> skip_extras,
                                 std::span<const std::size_t> first_shown) {
  write_workspace_members(out, state, skip_extras, &first_shown);
}
// The template bodies are in this file, so other files can link only to the instantiations listed
// here. Using a further writer type means adding a line for it.
template void write_workspace_view_fields(TreeFields&, const WorkspaceState&, std::span<const std::string_view>,
                                          std::span<const std::size_t>);
template void write_workspace_view_fields(TextFields&, const WorkspaceState&, std::span<const std::string_view>,
                                          std::span<const std::size_t>);
template void write_workspace_fields(TreeFields&, const WorkspaceState&, std::span<const std::string_view>);
template void write_workspace_fields(TextFields&, const WorkspaceState&, std::span<const std::string_view>);
// Selected fields are available for the whole form only; the view has no such instantiation.
template void write_workspace_fields(SelectedFields<TreeFields>&, const WorkspaceState&,
                                     std::span<const std::string_view>);

// Leaves out no extra members, so whatever the reader kept appears in the tree again.
bj::object workspace_to_value(const WorkspaceState& state) {
  return tree_of([&](TreeFields& out) { write_workspace_fields(out, state, {}); });
}

// Leaves the document unchanged. The path must belong to the same document as the value, since
// repeated keys are found through it and not in the value.
cj::RecordResult<WorkspaceState> workspace_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_workspace(value, path);
}

// Inside the function the named parameter is a non-const lvalue, so the shared body may move parts
// out of it. Callers should not count on the document's contents afterwards, even when the read
// fails.
cj::RecordResult<WorkspaceState> workspace_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_workspace(value, path);
}

// Answers false for every shape other than an object under "git" whose "enabled" is the boolean
// true, so malformed settings turn Git off without an error.
bool git_enabled(const bj::object& settings) {
  const bj::value* git = settings.if_contains("git");
  // The type has to be tested first, because get_object does not report a wrong type as an error;
  // it requires the value to be an object.
  if (git == nullptr || !git->is_object()) return false;
  const bj::value* enabled = git->get_object().if_contains("enabled");
  // The order of the tests matters: the pointer is null when the key is missing, and get_bool may
  // be called only on a boolean.
  return enabled != nullptr && enabled->is_bool() && enabled->get_bool();
}

}  // namespace brackmoor::core
