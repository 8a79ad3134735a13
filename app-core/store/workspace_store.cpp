#include "app-core/store/workspace_store.h"

#include "app-core/records/record_fields.h"
#include "app-core/skills/skill_markdown.h"
#include "app-core/store/settings_registry.h"
#include "app-core/store/store_files.h"
#include "common/json/json.h"
#include "common/json/record_reader.h"
#include "common/os/files.h"
#include "common/os/owned_file.h"
#include "common/text/time.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <variant>

namespace brackmoor::core {
namespace {

namespace fs = std::filesystem;
namespace os = common::os;
namespace json = common::json;

constexpr std::uint64_t kSettingsSchemaVersion = 1;
// The revision of the registry's defaults that settings.json was written
// with; the same number usageLimits.cutoffDefaultRevision records.
constexpr std::uint64_t kSettingsDefaultsRevision = 2;
constexpr std::uint64_t kSkillFileLimit = 256'000;

// The members of the workspace record; a setting path that starts with any
// other key lives in the settings map.
constexpr std::array<std::string_view, 19> kWorkspaceMembers = {
    "setupComplete", "assistant",    "user",      "providers",       "selection",       "projects", "chats",
    "activeChatId",  "activeProjectId", "sidebar", "contextLayers",  "contextSettings", "execution", "subagents",
    "usageLimits",   "skills",       "mcpServers", "specifics",       "settings"};

// Where a setting's path starts: the document itself or its settings map.
// Null when the settings member exists but is not an object.
bj::object* path_root(bj::object& document, std::string_view first) {
  if (std::ranges::find(kWorkspaceMembers, first) != kWorkspaceMembers.end()) return &document;
  bj::value& settings = document["settings"];
  if (settings.is_null()) settings = bj::object();
  return settings.if_object();
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> keys;
  while (true) {
    const std::size_t dot = path.find('.');
    keys.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return keys;
    path.remove_prefix(dot + 1);
  }
}

// The stored value at `path`, or null when absent. `blocked` tells that a
// member on the way holds something other than an object.
bj::value* find_at(bj::object& document, std::string_view path, bool* blocked = nullptr) {
  const auto keys = split_path(path);
  bj::object* object = path_root(document, keys.front());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!object) {
      if (blocked) *blocked = true;
      return nullptr;
    }
    bj::value* value = object->if_contains(keys[i]);
    if (!value || i + 1 == keys.size()) return value;
    object = value->if_object();
  }
  return nullptr;
}

// Stores `value` at `path`, making the objects on the way (a member on the
// way that is not an object is replaced by one).
void store_at(bj::object& document, std::string_view path, bj::value value) {
  const auto keys = split_path(path);
  bj::object* object = path_root(document, keys.front());
  if (!object) {
    document["settings"] = bj::object();
    object = &document["settings"].get_object();
  }
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    bj::value& next = (*object)[keys[i]];
    if (!next.is_object()) next = bj::object();
    object = &next.get_object();
  }
  (*object)[keys.back()] = std::move(value);
}

bj::value* stored_value(bj::object* settings_values, bj::object& document, const SettingDescriptor& entry) {
  if (settings_values) {
    if (bj::value* value = settings_values->if_contains(entry.name)) return value;
  }
  return find_at(document, entry.path);
}

// The workspace members that named settings point into, and the settings
// map, which the other settings live in.
std::vector<std::string_view> settings_source_members() {
  std::vector<std::string_view> members{"settings"};
  for (const SettingDescriptor& entry : setting_registry()) {
    const std::string_view first = entry.path.substr(0, entry.path.find('.'));
    if (std::ranges::find(kWorkspaceMembers, first) != kWorkspaceMembers.end() &&
        std::ranges::find(members, first) == members.end()) {
      members.push_back(first);
    }
  }
  return members;
}

// The part of the workspace's tree that the named settings are read from:
// the same values at the same paths as in the whole document.
bj::object settings_sources_of(const WorkspaceState& workspace) {
  static const std::vector<std::string_view> members = settings_source_members();
  return detail::tree_of([&](detail::TreeFields& tree) {
    detail::SelectedFields<detail::TreeFields> out(tree, members);
    write_workspace_fields(out, workspace, {});
  });
}

// Reading files ---------------------------------------------------------------

