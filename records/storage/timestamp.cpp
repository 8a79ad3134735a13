/*
 * Passes on the common text library's RFC 3339 clock reading unchanged.
 */
#include "records/storage/timestamp.h"

#include "common/text/time.h"

namespace brackmoor::records {

std::string now_timestamp_text() { return common::text::now_rfc3339(); }

}  // namespace brackmoor::records
