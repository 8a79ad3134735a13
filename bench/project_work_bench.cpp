// The project work board on a board of 10,000 Action Items (and 50,000
// more in other projects): "project-work-list" with every status and the
// query "50%" through the real engine over its pipes, beside the sqlite3
// program running the listing's five SELECT statements on the same file;
// and a review report of 40 findings with 12 evidence entries each stored
// by create_work_report, beside the sqlite3 program running the same reads
// and writes in one BEGIN IMMEDIATE transaction. The sqlite3 program is the
// fair floor: the same statements on the same file, with only a process
// start and no checks, JSON or fingerprints around them.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-goal: list, 10,000 items, "all" and "50%", through the engine | BM_ListThroughEngine | BM_ListSqliteCli | ratio <= 1.5
// bench-goal: report of 40 findings x 12 evidence entries | BM_CreateReport | BM_CreateReportSqliteCli | ratio <= 2
#include "bench/engine_bridge.h"
#include "bench/scratch_folder.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/ids.h"
#include "records/project_work/project_work_store.h"
#include "records/project_work/references.h"
#include "records/project_work/work_inputs.h"
#include "records/project_work/work_reports.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

extern char** environ;

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace rec = brackmoor::records;

constexpr const char* kStatuses[] = {"open", "in_progress", "blocked", "fixed", "dismissed"};
constexpr const char* kSeverities[] = {"P0", "P1", "P2", "P3"};

brackmoor::bench::ScratchFolder& bench_folder() {
  static brackmoor::bench::ScratchFolder folder("project-work-bench-");
  return folder;
}

/// Fills a board: 10,000 items of p1 (one in ten mentions "50%") and 10,000
/// in each of five other projects, spread over the statuses and severities.
void fill_board(const fs::path& data) {
  auto store = rec::open_project_work_store(data);
  if (!store) throw std::runtime_error(store.error().text());
  auto filled = (*store)->write([](rec::ProjectWorkStore::Connection& connection) -> brackmoor::common::Status {
    auto insert = connection.prepare(
        "INSERT INTO items VALUES (?1,?2,?3,?4,'correctness',?5,?6,'[]','','',?7,'','{\"summary\":\"\",\"evidenceRefs\":[]}',"
        "?8,?8,1,?9)");
    if (!insert) return std::unexpected(brackmoor::common::CoreError::storage(insert.error().message));
    for (int project = 1; project <= 6; ++project) {
      for (int n = 1; n <= 10'000; ++n) {
        const std::string id = brackmoor::common::text::new_uuid_v4();
        const std::string details = n % 10 == 0 ? "the budget reached 50% at step " + std::to_string(n)
                                                : "the loop at step " + std::to_string(n) + " ends early";
        char at[32];
        std::snprintf(at, sizeof at, "2026-11-%02dT10:%02d:%02d.000Z", 1 + n % 28, n / 60 % 60, n % 60);
        insert->reset();
        if (!insert->bind_all(id, "p" + std::to_string(project), rec::action_item_ref(n), "Finding " + std::to_string(n),
                              std::string(kSeverities[n % 4]), details, std::string(kStatuses[n % 5]),
                              std::string(at), brackmoor::common::crypto::sha256_hex(id))) {
          return std::unexpected(brackmoor::common::CoreError::storage("bind failed"));
        }
        if (auto ran = insert->run(); !ran) return std::unexpected(brackmoor::common::CoreError::storage(ran.error().message));
      }
      // The numbers go on after the items the fill made.
      auto numbers = connection.prepare("INSERT INTO sequences VALUES (?1,10001,1)");
      if (!numbers) return std::unexpected(brackmoor::common::CoreError::storage(numbers.error().message));
      if (!numbers->bind_all("p" + std::to_string(project)) || !numbers->run()) {
        return std::unexpected(brackmoor::common::CoreError::storage("sequence row failed"));
      }
    }
    return {};
  });
  if (!filled) throw std::runtime_error(filled.error().text());
  (void)rec::close_project_work_store(**store);
}

/// The listing's data folder: the board and a workspace holding project p1.
const fs::path& listing_data() {
  static const fs::path data = [] {
    const fs::path folder = bench_folder().path() / "listing";
    fs::create_directories(folder);
    fill_board(folder);
    std::ofstream(folder / "workspace.json")
        << R"({"setupComplete":true,"projects":[{"id":"p1","name":"Board","path":"/tmp","access":"workspace"}],)"
           R"("chats":[],"activeProjectId":"p1"})";
    return folder;
  }();
  return data;
}