struct Missing {};
struct Damaged {
  std::string reason;
};
struct Unusable {
  common::CoreError error;
};
struct Parsed {
  bj::value value;
  std::vector<json::DuplicateKey> duplicates;
  std::size_t bytes = 0;  ///< the length of the text read
};
using ReadOutcome = std::variant<Missing, Damaged, Unusable, Parsed>;

// Pieces small enough to stay in the cache while the parser reads them.
constexpr std::size_t kReadPiece = 256 * 1024;

Unusable changed_while_read(const std::string& name) {
  return Unusable{common::CoreError::storage(name + " changed while it was read; start the app again.")};
}

ReadOutcome read_document(const fs::path& path) {
  const std::string name = path.filename().string();
  auto kind = os::entry_kind(path);
  if (!kind) {
    return Unusable{common::CoreError::storage("Could not read " + name + " (" + os::describe_error(kind.error()) + ").")};
  }
  if (*kind == os::EntryKind::Missing) return Missing{};
  if (*kind != os::EntryKind::Regular) {
    return Unusable{common::CoreError::storage(name + " in the data folder is not a regular file.")};
  }
  const auto failed_read = [&](const os::BoundedReadError& error) -> ReadOutcome {
    switch (error.kind) {
      case os::BoundedReadFailure::Io:
        if (error.io == std::errc::no_such_file_or_directory) return Missing{};
        return Unusable{common::CoreError::storage("Could not read " + name + " (" + os::describe_error(error.io) + ").")};
      case os::BoundedReadFailure::Changed:
        return changed_while_read(name);
      case os::BoundedReadFailure::NotRegular:
      case os::BoundedReadFailure::TooLarge:
        break;
    }
    return Unusable{common::CoreError::storage(name + " is larger than 2 GiB and cannot be opened.")};
  };

  json::ParseOptions options;
  options.max_depth = 512;
  options.duplicates = json::DuplicateKeys::Report;
  Parsed parsed;
  options.found_duplicates = &parsed.duplicates;
  // The file is parsed as it is read, so that its text and its tree are
  // never held at once.
  json::PieceParser parser(options);
  auto length = os::read_bounded_file_in_pieces(path, kStoreFileLimit, kReadPiece,
                                                 [&](std::string_view piece) { parser.write(piece); });
  if (!length) return failed_read(length.error());
  if (*length == 0) return Damaged{"the file is empty"};
  parsed.bytes = *length;
  auto value = parser.finish();
  if (value) {
    if (!value->is_object()) return Damaged{"the file does not hold a JSON object"};
    parsed.value = std::move(*value);
    return parsed;
  }
  // A damaged file is read again whole, for the plain reader's account of
  // the fault.
  auto bytes = os::read_bounded_file(path, kStoreFileLimit);
  if (!bytes) return failed_read(bytes.error());
  options.found_duplicates = nullptr;
  auto whole = json::parse(*bytes, options);
  if (whole || bytes->empty()) return changed_while_read(name);
  return Damaged{whole.error().display()};
}

