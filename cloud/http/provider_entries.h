// The items of one listing page of an HTTP storage provider made into the
// system's neutral entries, so that everything above the drivers sees one
// shape for Dropbox, Google Drive, Box and OneDrive. The mapping only reads:
// a malformed item becomes an entry with empty fields, never an error.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_kind.h"
#include "cloud/records/cloud_link.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <limits>
#include <vector>

namespace brackmoor::cloud {

/// One entry per item of the page's array ("entries" for Dropbox and Box,
/// "files" for Google Drive, "value" for OneDrive), in array order;
/// UndecodableResponse when that member is missing or not an array, and
/// for FTP and SFTP, which have no such pages; FileTooLarge, before any
/// item is mapped, for an array of more than `most` items.
std::expected<std::vector<CloudEntry>, CloudError> page_entries(
    CloudKind kind, const boost::json::object& page, std::size_t most = std::numeric_limits<std::size_t>::max());

/// The entry of one provider item by the rules of `kind`; an item that is
/// not an object (and any item of FTP or SFTP) gives an empty entry.
CloudEntry entry_from_provider_item(CloudKind kind, const boost::json::value& item);

}  // namespace brackmoor::cloud
