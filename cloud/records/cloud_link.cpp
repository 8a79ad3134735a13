/*
 * Converts cloud entries, file identities and cloud links between JSON and their structs. Each
 * record has a table of members that drives reading, and a writer that must be kept in step with
 * it by hand. A link contains an entry and possibly an identity, so its reader and writer call
 * theirs. Entries and identities can be read from an object or an array, a link only from an
 * object. Members that a link's table doesn't name are kept and written back after the known ones.
 */
#include "cloud/records/cloud_link.h"

#include "cloud/records/record_members.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace brackmoor::cloud {

namespace {

namespace rf = record_members;
using local::FileIdentity;
using rf::Member;
using rf::Step;

constexpr std::string_view kLinkExpectEntry = "struct CloudEntry";
constexpr std::string_view kLinkExpectIdentity = "struct FileIdentity";
constexpr std::string_view kLinkExpectLink = "struct CloudLink";

// The flag marks the required members, here "id" and "name"; the others keep the struct's defaults
// when absent. The same rows serve the array form, so their order fixes its positions: the third
// element is "folder". Moving a row changes how arrays are read.
constexpr std::array<Member<CloudEntry>, 9> kEntryMembers{{
    {"id", true, [](CloudEntry& e, const bj::value& v) { return rf::assign_text(e.id, v); }},
    {"name", true, [](CloudEntry& e, const bj::value& v) { return rf::assign_text(e.name, v); }},
    {"folder", false, [](CloudEntry& e, const bj::value& v) { return rf::assign_bool(e.folder, v); }},
    {"size", false, [](CloudEntry& e, const bj::value& v) { return rf::assign_u64(e.size, v); }},
    {"revision", false, [](CloudEntry& e, const bj::value& v) { return rf::assign_text(e.revision, v); }},
    {"etag", false, [](CloudEntry& e, const bj::value& v) { return rf::assign_text(e.etag, v); }},
    {"mime", false, [](CloudEntry& e, const bj::value& v) { return rf::assign_text(e.mime, v); }},
    {"modified", false, [](CloudEntry& e, const bj::value& v) { return rf::assign_text(e.modified, v); }},
    {"parent", false, [](CloudEntry& e, const bj::value& v) { return rf::assign_text(e.parent, v); }},
}};

// The array form takes the first three rows; "created_ns" is the second
// name of "createdNs" and only an object can use it.
constexpr std::array<Member<FileIdentity>, 4> kIdentityMembers{{
    {"volume_serial", false,
     [](FileIdentity& i, const bj::value& v) { return rf::assign_nullable(i.volume_serial, v, rf::assign_u64); }},
    {"file_index", false,
     [](FileIdentity& i, const bj::value& v) { return rf::assign_nullable(i.file_index, v, rf::assign_u64); }},
    {"createdNs", false,
     [](FileIdentity& i, const bj::value& v) { return rf::assign_nullable(i.created_ns, v, rf::assign_u64); }},
    {"created_ns", false,
     [](FileIdentity& i, const bj::value& v) { return rf::assign_nullable(i.created_ns, v, rf::assign_u64); }},
}};
// Leaves out the fourth row, so an array can't give the creation time a second time under its
// other name.
constexpr std::size_t kIdentityArrayMembers = 3;

// The entry is read into a value of its own and moved in only on success, so a failed read leaves
// link.file as it was.
Step link_file(CloudLink& link, const bj::value& value) {
  auto entry = cloud_entry_from_json(value);
  if (!entry) return std::unexpected(std::move(entry.error()));
  link.file = std::move(*entry);
  return {};
}

Step link_identity(CloudLink& link, const bj::value& value) {
  // Null means no identity at all. An empty object is something else: it gives an identity with
  // none of its three numbers.
  if (value.is_null()) {
    link.local_identity.reset();
    return {};
  }
  auto identity = file_identity_from_json(value);
  if (!identity) return std::unexpected(std::move(identity.error()));
  link.local_identity = *identity;
  return {};
}

// In written order; the required ones are checked in this order too.
constexpr std::array<Member<CloudLink>, 14> kLinkMembers{{
    {"id", true, [](CloudLink& l, const bj::value& v) { return rf::assign_text(l.id, v); }},
    {"connectionId", true, [](CloudLink& l, const bj::value& v) { return rf::assign_text(l.connection_id, v); }},
    {"file", true, link_file},
    {"workingPath", false,
     [](CloudLink& l, const bj::value& v) { return rf::assign_nullable(l.working_path, v, rf::assign_text); }},
    {"chatId", true, [](CloudLink& l, const bj::value& v) { return rf::assign_text(l.chat_id, v); }},
    {"projectId", true, [](CloudLink& l, const bj::value& v) { return rf::assign_text(l.project_id, v); }},
    {"projectPath", true, [](CloudLink& l, const bj::value& v) { return rf::assign_text(l.project_path, v); }},
    {"mode", true, [](CloudLink& l, const bj::value& v) { return rf::assign_text(l.mode, v); }},
    {"localPath", true, [](CloudLink& l, const bj::value& v) { return rf::assign_text(l.local_path, v); }},
    {"baseHash", true, [](CloudLink& l, const bj::value& v) { return rf::assign_text(l.base_hash, v); }},
    {"name", true, [](CloudLink& l, const bj::value& v) { return rf::assign_text(l.name, v); }},
    {"at", false, [](CloudLink& l, const bj::value& v) { return rf::assign_text(l.at, v); }},
    {"publishedAt", false,
     [](CloudLink& l, const bj::value& v) { return rf::assign_nullable(l.published_at, v, rf::assign_text); }},
    {"localIdentity", false, link_identity},
}};

bool is_link_member_name(std::string_view name) {
  return std::ranges::any_of(kLinkMembers, [name](const Member<CloudLink>& row) { return row.name == name; });
}

// An absent text becomes null and an empty one stays "", so the two can still be told apart when
// read back.
bj::value link_optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return bj::string(*text);
}

}  // namespace