// Moves a damaged file aside under a name that no other file has.
std::expected<std::string, std::error_code> set_aside(const fs::path& data_dir, std::string_view name) {
  const std::string base = std::string(name) + ".recovery-" + std::to_string(common::text::now_unix_ms());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string target = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (::renameat2(AT_FDCWD, (data_dir / name).c_str(), AT_FDCWD, (data_dir / target).c_str(),
                    RENAME_NOREPLACE) == 0) {
      (void)os::sync_directory(data_dir);
      return target;
    }
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// The settings.json "values" object and the bookkeeping, when the file can be
// trusted and read.
struct SettingsFile {
  bj::object document;
  bool present = false;
};

SettingsFile read_settings(const fs::path& data_dir, std::vector<std::string>& notices) {
  SettingsFile file;
  // A save that did not finish may have left settings.json older than
  // workspace.json: its values are then taken from workspace.json.
  auto intent = os::entry_kind(data_dir / kPersistIntentFile);
  if (!intent || *intent != os::EntryKind::Missing) return file;

  ReadOutcome outcome = read_document(data_dir / kSettingsFile);
  std::string reason;
  if (auto* parsed = std::get_if<Parsed>(&outcome)) {
    bj::object& object = parsed->value.get_object();
    const bj::value* values = object.if_contains("values");
    if (values && values->is_object()) {
      file.document = std::move(object);
      file.present = true;
      return file;
    }
    reason = "it has no \"values\" object";
  } else if (auto* damaged = std::get_if<Damaged>(&outcome)) {
    reason = damaged->reason;
  } else if (auto* unusable = std::get_if<Unusable>(&outcome)) {
    notices.push_back(unusable->error.text() + " The settings were taken from workspace.json.");
    return file;
  } else {
    return file;  // missing: the settings come from workspace.json
  }
  auto kept = set_aside(data_dir, kSettingsFile);
  if (kept) {
    notices.push_back("settings.json could not be read (" + reason + "). It was kept as " + *kept +
                      " and the settings were taken from workspace.json.");
  } else {
    notices.push_back("settings.json could not be read (" + reason +
                      "). The settings were taken from workspace.json.");
  }
  return file;
}

void apply_named_settings(bj::object& document, bj::object* settings_values, std::vector<std::string>& warnings);

// One workspace document made ready and read into the record.
std::expected<WorkspaceState, std::string> read_workspace(Parsed& parsed, bj::object* settings_values,
                                                         std::vector<std::string>& warnings) {
  bj::object& document = parsed.value.get_object();
  if (const bj::value* settings = document.if_contains("settings"); settings && !settings->is_object() &&
                                                                    !settings->is_null()) {
    return std::unexpected(json::invalid_type(*settings, "a map").message);
  }
  std::vector<std::string> found;
  apply_named_settings(document, settings_values, found);
  const json::RecordPath root(parsed.duplicates);
  auto workspace = workspace_from_value(std::move(parsed.value), root);
  if (!workspace) return std::unexpected(workspace.error().message);
  warnings = std::move(found);
  return std::move(*workspace);
}

// Built-in skills ----------------------------------------------------------------

struct BuiltinSkill {
  std::string id;
  std::string name;
  std::string description;
  std::string content;
};

std::vector<BuiltinSkill> read_builtin_skills(const fs::path& folder) {
  std::vector<BuiltinSkill> skills;
  std::error_code error;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".md" && entry.is_regular_file(error) && !entry.is_symlink(error)) {
      files.push_back(entry.path());
    }
  }
  std::ranges::sort(files);
  for (const fs::path& file : files) {
    auto bytes = os::read_bounded_file(file, kSkillFileLimit);
    if (!bytes) continue;
    auto metadata = parse_skill_markdown(*bytes, "Custom skill");
    if (!metadata) continue;  // a damaged built-in is left out, not fatal
    skills.push_back({"builtin-" + file.stem().string(), std::move(metadata->name),
                      std::move(metadata->description), std::move(*bytes)});
  }
  return skills;
}

// Built-ins take their text from the shipped files and keep the user's on or
// off; those no longer shipped go, new ones join at the end, switched on.
void merge_builtin_skills(WorkspaceState& workspace, const fs::path& folder) {
  std::vector<BuiltinSkill> shipped = read_builtin_skills(folder);
  std::vector<bool> placed(shipped.size(), false);
  std::vector<Skill> merged;
  merged.reserve(workspace.skills.size() + shipped.size());
  for (Skill& skill : workspace.skills) {
    if (!skill.builtin) {
      merged.push_back(std::move(skill));
      continue;
    }
    for (std::size_t i = 0; i < shipped.size(); ++i) {
      if (placed[i] || shipped[i].id != skill.id) continue;
      placed[i] = true;
      skill.name = shipped[i].name;
      skill.description = shipped[i].description;
      skill.content = shipped[i].content;
      merged.push_back(std::move(skill));
      break;
    }
  }
  for (std::size_t i = 0; i < shipped.size(); ++i) {
    if (placed[i]) continue;
    Skill skill;
    skill.id = std::move(shipped[i].id);
    skill.name = std::move(shipped[i].name);
    skill.description = std::move(shipped[i].description);
    skill.content = std::move(shipped[i].content);
    skill.builtin = true;
    skill.enabled = true;
    merged.push_back(std::move(skill));
  }
  workspace.skills = std::move(merged);
}

