/*
 * Opens, feeds and closes a scratch ledger for tests, and runs SQL on its file through the sqlite3
 * program. Setup failures are thrown, while record turns a refused report into text a test can
 * compare.
 */
#include "records/usage_ledger/tests/support/ledger_test_support.h"

#include "common/json/json.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "common/testing/json_text.h"
#include "records/usage_ledger/usage_recording.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <stdexcept>

namespace brackmoor::records::testing {

LedgerFolder::LedgerFolder() {
  auto opened = open_usage_ledger(dir.path());
  if (!opened) throw std::runtime_error("the test ledger does not open: " + opened.error().text());
  ledger = std::move(*opened);
}

LedgerFolder::~LedgerFolder() {
  // Runs before the members are destroyed, so the ledger is closed while its folder still exists.
  // A destructor has no way to return a failure, so the result is dropped.
  if (ledger) (void)close_usage_ledger(*ledger);
}

std::string LedgerFolder::record(std::string_view report_json) {
  auto answer = record_usage_report(*ledger, common::testing::parse(report_json));
  if (!answer) return "error: " + answer.error().text();
  return common::json::to_string(boost::json::value(std::move(*answer)));
}

std::string ledger_cli(const std::filesystem::path& database, std::string_view sql) {
  return common::sqlite::testing::sqlite_cli_output(database, std::string(sql));
}

boost::json::value ledger_cli_json(const std::filesystem::path& database, std::string_view sql) {
  const std::string text = ledger_cli(database, sql);
  // Only the one newline that ends the printed row is cut off.
  auto parsed = common::json::parse(text.ends_with('\n') ? std::string_view(text).substr(0, text.size() - 1) : text);
  if (!parsed) throw std::runtime_error("sqlite3 printed no JSON: " + text);
  return std::move(*parsed);
}

}  // namespace brackmoor::records::testing
