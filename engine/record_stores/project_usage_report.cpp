/*
 * Reduces the workspace's projects to id and name pairs, asks the ledger for its summary against
 * them and wraps the answer as a JSON value.
 */
#include "engine/record_stores/project_usage_report.h"

#include "records/usage_ledger/usage_summary.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace brackmoor::engine::record_stores_unit {

common::Result<boost::json::value> project_usage_report(records::UsageLedger& ledger,
                                                        const std::vector<core::Project>& projects) {
  boost::json::array current;
  current.reserve(projects.size());
  for (const core::Project& project : projects) {
    boost::json::object entry;
    entry.reserve(2);
    entry.emplace("id", project.id);
    entry.emplace("name", project.name);
    current.emplace_back(std::move(entry));
  }
  // The array is lent only for this call. With no projects it is empty, but the pointer is still
  // not null.
  auto summary = records::usage_summary(ledger, &current);
  if (!summary) return std::unexpected(std::move(summary.error()));
  return boost::json::value(std::move(*summary));
}

}  // namespace brackmoor::engine::record_stores_unit