StoreBookkeeping bookkeeping_of(SettingsFile& settings) {
  StoreBookkeeping bookkeeping;
  if (!settings.present) return bookkeeping;
  for (auto& member : settings.document) {
    if (member.key() == "values") {
      for (auto& value : member.value().get_object()) {
        if (!find_setting(value.key())) bookkeeping.unknown_values[value.key()] = value.value();
      }
    } else if (member.key() != "schemaVersion" && member.key() != "revision") {
      bookkeeping.unknown_members[member.key()] = member.value();
    }
  }
  return bookkeeping;
}

// How deep below the data folder the start looks for what killed writes
// left: the engine's own folders are a few levels deep at most.
constexpr int kLeftoverSearchDepth = 6;

// Folders of the data folder that the sweep passes over: the homes and
// profiles other programs write (the browsers, Codex, git, the desktop
// program's web views), the update
// storage, whose releases and backups hold copies that must stay exact and
// whose own unit clears it, the local history's store, whose writers name
// their files otherwise, the attachment copies, named as the user named
// the attachment and cleared by the platform unit, and the command jobs'
// folder, which the job store clears when it opens.
constexpr std::array<std::string_view, 9> kUnsweptFolders{
    "browser-sessions", "browser-inspector-sessions", "codex",       "git", "web-view", "code-updates",
    "local-history",    "open-with-copies",           "command-jobs"};

// A write that was killed leaves its temporary file behind, in the data
// folder or in one of the folders below it. At start each one that no live
// write holds (in this engine or in another on the same folder) goes.
void remove_leftover_temp_files(const fs::path& data_dir) {
  const auto unswept = [](std::string_view name) {
    return std::find(kUnsweptFolders.begin(), kUnsweptFolders.end(), name) != kUnsweptFolders.end();
  };
  (void)os::remove_unheld_files_below(data_dir, os::is_temporary_file_name, kLeftoverSearchDepth, unswept);
}

// Applies the registry to a workspace document: each named setting takes its
// value from `settings_values` (settings.json) when acceptable, else from the
// document itself, else its default; names whose stored value was refused go
// into `warnings`. Also raises a legacy pause threshold.
void apply_named_settings(bj::object& document, bj::object* settings_values, std::vector<std::string>& warnings) {
  // Settings saved before default revision 2 carried a pause threshold of 2
  // as their default; such a threshold becomes the current default of 5.
  const SettingDescriptor* revision_entry = find_setting("usageLimits.cutoffDefaultRevision");
  const SettingDescriptor* pause_entry = find_setting("usageLimits.pauseAtPercent");
  const bj::value* stored_revision = stored_value(settings_values, document, *revision_entry);
  const bool predates_revision_2 =
      !stored_revision || !stored_revision->is_number() || stored_revision->to_number<double>() < 2;

  // Which paths run into a member that is not an object, before storing
  // values replaces such members.
  const auto registry = setting_registry();
  std::vector<bool> blocked_paths(registry.size(), false);
  for (std::size_t i = 0; i < registry.size(); ++i) {
    bool blocked = false;
    find_at(document, registry[i].path, &blocked);
    blocked_paths[i] = blocked;
  }

  for (std::size_t i = 0; i < registry.size(); ++i) {
    const SettingDescriptor& entry = registry[i];
    bj::value* from_settings = settings_values ? settings_values->if_contains(entry.name) : nullptr;
    const bool blocked = blocked_paths[i];
    bj::value* from_document = blocked ? nullptr : find_at(document, entry.path);
    bj::value chosen;
    if (from_settings && entry.validate(*from_settings)) {
      chosen = *from_settings;  // copied: a second document may need the same values
    } else if (from_document && entry.validate(*from_document)) {
      chosen = std::move(*from_document);
    } else {
      chosen = entry.make_default();
      const bool refused = from_settings || from_document || blocked;
      const bool legacy_revision = &entry == revision_entry && predates_revision_2;
      if (refused && !legacy_revision) warnings.emplace_back(entry.name);
    }
    if (&entry == pause_entry && predates_revision_2 && chosen.is_number() && chosen.to_number<double>() == 2) {
      chosen = 5;
    }
    if (&entry == revision_entry && predates_revision_2) chosen = 2;
    store_at(document, entry.path, std::move(chosen));
  }
}

}  // namespace

