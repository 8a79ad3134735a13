// Profile: reading and writing.
#include "app-core/records/profile.h"

#include "app-core/records/field_readers.h"

namespace brackmoor::core {
namespace {

using namespace detail;

enum ProfileField : std::size_t { kName, kAvatar, kBio };
constexpr std::array<std::string_view, 3> kKeys = {"name", "avatar", "bio"};

template <class V>
cj::RecordResult<Profile> read_profile(V& value, const cj::RecordPath& path) {
  auto object = record_object(value, "struct Profile");
  if (!object) return std::unexpected(std::move(object.error()));
  if (Status status = check_duplicates(path, kKeys); !status) return std::unexpected(std::move(status.error()));
  Profile profile;
  for (auto& member : **object) {
    Status status;
    switch (key_index(kKeys, key_of(member))) {
      case kName:
        status = set_text(profile.name, member.value());
        break;
      case kAvatar:
        status = set_text(profile.avatar, member.value());
        break;
      case kBio:
        status = set_optional_text(profile.bio, member.value());
        break;
      default:
        keep_extra(profile.extra, key_of(member), member.value());
        break;
    }
    if (!status) return std::unexpected(std::move(status.error()));
  }
  return profile;
}

}  // namespace

bj::object profile_to_value(const Profile& profile) {
  bj::object out;
  out.reserve(kKeys.size() + profile.extra.size());
  out.emplace(kKeys[kName], text(profile.name));
  out.emplace(kKeys[kAvatar], text(profile.avatar));
  if (profile.bio) out.emplace(kKeys[kBio], text(*profile.bio));
  append_extra(out, profile.extra);
  return out;
}

cj::RecordResult<Profile> profile_from_value(const bj::value& value, const cj::RecordPath& path) {
  return read_profile(value, path);
}

cj::RecordResult<Profile> profile_from_value(bj::value&& value, const cj::RecordPath& path) {
  return read_profile(value, path);
}

}  // namespace brackmoor::core
