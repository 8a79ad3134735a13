#include "records/usage_ledger/usage_tally.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace brackmoor::records {

boost::json::object new_usage_tally() {
  boost::json::object tally;
  tally.reserve(kUsageTallyKeys.size());
  for (std::string_view key : kUsageTallyKeys) tally.emplace(key, std::int64_t{0});
  return tally;
}

std::int64_t usage_tally_counter(const boost::json::value& tally, std::string_view key) {
  const boost::json::object* counters = tally.if_object();
  const boost::json::value* value = counters == nullptr ? nullptr : counters->if_contains(key);
  if (value == nullptr) return 0;
  if (const std::int64_t* signed_value = value->if_int64()) return *signed_value;
  // Only a counter beyond the int64 range is stored unsigned by the parser;
  // a small unsigned value made in code still counts.
  if (const std::uint64_t* unsigned_value = value->if_uint64()) {
    if (*unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*unsigned_value);
    }
  }
  return 0;
}

void add_usage_tally(boost::json::value& target, const boost::json::value& source) {
  if (target.is_null()) target.emplace_object();
  boost::json::object* counters = target.if_object();
  if (counters == nullptr) return;
  // Rebuilt, so that the twelve counters come in their order whatever order
  // the target had; members of other names follow unchanged.
  boost::json::object sum = new_usage_tally();
  for (std::string_view key : kUsageTallyKeys) {
    sum[key] = saturating_add(usage_tally_counter(target, key), usage_tally_counter(source, key));
  }
  for (auto& member : *counters) {
    if (!sum.contains(member.key())) sum.emplace(member.key(), std::move(member.value()));
  }
  *counters = std::move(sum);
}

boost::json::value sum_usage_tallies(const boost::json::value& first, const boost::json::value& second) {
  boost::json::value sum = first;
  add_usage_tally(sum, second);
  return sum;
}

}  // namespace brackmoor::records
