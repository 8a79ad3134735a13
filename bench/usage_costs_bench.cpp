// The usage view's two heavy answers, each beside the plain work it cannot
// beat. The cost report over a ledger of 100,000 requests (30 days, 20
// models, the three cost bases) with its JSON answer written, beside the
// sqlite3 program running the report's own SELECT over the same file: what
// grouping and pricing add to reading the rows. And the PDF export of 40
// pages of 250 KB JPEGs (checked, then laid out piece by piece into the
// export writer, as the export action does), beside writing the same bytes
// to a temporary file with fsync and renaming it: what checking the pages
// and laying out the file add to the write.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-goal: usage-report of 100,000 requests beside sqlite3's SELECT | BM_UsageCostReport | BM_Sqlite3ReportSelect | ratio <= 3
// bench-goal: usage-export-pdf of 40 pages of 250 KB beside fsync and rename | BM_UsagePdfExport | BM_PlainWriteFsyncRename | ratio <= 1.5
#include "common/json/json.h"
#include "common/text/base64.h"
#include "engine/pickers/file_transfer.h"
#include "engine/usage_costs/usage_exports.h"
#include "records/usage_ledger/usage_cost_report.h"
#include "records/usage_ledger/usage_ledger.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brackmoor;

constexpr int kRequests = 100'000;
constexpr int kPages = 40;
constexpr std::size_t kJpegBytes = 250'000;
constexpr std::string_view kReportSelect =
    "SELECT r.project_id,p.name,r.provider_id,r.provider_name,r.model_id,r.protocol,date(r.at,'localtime'),"
    "r.input_tokens,r.output_tokens,r.total_tokens,r.estimated,r.input_known,r.output_known,c.monetary_json,"
    "c.reference_pricing_json FROM requests r LEFT JOIN projects p ON p.id=r.project_id LEFT JOIN usage_costs c ON "
    "c.request_id=r.request_id WHERE (NULL IS NULL OR r.project_id=NULL) ORDER BY r.at;";

