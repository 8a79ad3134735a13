// Project: reading and writing.
#include "app-core/records/project.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

namespace brackmoor::core {
namespace {

using namespace detail;

// Values follow kProjectKeys by position: "path" is at index 2, and kPath is 2. A mismatch would
// put one member's text into another field.
struct ProjectField {
  enum : std::size_t { kId, kName, kPath, kAccess };
};
constexpr std::array<std::string_view, 4> kProjectKeys = {"id", "name", "path", "access"};

template <class V>
cj::RecordResult<Project> read_project(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct Project");
  if (!object) return std::unexpected(std::move(object.error()));
  if (Status status = check_duplicates(path, kProjectKeys); !status) return std::unexpected(std::move(status.error()));
  Project project;
  // Set when the key is met, not derived from the text, so a missing id is told apart from an
  // empty one.
  bool has_id = false;
  for (auto& member : **object) {
    Status status;
    switch (key_index(kProjectKeys, key_of(member))) {
      case ProjectField::kId:
        status = set_text(project.id, member.value());
        has_id = true;
        break;
      case ProjectField::kName:
        status = set_text(project.name, member.value());
        break;
      case ProjectField::kPath:
        status = set_text(project.path, member.value());
        break;
      case ProjectField::kAccess:
        // The access text is stored as it comes, without comparing it to the known levels, so an
        // unfamiliar one is written back unchanged.
        status = set_text(project.access, member.value());
        break;
      default:
        keep_extra(project.extra, key_of(member), member.value());
        break;
    }
    // The first member that does not fit ends the read; the partly filled project is dropped and
    // the caller gets just the error.
    if (!status) return std::unexpected(std::move(status.error()));
  }
  if (!has_id) return std::unexpected(cj::missing_field(kProjectKeys[ProjectField::kId]));
  return project;
}

}  // namespace

// Known members take this order even if the input had another, and the extras follow them.
template <class Fields>
void write_project_fields(Fields& out, const Project& project) {
  // Four known keys plus the extras: with two extras, room for six members.
  out.reserve(kProjectKeys.size() + project.extra.size());
  out.text(kProjectKeys[ProjectField::kId], project.id);
  out.text(kProjectKeys[ProjectField::kName], project.name);
  out.text(kProjectKeys[ProjectField::kPath], project.path);
  out.text(kProjectKeys[ProjectField::kAccess], project.access);
  out.extras(project.extra);
}
// Each Fields type in use needs its instantiation here, because the template's body is not in the
// header.
template void write_project_fields(TreeFields&, const Project&);
template void write_project_fields(TextFields&, const Project&);

bj::object project_to_value(const Project& project) {
  return tree_of([&](TreeFields& out) { write_project_fields(out, project); });
}

cj::RecordResult<Project> project_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_project(value, path);
}

cj::RecordResult<Project> project_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_project(value, path);
}

}  // namespace brackmoor::core
