// The link of a cloud file staged into a chat, with the listed cloud entry
// it embeds and the identity of its local copy: the records of links.json
// and their JSON forms.
#pragma once

#include "cloud/local/file_identity.h"
#include "common/json/record_reader.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace brackmoor::cloud {

namespace bj = boost::json;

/// A file or folder as a driver lists it, members in their written order.
struct CloudEntry {
  std::string id;  ///< the provider's identifier
  std::string name;
  bool folder = false;
  std::uint64_t size = 0;  ///< bytes
  std::string revision;    ///< the provider's revision marker; empty when none
  std::string etag;        ///< empty when none
  std::string mime;        ///< empty when unknown
  std::string modified;    ///< as the provider gives it
  std::string parent;      ///< the containing folder's identifier; empty when unknown

  friend bool operator==(const CloudEntry&, const CloudEntry&) = default;
};

/// One staged cloud file, members in their written order, then the members
/// of other names that the record was read with.
struct CloudLink {
  std::string id;  ///< also the id of the chat attachment it produced
  std::string connection_id;
  CloudEntry file;
  /// An Edit working copy, relative to the project folder.
  std::optional<std::string> working_path;
  std::string chat_id;
  std::string project_id;
  std::string project_path;
  std::string mode;        ///< "reference" or "edit" as far as the operations go; any text here
  std::string local_path;  ///< the local copy
  std::string base_hash;   ///< SHA-256 of the content as fetched, lower-case hex
  std::string name;
  std::string at;  ///< when the link was made, as written: "<unix secs>.<ms3>Z"
  std::optional<std::string> published_at;
  std::optional<local::FileIdentity> local_identity;
  /// Members of other names, whatever their values, written back after
  /// "localIdentity" in ascending byte order of their names.
  std::map<std::string, bj::value, std::less<>> kept;

  friend bool operator==(const CloudLink&, const CloudLink&) = default;
};

/// An entry object ("id" and "name" required, null refused everywhere,
/// members of other names ignored), or the array of its values in member
/// order with at least "id" and "name".
common::json::RecordResult<CloudEntry> cloud_entry_from_json(const bj::value& value);
/// All nine members, in order.
bj::object cloud_entry_to_json(const CloudEntry& entry);

/// An identity object (each member a number or null, "created_ns" read as
/// "createdNs", both names together refused, members of other names
/// ignored), or the array of its up to three values.
common::json::RecordResult<local::FileIdentity> file_identity_from_json(const bj::value& value);
/// The members that have a value, in order; an empty object for none.
bj::object file_identity_to_json(const local::FileIdentity& identity);

/// A link object: every member of another name kept; null only for
/// "workingPath", "publishedAt" and "localIdentity".
common::json::RecordResult<CloudLink> cloud_link_from_json(const bj::value& value);
/// The fourteen members in order (absent ones as null), then the kept ones.
bj::object cloud_link_to_json(const CloudLink& link);

}  // namespace brackmoor::cloud