common::json::RecordResult<CloudEntry> cloud_entry_from_json(const bj::value& value) {
  // The table is passed twice, once for objects and once for arrays, because every member of an
  // entry has a place in the array form.
  return rf::read_object_or_array<CloudEntry>(value, kEntryMembers, kEntryMembers, kLinkExpectEntry);
}

// Writes the object form with all nine members, including those that still have their defaults.
bj::object cloud_entry_to_json(const CloudEntry& entry) {
  bj::object out;
  out.reserve(kEntryMembers.size());
  out.emplace("id", entry.id);
  out.emplace("name", entry.name);
  out.emplace("folder", entry.folder);
  out.emplace("size", entry.size);
  out.emplace("revision", entry.revision);
  out.emplace("etag", entry.etag);
  out.emplace("mime", entry.mime);
  out.emplace("modified", entry.modified);
  out.emplace("parent", entry.parent);
  return out;
}

common::json::RecordResult<FileIdentity> file_identity_from_json(const bj::value& value) {
  // Both names of the creation time are one member given twice.
  const bj::object* object = value.if_object();
  // The two names are separate rows, so to the reader they would look like two different members;
  // the clash is looked for here instead. The check comes before the read, so it is reported ahead
  // of any bad value, and the error says "createdNs" whichever name came first.
  if (object != nullptr && object->contains("createdNs") && object->contains("created_ns")) {
    return std::unexpected(common::json::duplicate_field("createdNs"));
  }
  // The span gives the whole table for objects and a view of its first rows for arrays, without a
  // second table.
  const std::span<const Member<FileIdentity>> members(kIdentityMembers);
  return rf::read_object_or_array<FileIdentity>(value, members, members.first(kIdentityArrayMembers),
                                                kLinkExpectIdentity);
}

// Absent numbers are left out rather than written as null: serial 1 and index 2 without a time
// give just "volume_serial" and "file_index". The time is written as "createdNs", also when it was
// read under its other name.
bj::object file_identity_to_json(const FileIdentity& identity) {
  bj::object out;
  if (identity.volume_serial) out.emplace("volume_serial", *identity.volume_serial);
  if (identity.file_index) out.emplace("file_index", *identity.file_index);
  if (identity.created_ns) out.emplace("createdNs", *identity.created_ns);
  return out;
}

common::json::RecordResult<CloudLink> cloud_link_from_json(const bj::value& value) {
  const bj::object* object = value.if_object();
  // An array is refused here as an invalid type, unlike for entries and identities.
  if (object == nullptr) return std::unexpected(common::json::invalid_type(value, kLinkExpectLink));
  CloudLink link;
  // Receives each member that no row names and copies it into the link, so reading a link and
  // writing it again doesn't lose members unknown to this code.
  auto keep = [&link](std::string_view name, const bj::value& member) { link.kept.emplace(name, member); };
  auto read = rf::read_object<CloudLink>(*object, kLinkMembers, link, keep);
  if (!read) return std::unexpected(std::move(read.error()));
  return link;
}

bj::object cloud_link_to_json(const CloudLink& link) {
  bj::object out;
  // Room for the fourteen and all the kept ones; a kept member skipped below only leaves a place
  // unused.
  out.reserve(kLinkMembers.size() + link.kept.size());
  out.emplace("id", link.id);
  out.emplace("connectionId", link.connection_id);
  out.emplace("file", cloud_entry_to_json(link.file));
  out.emplace("workingPath", link_optional_text(link.working_path));
  out.emplace("chatId", link.chat_id);
  out.emplace("projectId", link.project_id);
  out.emplace("projectPath", link.project_path);
  out.emplace("mode", link.mode);
  out.emplace("localPath", link.local_path);
  out.emplace("baseHash", link.base_hash);
  out.emplace("name", link.name);
  out.emplace("at", link.at);
  out.emplace("publishedAt", link_optional_text(link.published_at));
  // The member is written either way, and link_identity reads the null back as no identity.
  if (link.local_identity) {
    out.emplace("localIdentity", file_identity_to_json(*link.local_identity));
  } else {
    out.emplace("localIdentity", nullptr);
  }
  // Kept members follow the fourteen: a link read with one unknown member writes it as the
  // fifteenth.
  for (const auto& [name, member] : link.kept) {
    // A kept member never stands in for one of the fourteen.
    if (!is_link_member_name(name)) out.emplace(name, member);
  }
  return out;
}

}  // namespace brackmoor::cloud
