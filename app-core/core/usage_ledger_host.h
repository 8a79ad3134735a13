// The host's ledger of token usage and the providers' account limits.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/records/project.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

/// The usage ledger and account limits as the core reaches them.
class UsageLedgerHost {
 public:
  /// The role's name, as the host's lock check says it.
  static constexpr std::string_view kRoleName = "usage";

  virtual ~UsageLedgerHost() = default;
  /// The ledger's result when it recorded the report, else nothing. The
  /// ledger write runs on the blocking pool.
  virtual Task<Result<std::optional<bj::value>>> record_usage(bj::object report) = 0;
  /// The usage totals of the given projects.
  virtual Result<bj::value> project_usage_summaries(const std::vector<Project>& projects) = 0;
  /// The provider's account limits last read, when any; by default none
  /// are known.
  virtual std::optional<bj::value> provider_account_limits(std::string_view provider_id);
  /// Reads the provider's account limits again; by default there is
  /// nothing to read.
  virtual Task<void> refresh_provider_account_limits(std::string provider_id);
};

}  // namespace brackmoor::core
