// Skill: reading and writing.
#include "app-core/records/skill.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

namespace brackmoor::core {
namespace {

using namespace detail;

// Converts a skill between a JSON object and its struct, using enum values as indexes into the key
// array, so both must keep one order. The reader fills a default skill member by member, stores
// unknown members in `extra` and refuses a record without an id. The writer puts out the six named
// members, then the extras, to a tree or to text.
struct SkillField {
  enum : std::size_t { kId, kName, kDescription, kContent, kBuiltin, kEnabled };
};
constexpr std::array<std::string_view, 6> kSkillKeys = {"id", "name", "description", "content", "builtin", "enabled"};

template <class V>
cj::RecordResult<Skill> read_skill(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct Skill");
  if (!object) return std::unexpected(std::move(object.error()));
  if (Status status = check_duplicates(path, kSkillKeys); !status) return std::unexpected(std::move(status.error()));
  Skill skill;
  // Tracks presence apart from content: testing skill.id for emptiness could not tell a missing
  // "id" from "id":"".
  bool has_id = false;
  for (auto& member : **object) {
    Status status;
    switch (key_index(kSkillKeys, key_of(member))) {
      case SkillField::kId:
        status = set_text(skill.id, member.value());
        has_id = true;
        break;
      case SkillField::kName:
        status = set_text(skill.name, member.value());
        break;
      case SkillField::kDescription:
        status = set_text(skill.description, member.value());
        break;
      case SkillField::kContent:
        status = set_text(skill.content, member.value());
        break;
      case SkillField::kBuiltin:
        status = set_flag(skill.builtin, member.value());
        break;
      case SkillField::kEnabled:
        status = set_flag(skill.enabled, member.value());
        break;
      default:
        keep_extra(skill.extra, key_of(member), member.value());
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  // Can be decided only after the loop, since "id" may come last. A member that fails to convert
  // is therefore reported ahead of a missing id.
  if (!has_id) return std::unexpected(cj::missing_field(kSkillKeys[SkillField::kId]));
  return skill;
}

}  // namespace

template <class Fields>
void write_skill_fields(Fields& out, const Skill& skill) {
  // An upper bound known in advance: 6 named members plus the extras, so 7 for a skill with one
  // extra.
  out.reserve(kSkillKeys.size() + skill.extra.size());
  out.text(kSkillKeys[SkillField::kId], skill.id);
  out.text(kSkillKeys[SkillField::kName], skill.name);
  out.text(kSkillKeys[SkillField::kDescription], skill.description);
  out.text(kSkillKeys[SkillField::kContent], skill.content);
  out.value(kSkillKeys[SkillField::kBuiltin], skill.builtin);
  out.value(kSkillKeys[SkillField::kEnabled], skill.enabled);
  out.extras(skill.extra);
}
template void write_skill_fields(TreeFields&, const Skill&);
template void write_skill_fields(TextFields&, const Skill&);

bj::object skill_to_value(const Skill& skill) {
  return tree_of([&](TreeFields& out) { write_skill_fields(out, skill); });
}

cj::RecordResult<Skill> skill_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_skill(value, path);
}

// Passes on a mutable value, so V is bj::value here and const bj::value in the overload above.
cj::RecordResult<Skill> skill_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_skill(value, path);
}

}  // namespace brackmoor::core
