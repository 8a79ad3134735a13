// Sidebar: reading and writing.
#include "app-core/records/sidebar.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

namespace brackmoor::core {
namespace {

using namespace detail;

// Converts the sidebar state between a JSON object and its struct. The enum values index the key
// array, and both directions use them, so the two lists must stay in step. The reader starts from
// the defaults, overwrites the members it finds and stores unknown ones in `extra`, which the
// writer puts out last. Both from_value overloads end in the same reader template, differing in
// whether the value is const.
struct SidebarField {
  enum : std::size_t { kSkillsExpanded, kProjectsExpanded, kCollapsedProjects };
};
constexpr std::array<std::string_view, 3> kSidebarKeys = {"skillsExpanded", "projectsExpanded", "collapsedProjects"};

template <class V>
cj::RecordResult<Sidebar> read_sidebar(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct Sidebar");
  if (!object) return std::unexpected(std::move(object.error()));
  if (Status status = check_duplicates(path, kSidebarKeys); !status) return std::unexpected(std::move(status.error()));
  Sidebar sidebar;
  for (auto& member : **object) {
    // Begins as success, which the default branch relies on: it stores the member without
    // assigning a status.
    Status status;
    switch (key_index(kSidebarKeys, key_of(member))) {
      case SidebarField::kSkillsExpanded:
        status = set_flag(sidebar.skills_expanded, member.value());
        break;
      case SidebarField::kProjectsExpanded:
        status = set_flag(sidebar.projects_expanded, member.value());
        break;
      case SidebarField::kCollapsedProjects:
        status = set_text_list(sidebar.collapsed_projects, member.value());
        break;
      // Reached for the index 3, meaning no key matched. A key added to the table without its own
      // case would also land in `extra`.
      default:
        keep_extra(sidebar.extra, key_of(member), member.value());
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  return sidebar;
}

}  // namespace

template <class Fields>
void write_sidebar_fields(Fields& out, const Sidebar& sidebar) {
  out.reserve(kSidebarKeys.size() + sidebar.extra.size());
  out.value(kSidebarKeys[SidebarField::kSkillsExpanded], sidebar.skills_expanded);
  out.value(kSidebarKeys[SidebarField::kProjectsExpanded], sidebar.projects_expanded);
  out.texts(kSidebarKeys[SidebarField::kCollapsedProjects], sidebar.collapsed_projects);
  out.extras(sidebar.extra);
}
// Needed because the template body is visible in this source file alone; these are the two forms
// others can link to.
template void write_sidebar_fields(TreeFields&, const Sidebar&);
template void write_sidebar_fields(TextFields&, const Sidebar&);

bj::object sidebar_to_value(const Sidebar& sidebar) {
  return tree_of([&](TreeFields& out) { write_sidebar_fields(out, sidebar); });
}

cj::RecordResult<Sidebar> sidebar_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_sidebar(value, path);
}

cj::RecordResult<Sidebar> sidebar_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_sidebar(value, path);
}

}  // namespace brackmoor::core
