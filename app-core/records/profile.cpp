// Profile: reading and writing.
#include "app-core/records/profile.h"

#include "app-core/records/field_readers.h"
#include "app-core/records/record_fields.h"

namespace brackmoor::core {
namespace {

using namespace detail;

// The constants double as positions in kProfileKeys, so a new field goes at the same place in
// both, and needs a case in the reader and a line in the writer.
struct ProfileField {
  enum : std::size_t { kName, kAvatar, kBio };
};
constexpr std::array<std::string_view, 3> kProfileKeys = {"name", "avatar", "bio"};

// No member is required: an empty object gives empty texts and an unset bio. A value that is not
// an object is still refused.
template <class V>
cj::RecordResult<Profile> read_profile(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct Profile");
  if (!object) return std::unexpected(std::move(object.error()));
  // The object has already merged repeated keys by now, so the check relies on the path.
  if (Status status = check_duplicates(path, kProfileKeys); !status) return std::unexpected(std::move(status.error()));
  Profile profile;
  for (auto& member : **object) {
    Status status;
    switch (key_index(kProfileKeys, key_of(member))) {
      case ProfileField::kName:
        status = set_text(profile.name, member.value());
        break;
      case ProfileField::kAvatar:
        status = set_text(profile.avatar, member.value());
        break;
      case ProfileField::kBio:
        status = set_optional_text(profile.bio, member.value());
        break;
      default:
        // Keeping unknown members lets a profile be read and written back without dropping what
        // this code does not know.
        keep_extra(profile.extra, key_of(member), member.value());
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  return profile;
}

}  // namespace

template <class Fields>
void write_profile_fields(Fields& out, const Profile& profile) {
  out.reserve(kProfileKeys.size() + profile.extra.size());
  out.text(kProfileKeys[ProfileField::kName], profile.name);
  out.text(kProfileKeys[ProfileField::kAvatar], profile.avatar);
  // Left out when unset, so a missing bio does not turn into an empty text on the next read.
  if (profile.bio) out.text(kProfileKeys[ProfileField::kBio], *profile.bio);
  out.extras(profile.extra);
}
// Callers in other source files see just the declaration and link to these two bodies.
template void write_profile_fields(TreeFields&, const Profile&);
template void write_profile_fields(TextFields&, const Profile&);

bj::object profile_to_value(const Profile& profile) {
  return tree_of([&](TreeFields& out) { write_profile_fields(out, profile); });
}

cj::RecordResult<Profile> profile_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_profile(value, path);
}

// Passes a non-const lvalue on, which makes V plain bj::value and gives the setters members they
// may modify.
cj::RecordResult<Profile> profile_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_profile(value, path);
}

}  // namespace brackmoor::core