std::expected<LoadedWorkspace, common::CoreError> load_workspace(const fs::path& data_dir,
                                                                 const std::optional<fs::path>& skills_dir) {
  LoadedWorkspace loaded;
  remove_leftover_temp_files(data_dir);
  SettingsFile settings = read_settings(data_dir, loaded.notices);
  bj::object* values = settings.present ? &settings.document["values"].get_object() : nullptr;
  // The bookkeeping is taken before the values are moved into the workspace.
  loaded.bookkeeping = bookkeeping_of(settings);

  std::optional<WorkspaceState> workspace;
  std::string damage;  // why workspace.json could not be used
  std::string kept_as;
  ReadOutcome primary = read_document(data_dir / kWorkspaceFile);
  if (auto* unusable = std::get_if<Unusable>(&primary)) return std::unexpected(unusable->error);
  if (auto* parsed = std::get_if<Parsed>(&primary)) {
    auto read = read_workspace(*parsed, values, loaded.setting_warnings);
    if (read) {
      workspace = std::move(*read);
      loaded.workspace_bytes = parsed->bytes;
    } else {
      damage = read.error();
    }
  } else if (auto* damaged = std::get_if<Damaged>(&primary)) {
    damage = damaged->reason;
  }
  const bool primary_missing = std::holds_alternative<Missing>(primary);
  if (!workspace && !primary_missing) {
    // Set the damaged file aside before anything else may write over it.
    auto aside = set_aside(data_dir, kWorkspaceFile);
    if (!aside) {
      return std::unexpected(common::CoreError::storage(
          "workspace.json could not be read (" + damage + ") and could not be set aside (" +
          os::describe_error(aside.error()) + "). Move it out of the data folder to start the app."));
    }
    kept_as = *aside;
  }

  if (!workspace) {
    // The last good copy, when there is one.
    std::string backup_problem;
    ReadOutcome backup = read_document(data_dir / kWorkspaceBackup);
    if (auto* parsed = std::get_if<Parsed>(&backup)) {
      auto read = read_workspace(*parsed, values, loaded.setting_warnings);
      if (read) {
        workspace = std::move(*read);
        loaded.workspace_bytes = parsed->bytes;
      } else {
        backup_problem = read.error();
      }
    } else if (auto* damaged = std::get_if<Damaged>(&backup)) {
      backup_problem = damaged->reason;
    } else if (auto* unusable = std::get_if<Unusable>(&backup)) {
      backup_problem = unusable->error.text();
    }
    const bool backup_missing = std::holds_alternative<Missing>(backup);

    std::string sentence;
    if (primary_missing) {
      if (workspace) sentence = "workspace.json was missing, so the last good copy, workspace.json.bak, was loaded.";
      else if (!backup_missing)
        sentence = "workspace.json was missing and workspace.json.bak could not be read (" + backup_problem +
                   "), so a new workspace was started; workspace.json.bak was left as it is.";
    } else {
      sentence = "workspace.json could not be read (" + damage + "). It was kept as " + kept_as;
      if (workspace) {
        sentence += " and the last good copy, workspace.json.bak, was loaded.";
      } else if (backup_missing) {
        sentence += " and a new workspace was started.";
      } else {
        sentence += "; workspace.json.bak could not be read either (" + backup_problem +
                    "), so a new workspace was started and workspace.json.bak was left as it is.";
      }
    }
    if (!sentence.empty()) loaded.notices.push_back(std::move(sentence));
  }

  if (!workspace) {
    // A first start, or nothing readable: a new workspace with the stored settings.
    Parsed fresh{bj::object(), {}};
    auto read = read_workspace(fresh, values, loaded.setting_warnings);
    if (!read) return std::unexpected(common::CoreError::storage("Could not start a new workspace (" + read.error() + ")."));
    workspace = std::move(*read);
  }

  if (skills_dir) merge_builtin_skills(*workspace, *skills_dir);
  loaded.workspace = std::move(*workspace);
  return loaded;
}

