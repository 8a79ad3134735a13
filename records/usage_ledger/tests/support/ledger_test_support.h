// Fixtures of the usage ledger's tests: a ledger in a scratch data folder,
// reports written as JSON texts, and the sqlite3 program as the independent
// reader of the ledger file.
#pragma once

#include "common/os/tests/temp_dir.h"
#include "records/usage_ledger/usage_ledger.h"

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::records::testing {

/// A ledger opened in a fresh data folder, closed and removed afterwards.
struct LedgerFolder {
  LedgerFolder();
  ~LedgerFolder();
  /// usage-ledger.sqlite in the data folder.
  std::filesystem::path file() const { return dir / kUsageLedgerFileName; }
  /// Records a report written as JSON text: the answer as compact JSON
  /// text, or "error: " and the failure text.
  std::string record(std::string_view report_json);

  common::os::testing::TempDir dir;
  std::unique_ptr<UsageLedger> ledger;
};

/// What the sqlite3 program prints for `sql` on `database` (rows one a
/// line, columns split by "|", NULL as nothing); a failing run fails the test.
std::string ledger_cli(const std::filesystem::path& database, std::string_view sql);

/// The JSON value that a query printed as its one column (built with
/// json_object / json_group_array); a failing run fails the test.
boost::json::value ledger_cli_json(const std::filesystem::path& database, std::string_view sql);

}  // namespace brackmoor::records::testing