struct BenchFolder {
  fs::path path;
  BenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "usage-costs-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~BenchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

bool run_sqlite(const fs::path& database, const fs::path& script) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "sqlite3";
  std::string bail = "-bail";
  std::string path = database.string();
  char* argv[] = {program.data(), bail.data(), path.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// The ledger of 100,000 requests: a third priced by the provider, a third
/// by saved rates, a third without either.
struct SeededLedger {
  BenchFolder folder;
  fs::path database;
  std::unique_ptr<records::UsageLedger> ledger;

  SeededLedger() {
    auto opened = records::open_usage_ledger(folder.path);
    if (!opened || !records::close_usage_ledger(**opened)) std::abort();
    database = folder.path / records::kUsageLedgerFileName;
    std::string script = "BEGIN;\n";
    for (int project = 0; project < 5; ++project) {
      script += fmt::format("INSERT INTO projects VALUES('p{0}','Project {0}','2025-01-01T00:00:00.000Z',"
                            "'2025-01-01T00:00:00.000Z');\n", project);
    }
    for (int i = 0; i < kRequests; ++i) {
      const int day = i % 30 + 1;
      script += fmt::format(
          "INSERT INTO requests VALUES('r{0}','2025-04-{1:02}T{2:02}:{3:02}:00.000Z','p{4}','c','prov','Provider',"
          "'model-{5}','chat','chat','completed',0,NULL,{6},{7},{8},0,0,0,1,1,0,0,0);\n",
          i, day, i % 24, i % 60, i % 5, i % 20, 1000 + i % 977, 200 + i % 311, 1200 + i % 977 + i % 311);
      if (i % 3 == 0) {
        script += fmt::format("INSERT INTO usage_costs VALUES('r{}','{{\"amountUsd\":0.0{},\"estimated\":false}}',NULL);\n",
                              i, 1 + i % 9);
      } else if (i % 3 == 1) {
        script += fmt::format("INSERT INTO usage_costs VALUES('r{}',NULL,'{{\"inputPerMillion\":{},"
                              "\"outputPerMillion\":15,\"asOf\":\"2025-03-04T10:00:00Z\"}}');\n",
                              i, 1 + i % 2);
      }
    }
    script += "COMMIT;\n";
    const fs::path seed = folder.path / "seed.sql";
    std::ofstream(seed, std::ios::binary) << script;
    if (!run_sqlite(database, seed)) std::abort();
    auto reopened = records::open_usage_ledger(folder.path);
    if (!reopened) std::abort();
    ledger = std::move(*reopened);
  }
  ~SeededLedger() {
    if (ledger) (void)records::close_usage_ledger(*ledger);
  }
};

SeededLedger& seeded() {
  static SeededLedger ledger;
  return ledger;
}

void BM_UsageCostReport(benchmark::State& state) {
  SeededLedger& ledger = seeded();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto report = records::usage_cost_report(*ledger.ledger, std::nullopt);
    if (!report) {
      state.SkipWithError(report.error().text().c_str());
      break;
    }
    rows = report->at("rows").as_array().size();
    std::string answer = common::json::to_string(boost::json::value(std::move(*report)));
    benchmark::DoNotOptimize(answer);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_UsageCostReport)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_Sqlite3ReportSelect(benchmark::State& state) {
  SeededLedger& ledger = seeded();
  const fs::path script = ledger.folder.path / "select.sql";
  std::ofstream(script, std::ios::binary) << kReportSelect << "\n";
  for (auto _ : state) {
    if (!run_sqlite(ledger.database, script)) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
  }
}
BENCHMARK(BM_Sqlite3ReportSelect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

/// 40 pages of a 250 KB JPEG-framed body, as the front end sends them: a
/// JSON value already, as the request hands it over, so that no run copies it.
const boost::json::value& pdf_pages() {
  static const boost::json::value pages = [] {
    std::mt19937 random(7);
    std::string jpeg(kJpegBytes, '\0');
    for (char& byte : jpeg) byte = static_cast<char>(random());
    jpeg[0] = '\xFF';
    jpeg[1] = '\xD8';
    jpeg[kJpegBytes - 2] = '\xFF';
    jpeg[kJpegBytes - 1] = '\xD9';
    boost::json::object page;
    page["jpeg"] = common::text::base64_encode(jpeg);
    page["width"] = 1240;
    page["height"] = 1754;
    boost::json::array list;
    for (int i = 0; i < kPages; ++i) list.push_back(page);
    return boost::json::value(std::move(list));
  }();
  return pages;
}

void BM_UsagePdfExport(benchmark::State& state) {
  BenchFolder folder;
  const std::string target = (folder.path / "usage.pdf").string();
  const core::CancelHandle scope;
  for (auto _ : state) {
    auto pdf = engine::usage_costs_unit::checked_usage_pdf(pdf_pages());
    if (!pdf) {
      state.SkipWithError(pdf.error().text().c_str());
      break;
    }
    const engine::pickers_unit::ExportContent content = [&pdf](const engine::pickers_unit::ExportPieceWriter& write) {
      return pdf->write(write);
    };
    if (auto written = engine::pickers_unit::write_export_file_in_pieces(target, content, scope); !written) {
      state.SkipWithError(written.error().text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(target)));
}
BENCHMARK(BM_UsagePdfExport)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_PlainWriteFsyncRename(benchmark::State& state) {
  BenchFolder folder;
  auto pdf = engine::usage_costs_unit::usage_pdf_bytes(pdf_pages());
  if (!pdf) {
    state.SkipWithError("no pdf");
    return;
  }
  const fs::path temporary = folder.path / "usage.pdf.tmp";
  const fs::path target = folder.path / "usage.pdf";
  for (auto _ : state) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, pdf->data(), pdf->size()) != static_cast<ssize_t>(pdf->size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
    fs::rename(temporary, target);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pdf->size()));
}
BENCHMARK(BM_PlainWriteFsyncRename)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