/// Runs sqlite3 on `database` with `script` on its standard input, output dropped.
bool run_sqlite_cli(const fs::path& database, const fs::path& script) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char program[] = "sqlite3";
  char batch[] = "-batch";
  std::string file = database.string();
  char* argv[] = {program, batch, file.data(), nullptr};
  pid_t pid = 0;
  const bool started = ::posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ListThroughEngine(benchmark::State& state) {
  brackmoor::bench::EngineBridge bridge(listing_data().string());
  const bj::object args{{"projectId", "p1"}, {"status", "all"}, {"query", "50%"}};
  for (auto _ : state) {
    const std::string reply = bridge.request("project-work-list", args);
    if (reply.find(R"("total":1000)") == std::string::npos) {
      state.SkipWithError(reply.substr(0, 300).c_str());
      break;
    }
  }
}
BENCHMARK(BM_ListThroughEngine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListSqliteCli(benchmark::State& state) {
  const fs::path database = listing_data() / rec::kProjectWorkFileName;
  const fs::path script = bench_folder().path() / "list.sql";
  {
    std::ofstream out(script);
    for (const char* status : kStatuses) {
      out << "SELECT items.id,items.ref,items.project_id,items.title,items.category,items.severity,items.details,"
             "items.evidence,items.suggested_fix,items.acceptance,items.status,items.resolution,items.verification,"
             "items.created_at,items.updated_at,items.revision,COALESCE(item_kinds.kind,CASE items.category WHEN "
             "'bug' THEN 'bug' WHEN 'feature' THEN 'feature' ELSE 'task' END) FROM items LEFT JOIN item_kinds ON "
             "item_kinds.item_id=items.id WHERE items.project_id='p1' AND items.status='"
          << status
          << "' AND (items.title LIKE '%50\\%%' ESCAPE '\\' OR items.details LIKE '%50\\%%' ESCAPE '\\' OR items.ref "
             "LIKE '%50\\%%' ESCAPE '\\' OR items.category LIKE '%50\\%%' ESCAPE '\\') ORDER BY "
             "items.severity,items.updated_at DESC,items.ref;\n";
    }
  }
  for (auto _ : state) {
    if (!run_sqlite_cli(database, script)) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
  }
}
BENCHMARK(BM_ListSqliteCli)->Unit(benchmark::kMillisecond)->UseRealTime();

/// A report of 40 findings with 12 evidence entries each, its texts made new by `round`.
bj::object big_report(std::int64_t round) {
  bj::array findings;
  for (int f = 0; f < 40; ++f) {
    bj::array evidence;
    for (int e = 0; e < 12; ++e) {
      evidence.emplace_back(bj::object{{"path", "src/module_" + std::to_string(e) + ".c"},
                                       {"line", 10 + e},
                                       {"endLine", 12 + e},
                                       {"excerpt", "for (i = 0; i < n - 1; i++) { total += values[i]; }"}});
    }
    findings.emplace_back(bj::object{{"title", "Finding " + std::to_string(round) + "-" + std::to_string(f)},
                                     {"details", "The loop ends one element early, so the last value is dropped."},
                                     {"severity", "P1"},
                                     {"evidence", std::move(evidence)}});
  }
  return bj::object{{"projectId", "p1"},
                    {"chatId", "c1"},
                    {"title", "Review " + std::to_string(round)},
                    {"summary", "A review of the loop bounds."},
                    {"findings", std::move(findings)},
                    {"reviewer", bj::object{{"provider", "P"}, {"model", "m"}, {"mode", "full"}}}};
}

/// A board of its own for the writes, filled like the listing's.
const fs::path& writing_data() {
  static const fs::path data = [] {
    const fs::path folder = bench_folder().path() / "writing";
    fs::create_directories(folder);
    fill_board(folder);
    return folder;
  }();
  return data;
}

void BM_CreateReport(benchmark::State& state) {
  auto store = rec::open_project_work_store(writing_data());
  if (!store) throw std::runtime_error(store.error().text());
  static std::int64_t round = 0;  // each run of the benchmark goes on counting
  for (auto _ : state) {
    state.PauseTiming();
    const bj::value request = big_report(++round);
    state.ResumeTiming();
    auto created = rec::create_work_report(**store, request);
    if (!created || created->at("createdItems") != 40) {
      state.SkipWithError(created ? "not created" : created.error().text().c_str());
      break;
    }
  }
  (void)rec::close_project_work_store(**store);
}
BENCHMARK(BM_CreateReport)->Unit(benchmark::kMillisecond)->UseRealTime();

/// SQL text of a quoted literal.
std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

/// The reads and writes of one report's creation as one script: the repeat
/// look-up, the numbers, the report and reviewer rows, and per finding the
/// fingerprint look-up, the item, its kind, its read-back, its history and
/// reviewer rows and its link, then the numbers and the report read back.
std::string report_script(std::int64_t round) {
  const bj::object request = big_report(round);
  const std::string report_id = brackmoor::common::text::new_uuid_v4();
  std::string sql = "BEGIN IMMEDIATE;\n";
  sql += "SELECT id FROM reports WHERE project_id='p1' AND fingerprint=" +
         sql_literal(brackmoor::common::crypto::sha256_hex(report_id)) + ";\n";
  sql += "INSERT OR IGNORE INTO sequences VALUES ('p1',1,1);\n";
  sql += "SELECT next_item,next_report FROM sequences WHERE project_id='p1';\n";
  sql += "INSERT INTO reports VALUES (" + sql_literal(report_id) + ",'p1','RPT-B" + std::to_string(round) +
         "','c1','Review','S','2026-12-01T10:00:00.000Z'," + sql_literal(brackmoor::common::crypto::sha256_hex(report_id)) +
         ",NULL);\n";
  sql += "INSERT INTO report_reviewers VALUES (" + sql_literal(report_id) + R"(,'{"provider":"P","model":"m","mode":"full"}');)" + "\n";
  int f = 0;
  for (const bj::value& finding : request.at("findings").as_array()) {
    const std::string item_id = brackmoor::common::text::new_uuid_v4();
    const std::string fingerprint = brackmoor::common::crypto::sha256_hex(item_id);
    const std::string evidence = brackmoor::common::json::to_string(finding.at("evidence"));
    sql += "SELECT id,ref FROM items WHERE project_id='p1' AND fingerprint=" + sql_literal(fingerprint) + ";\n";
    sql += "INSERT INTO items VALUES (" + sql_literal(item_id) + ",'p1','ACT-B" + std::to_string(round) + "-" +
           std::to_string(f++) + "'," + sql_literal(std::string(finding.at("title").as_string())) +
           ",'correctness','P1'," + sql_literal(std::string(finding.at("details").as_string())) + "," + sql_literal(evidence) +
           R"(,'','','open','','{"summary":"","evidenceRefs":[]}','2026-12-01T10:00:00.000Z','2026-12-01T10:00:00.000Z',1,)" +
           sql_literal(fingerprint) + ");\n";
    sql += "INSERT INTO item_kinds(item_id,kind) VALUES (" + sql_literal(item_id) + ",'task');\n";
    sql += "SELECT * FROM items WHERE project_id='p1' AND id=" + sql_literal(item_id) + ";\n";
    sql += "SELECT report_id FROM report_items WHERE item_id=" + sql_literal(item_id) + ";\n";
    sql += "INSERT INTO history(item_id,at,actor,chat_id,kind,note,before_state,after_state) VALUES (" +
           sql_literal(item_id) + ",'2026-12-01T10:00:00.000Z','model','c1','created','Created in RPT-B',NULL," +
           sql_literal(evidence) + ");\n";
    sql += R"(INSERT INTO history_reviewers VALUES (last_insert_rowid(),'{"provider":"P","model":"m","mode":"full"}');)"
           "\n";
    sql += "INSERT OR IGNORE INTO report_items VALUES (" + sql_literal(report_id) + "," + sql_literal(item_id) + ");\n";
  }
  sql += "UPDATE sequences SET next_item=next_item+40,next_report=next_report+1 WHERE project_id='p1';\n";
  sql += "SELECT * FROM items JOIN report_items ON items.id=report_items.item_id WHERE report_items.report_id=" +
         sql_literal(report_id) + " ORDER BY items.ref;\nCOMMIT;\n";
  return sql;
}

void BM_CreateReportSqliteCli(benchmark::State& state) {
  const fs::path database = writing_data() / rec::kProjectWorkFileName;
  const fs::path script = bench_folder().path() / "report.sql";
  static std::int64_t round = 1'000'000;  // each run of the benchmark goes on counting
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(script) << report_script(++round);
    state.ResumeTiming();
    if (!run_sqlite_cli(database, script)) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
  }
}
BENCHMARK(BM_CreateReportSqliteCli)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