namespace {

// settings.json: the named settings as the workspace holds them, then what
// the store kept of the file.
std::string settings_text(const WorkspaceState& workspace, const StoreBookkeeping& bookkeeping) {
  // The settings' sources are a few small members; only those become a tree.
  bj::object document = settings_sources_of(workspace);
  bj::object values;
  values.reserve(setting_registry().size() + bookkeeping.unknown_values.size());
  for (const SettingDescriptor& entry : setting_registry()) {
    bj::value* value = find_at(document, entry.path);
    values[entry.name] = value ? std::move(*value) : entry.make_default();
  }
  for (const auto& member : bookkeeping.unknown_values) values[member.key()] = member.value();

  bj::object settings;
  settings["schemaVersion"] = kSettingsSchemaVersion;
  settings["revision"] = kSettingsDefaultsRevision;
  settings["values"] = std::move(values);
  for (const auto& member : bookkeeping.unknown_members) {
    if (member.key() != "values" && member.key() != "revision" && member.key() != "schemaVersion")
      settings[member.key()] = member.value();
  }
  return json::to_string(settings);
}

common::CoreError encode_failure(const std::exception& error) {
  return common::CoreError::storage(std::string("Could not encode the workspace (") + error.what() + ").");
}

}  // namespace

std::expected<StoreDocuments, common::CoreError> encode_store_documents(const WorkspaceState& workspace,
                                                                        const StoreBookkeeping& bookkeeping,
                                                                        std::size_t expected_bytes) {
  try {
    StoreDocuments documents;
    // Written straight from the records: a tree of the whole workspace costs
    // several times the text, and its size again in memory.
    documents.workspace_json = detail::text_of(
        [&](detail::TextFields& out) { write_workspace_fields(out, workspace, {}); }, expected_bytes);
    documents.settings_json = settings_text(workspace, bookkeeping);
    return documents;
  } catch (const std::exception& error) {
    return std::unexpected(encode_failure(error));
  }
}

namespace {

// Where the pieces of a workspace text go while it is written.
struct PieceOut {
  const os::ContentWriter& write;
  std::size_t written = 0;
  std::error_code failed = {};
};

// Thrown out of the writers when a piece could not be written.
struct PieceRefused {};

void put_piece(void* context, std::string_view piece) {
  auto& out = *static_cast<PieceOut*>(context);
  if (auto written = out.write(piece); !written) {
    out.failed = written.error();
    throw PieceRefused{};
  }
  out.written += piece.size();
}

}  // namespace

