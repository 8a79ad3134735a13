// The assistant's and the user's profile.
#pragma once

#include "common/json/record_reader.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace brackmoor::core {

namespace bj = boost::json;

struct Profile {
  std::string name;                ///< "name"
  std::string avatar;              ///< "avatar"
  std::optional<std::string> bio;  ///< "bio"
  /// Members the record does not name, in stored order.
  bj::object extra;
  friend bool operator==(const Profile&, const Profile&) = default;
};

/// "name", "avatar", "bio" when present, then the extra members.
bj::object profile_to_value(const Profile& profile);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_profile_fields(Fields& out, const Profile& profile);
/// Reads a profile; every member has a default.
common::json::RecordResult<Profile> profile_from_value(const bj::value& value,
                                                       const common::json::RecordPath& path = {});
common::json::RecordResult<Profile> profile_from_value(bj::value&& value, const common::json::RecordPath& path = {});

}  // namespace brackmoor::core
