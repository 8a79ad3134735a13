// Recording usage reports into the usage ledger with durable commits (WAL,
// the log synced at every commit), beside the sqlite3 program running the
// same statements as separate transactions on a ledger with the same
// settings: the cost of the commits themselves on this machine.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-goal: usage reports a second beside sqlite3 | BM_RecordUsageReport:items_per_second | BM_Sqlite3CliSameTransactions:items_per_second | ratio >= 0.67
#include "bench/sqlite_program.h"
#include "records/usage_ledger/usage_ledger.h"
#include "records/usage_ledger/usage_recording.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace brackmoor;

// Transactions per run of the sqlite3 program, so that starting it is a
// small part of what is measured.
constexpr int kCliBatch = 400;

// A data folder that is removed at the end of the benchmark.
struct BenchFolder {
  fs::path path;
  BenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "ledger-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~BenchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// A report as the core hands it over after a completed chat turn.
boost::json::value usage_report(long index) {
  boost::json::object report;
  report["requestId"] = "request-" + std::to_string(index);
  report["projectId"] = "project-" + std::to_string(index % 7);
  report["projectName"] = "Project " + std::to_string(index % 7);
  report["chatId"] = "chat-" + std::to_string(index % 31);
  report["providerId"] = "anthropic-main";
  report["providerName"] = "Anthropic";
  report["modelId"] = "claude-sonnet";
  report["protocol"] = "anthropic";
  report["purpose"] = "chat";
  report["outcome"] = "completed";
  report["at"] = "2026-12-16T10:00:00.123+01:00";
  report["usage"] = boost::json::object{{"input_tokens", 1200 + index % 100},
                                        {"cache_read_input_tokens", 4096},
                                        {"cache_creation_input_tokens", 128},
                                        {"output_tokens", 340}};
  report["monetary"] = boost::json::object{{"currency", "USD"}, {"total", 0.0123}};
  return report;
}

void BM_RecordUsageReport(benchmark::State& state) {
  BenchFolder folder;
  auto ledger = records::open_usage_ledger(folder.path);
  if (!ledger) {
    state.SkipWithError(ledger.error().text().c_str());
    return;
  }
  long index = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const boost::json::value report = usage_report(index++);
    state.ResumeTiming();
    auto answer = records::record_usage_report(**ledger, report);
    if (!answer || !answer->at("recorded").as_bool()) {
      state.SkipWithError("not recorded");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)records::close_usage_ledger(**ledger);
}
BENCHMARK(BM_RecordUsageReport)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// The statements one recording runs, as SQL text for the sqlite3 program.
void append_cli_transaction(std::string& script, long index) {
  const std::string id = "request-" + std::to_string(index);
  const std::string project = "project-" + std::to_string(index % 7);
  const std::string input = std::to_string(1200 + index % 100 + 4096 + 128);
  script += "BEGIN DEFERRED;\nSELECT 1 FROM requests WHERE request_id='" + id + "';\n";
  script += "INSERT INTO projects VALUES ('" + project + "','Project " + std::to_string(index % 7) +
            "','2026-12-16T09:00:00.123Z','2026-12-16T09:00:00.123Z') ON CONFLICT(id) DO UPDATE SET "
            "name=excluded.name,last_seen=excluded.last_seen;\n";
  script +=
      "INSERT INTO requests (request_id,at,project_id,chat_id,provider_id,provider_name,model_id,protocol,purpose,"
      "outcome,estimated,scope_key,input_tokens,output_tokens,total_tokens,cache_read_tokens,cache_write_tokens,"
      "reasoning_tokens,input_known,output_known,cache_read_known,cache_write_known,partial) VALUES ('" +
      id + "','2026-12-16T09:00:00.123Z','" + project + "','chat-" + std::to_string(index % 31) +
      "','anthropic-main','Anthropic','claude-sonnet','anthropic','chat','completed',0,NULL," + input + ",340," +
      input + "+340,4096,128,0,1,1,1,1,0);\n";
  script += "INSERT INTO usage_costs(request_id,monetary_json,reference_pricing_json) VALUES ('" + id +
            "','{\"currency\":\"USD\",\"total\":0.0123}',NULL);\nCOMMIT;\n";
}

void BM_Sqlite3CliSameTransactions(benchmark::State& state) {
  BenchFolder folder;
  // The ledger's own schema and settings, made by the ledger itself.
  auto ledger = records::open_usage_ledger(folder.path);
  if (!ledger || !records::close_usage_ledger(**ledger)) {
    state.SkipWithError("the ledger does not open");
    return;
  }
  const fs::path database = folder.path / records::kUsageLedgerFileName;
  const fs::path script_path = folder.path / "batch.sql";
  long index = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string script = "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;\n";
    for (int i = 0; i < kCliBatch; ++i) append_cli_transaction(script, index++);
    std::ofstream(script_path, std::ios::binary | std::ios::trunc) << script;
    state.ResumeTiming();
    if (!bench::run_sqlite_program(database, script_path)) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kCliBatch);
}
BENCHMARK(BM_Sqlite3CliSameTransactions)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
