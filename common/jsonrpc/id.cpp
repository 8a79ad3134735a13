/*
 * Converts ids between JSON values and the variant, and issues new ones; only the counting schemes
 * touch the shared counter.
 */
#include "common/jsonrpc/id.h"

#include "common/json/json.h"
#include "common/text/ids.h"

#include <boost/json/string.hpp>

namespace brackmoor::common::jsonrpc {

std::optional<Id> read_id(const boost::json::value* id) {
  if (id == nullptr) return std::nullopt;
  if (const boost::json::string* text = id->if_string()) return Id(std::string(*text));
  if (auto number = json::as_u64_id(id)) return Id(*number);
  return std::nullopt;
}

boost::json::value id_value(const Id& id) {
  if (const auto* number = std::get_if<std::uint64_t>(&id)) return boost::json::value(*number);
  return boost::json::value(std::get<std::string>(id));
}

Id IdSequence::next() {
  switch (scheme_.kind) {
    case IdScheme::Kind::Numbers:
      // fetch_add gives the old count, so the first id is 1. Relaxed order is enough: the
      // increment is atomic, so two threads cannot draw the same number.
      return Id(issued_.fetch_add(1, std::memory_order_relaxed) + 1);
    case IdScheme::Kind::Prefixed:
      return Id(scheme_.prefix + std::to_string(issued_.fetch_add(1, std::memory_order_relaxed) + 1));
    case IdScheme::Kind::Uuids:
      break;
  }
  return Id(text::new_uuid_v4());
}

}  // namespace brackmoor::common::jsonrpc
