// Reading the three store references of a saved change from its JSON form,
// with the record readers' error texts, for the change preview and restore.
#pragma once

#include "common/json/record_reader.h"
#include "files/saved_changes/file_change.h"

#include <boost/json/fwd.hpp>

namespace brackmoor::files {

/// The references of a saved change. An object gives its "beforeRef",
/// "afterRef" and "patchRef" (each text, or null or missing for none; other
/// members are ignored); an array must hold exactly those three in that
/// order. A reference of another kind, an array of another length or a
/// value of another kind fails with the record readers' texts ("invalid
/// type: …, expected a string", "invalid length 2, expected struct
/// ChangeRefs with 3 elements", "invalid type: …, expected struct
/// ChangeRefs").
common::json::RecordResult<ChangeRefs> change_refs_from_json(const boost::json::value& value);

}  // namespace brackmoor::files