std::expected<StoreSaveOutcome, common::CoreError> save_store_records(
    const fs::path& data_dir, const WorkspaceState& workspace, const StoreBookkeeping& bookkeeping,
    std::optional<std::int64_t> changed_at_ms, const StoreSaveControl& control, std::size_t* workspace_bytes,
    std::size_t piece_bytes) {
  std::string settings_json;
  try {
    settings_json = settings_text(workspace, bookkeeping);
  } catch (const std::exception& error) {
    return std::unexpected(encode_failure(error));
  }
  std::optional<common::CoreError> encoding_failed;
  const os::ContentSource workspace_json =
      [&](const os::ContentWriter& write) -> std::expected<void, std::error_code> {
    PieceOut out{write};
    try {
      std::string buffer;
      json::TextSink sink(buffer, piece_bytes, put_piece, &out);
      detail::write_text(sink, [&](detail::TextFields& fields) { write_workspace_fields(fields, workspace, {}); });
      sink.drain_rest();
    } catch (const PieceRefused&) {
      return std::unexpected(out.failed);
    } catch (const std::exception& error) {
      encoding_failed = encode_failure(error);
      return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    if (workspace_bytes) *workspace_bytes = out.written;
    return {};
  };
  StoreSaveOutcome outcome = save_store_documents(data_dir, workspace_json, settings_json, changed_at_ms, control);
  if (encoding_failed) return std::unexpected(std::move(*encoding_failed));
  return outcome;
}

std::expected<StoreSnapshot, common::CoreError> snapshot_store(const WorkspaceState& workspace,
                                                              const StoreBookkeeping& bookkeeping) {
  try {
    return StoreSnapshot{workspace, bookkeeping};
  } catch (const std::exception& error) {
    return std::unexpected(encode_failure(error));
  }
}

namespace {

struct ByteCount {
  std::size_t bytes = 0;
};

void count_piece(void* context, std::string_view piece) { static_cast<ByteCount*>(context)->bytes += piece.size(); }

constexpr std::size_t kCountPiece = 16 * 1024;

/// The length of the message's written form, found without keeping it.
std::size_t written_message_bytes(const Message& message) {
  ByteCount count;
  std::string buffer;
  common::json::TextSink sink(buffer, kCountPiece, count_piece, &count);
  detail::write_text(sink, [&](detail::TextFields& fields) { write_message_fields(fields, message); });
  sink.drain_rest();
  return count.bytes;
}

}  // namespace

std::size_t newest_messages_from(std::span<const Message> messages, std::size_t end, std::size_t budget) {
  end = std::min(end, messages.size());
  std::size_t first = end;
  std::size_t bytes = 0;
  while (first > 0) {
    const std::size_t more = written_message_bytes(messages[first - 1]) + (first < end ? 1 : 0);
    if (first < end && bytes + more > budget) break;
    bytes += more;
    --first;
  }
  return first;
}

namespace {

constexpr std::array<std::string_view, 4> kViewMembers = {"appVersion", "settingWarnings", "storageNotices",
                                                          "runningChats"};

/// For each chat of the list, the first message the view shows: the open
/// chat's newest, none of the others'.
std::vector<std::size_t> shown_messages(const WorkspaceState& workspace) {
  std::vector<std::size_t> first_shown;
  first_shown.reserve(workspace.chats.size());
  bool open_found = false;
  for (const Chat& chat : workspace.chats) {
    const std::size_t count = chat.messages.size();
    const bool open = !open_found && workspace.active_chat_id && chat.id == *workspace.active_chat_id;
    open_found = open_found || open;
    first_shown.push_back(open ? newest_messages_from(chat.messages.items(), count) : count);
  }
  return first_shown;
}

template <class Fields>
void write_state_view_fields(Fields& out, const WorkspaceState& workspace, const StateViewInputs& inputs) {
  write_workspace_view_fields(out, workspace, kViewMembers, shown_messages(workspace));
  out.text("appVersion", inputs.app_version);
  out.texts("settingWarnings", inputs.setting_warnings);
  out.texts("storageNotices", inputs.storage_notices);
  if (inputs.running_chats) out.texts("runningChats", *inputs.running_chats);
}

}  // namespace

bj::object build_state_view(const WorkspaceState& workspace, const StateViewInputs& inputs) {
  return detail::tree_of([&](detail::TreeFields& out) { write_state_view_fields(out, workspace, inputs); });
}

std::string write_state_view(const WorkspaceState& workspace, const StateViewInputs& inputs) {
  return detail::text_of([&](detail::TextFields& out) { write_state_view_fields(out, workspace, inputs); });
}

namespace {

struct ViewCount {
  std::size_t bytes = 0;
  std::size_t limit = 0;
};

void count_view_piece(void* context, std::string_view piece) {
  auto& count = *static_cast<ViewCount*>(context);
  count.bytes += piece.size();
  if (count.bytes > count.limit) throw common::json::TextLimitReached{};
}

constexpr std::size_t kViewCountPiece = 64 * 1024;

}  // namespace

bool state_view_fits(const WorkspaceState& workspace, const StateViewInputs& inputs, std::size_t limit) {
  ViewCount count{.limit = limit};
  std::string buffer;
  try {
    common::json::TextSink sink(buffer, kViewCountPiece, count_view_piece, &count);
    detail::write_text(sink, [&](detail::TextFields& fields) { write_state_view_fields(fields, workspace, inputs); });
    sink.drain_rest();
  } catch (const common::json::TextLimitReached&) {
    return false;
  }
  return count.bytes <= limit;
}

bool append_state_view(std::string& out, const WorkspaceState& workspace, const StateViewInputs& inputs,
                       std::size_t limit) {
  const std::size_t start = out.size();
  const std::size_t end_limit = limit == std::string::npos ? limit : start + limit;
  try {
    common::json::TextSink sink(out, end_limit);  // trims the text to its length when it ends
    detail::write_text(sink, [&](detail::TextFields& fields) { write_state_view_fields(fields, workspace, inputs); });
  } catch (const common::json::TextLimitReached&) {
    out.resize(start);
    return false;
  }
  if (out.size() > end_limit) {
    out.resize(start);
    return false;
  }
  return true;
}

}  // namespace brackmoor::core
