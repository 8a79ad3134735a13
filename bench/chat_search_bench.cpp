// The chat index: "chat-search"'s query on one chat of a chat-search.sqlite
// holding 100,000 messages in 1,000 chats (built by the index's own runs),
// beside the sqlite3 program running the same SELECT on that file with a
// warm cache, the two timed in turn; indexing a 2,000-message chat (about 1.2 MB) beside sqlite3
// executing the same statements in one transaction; and the longest wait of
// a thread that takes a "core lock" every millisecond while such a chat is
// handed to the index's worker, beside the same run with nothing indexed.
// The search is timed as "chat-search" makes it: the worker's wait for the
// runs queued before it, then the query; the bridge's "state" round trip is
// printed beside it as the floor of any request through the engine.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 900
// bench-repetitions: 5
// bench-goal: chat-search on 1 of 1,000 chats beside sqlite3 | BM_SearchOneChat:search_us | BM_SearchOneChat:sqlite3_us | ratio <= 1.2
// bench-goal: the bridge's "state" round trip | BM_BridgeStateRoundTrip | - | -
// bench-goal: indexing a 2,000-message chat beside sqlite3 | BM_IndexLargeChat | BM_Sqlite3SameStatements | ratio <= 1.5
// bench-goal: longest core-lock wait while indexing | BM_CoreLockWait/1:longest_wait_ms | BM_CoreLockWait/0:longest_wait_ms | < 2 ms
#include "bench/chat_records.h"
#include "bench/engine_bridge.h"
#include "bench/scratch_folder.h"
#include "bench/sqlite_program.h"
#include "common/crypto/crypto.h"
#include "common/text/text.h"
#include "records/chat_search/chat_index_queue.h"
#include "records/chat_search/chat_indexer.h"
#include "records/chat_search/chat_message_search.h"
#include "records/chat_search/chat_search_store.h"
#include "records/chat_search/transcript_chunks.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace brackmoor;

constexpr int kChats = 1000;
constexpr int kMessagesPerChat = 100;
constexpr int kLargeChatMessages = 2000;
/// The SELECTs of each sqlite3 run, and the searches timed after it.
constexpr int kTimedSelects = 41;
constexpr const char* kQuery = bench::kParserConfigQuery;
constexpr const char* kSelect =
    "SELECT chat_id,message_id,role,at,content FROM messages WHERE messages MATCH '\"parser\" OR \"config\"' AND "
    "chat_id='chat500' ORDER BY bm25(messages) LIMIT 40;";

using bench::chat_record;

std::shared_ptr<records::ChatSearchStore> open_store(const fs::path& folder) {
  auto store = records::open_chat_search_store(folder, std::nullopt);
  if (!store) throw std::runtime_error(store.error().text());
  return *store;
}

/// The 100,000-message file, built once for both search benchmarks.
struct SearchFile {
  bench::ScratchFolder folder{"chat-search-bench-"};
  std::shared_ptr<records::ChatSearchStore> store;
  std::unique_ptr<records::ChatIndexQueue> queue;
  SearchFile() {
    store = open_store(folder.path());
    for (int chat = 0; chat < kChats; ++chat) {
      if (!records::index_chat(*store, chat_record(chat, kMessagesPerChat, 200))) throw std::runtime_error("index");
    }
    queue = std::make_unique<records::ChatIndexQueue>(store, nullptr);
  }
  fs::path database() const { return folder.path() / "chat-search.sqlite"; }
};

SearchFile& search_file() {
  static SearchFile file;
  return file;
}

void BM_BridgeStateRoundTrip(benchmark::State& state) {
  bench::ScratchFolder data("chat-search-state-");
  bench::EngineBridge bridge(data.path().string());
  for (auto _ : state) {
    const std::string reply = bridge.request("state", bj::object());
    if (reply.find(R"("ok":true)") == std::string::npos) {
      state.SkipWithError(reply.substr(0, 300).c_str());
      break;
    }
  }
}
BENCHMARK(BM_BridgeStateRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

/// Runs sqlite3 on `database` with `script` as its input; its output.
std::string run_sqlite3(const fs::path& database, const fs::path& script) {
  const fs::path out = script.string() + ".out";
  if (!bench::run_sqlite_program(database, script, out)) return {};
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The mean of the middle half of `values` (0 when there are none): the
/// sqlite3 program's timer prints whole milliseconds, to which a median of
/// its runs would snap, while the middle half's mean keeps what lies between
/// and, like a median, leaves the outliers of a busy machine out.
double middle_mean(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t from = values.size() / 4;
  const std::size_t to = std::max(values.size() - values.size() / 4, from + 1);
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += values[i];
  return sum / static_cast<double>(to - from);
}

/// Searches chat500 as "chat-search" does and has the sqlite3 program run
/// the same SELECT, in turn: each iteration one sqlite3 process runs it
/// kTimedSelects times with its timer on (the cache warm from an untimed
/// first run), then as many searches are timed, so both see the same load.
/// Each figure is the middle half's mean over all its runs.
void BM_SearchOneChat(benchmark::State& state) {
  SearchFile& file = search_file();
  const fs::path script = file.folder.path() / "select.sql";
  {
    std::ofstream out(script);
    out << kSelect << "\n.timer on\n";
    for (int i = 0; i < kTimedSelects; ++i) out << kSelect << "\n";
  }
  auto search = [&] {
    return file.queue->after_queued(
        [&] { return records::search_chat_messages(*file.store, "chat500", kQuery, 8, 500'000, {}); });
  };
  // The store's cache warmed as sqlite3's is by its untimed first run.
  if (!search()) {
    state.SkipWithError("the search failed");
    return;
  }
  std::vector<double> sqlite3_us;
  std::vector<double> search_us;
  for (auto _ : state) {
    const std::string output = run_sqlite3(file.database(), script);
    std::istringstream lines(output);
    std::string line;
    std::size_t timed = 0;
    while (std::getline(lines, line)) {
      double real = 0;
      if (std::sscanf(line.c_str(), "Run Time: real %lf", &real) == 1) {
        sqlite3_us.push_back(real * 1e6);
        ++timed;
      }
    }
    if (timed == 0) {
      state.SkipWithError("sqlite3 printed no timer");
      return;
    }
    for (int i = 0; i < kTimedSelects; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto found = search();
      const auto end = std::chrono::steady_clock::now();
      if (!found) {
        state.SkipWithError(found.error().text().c_str());
        return;
      }
      benchmark::DoNotOptimize(found);
      search_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  state.counters["search_us"] = middle_mean(search_us);
  state.counters["sqlite3_us"] = middle_mean(sqlite3_us);
}
BENCHMARK(BM_SearchOneChat)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

const bj::value& large_chat() {
  static const bj::value record = chat_record(1, kLargeChatMessages, 600);
  return record;
}

void BM_IndexLargeChat(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<bench::ScratchFolder>("chat-index-bench-");
    auto store = open_store(folder->path());
    state.ResumeTiming();
    if (!records::index_chat(*store, large_chat())) {
      state.SkipWithError("index failed");
      break;
    }
    state.PauseTiming();
    (void)records::close_chat_search_store(*store);
    store.reset();
    folder.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IndexLargeChat)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

/// The statements an indexing run of the large chat executes, for sqlite3.
std::string same_statements() {
  std::string script = "PRAGMA journal_mode=WAL;\nPRAGMA busy_timeout=5000;\nBEGIN DEFERRED;\n"
                       "SELECT first_rowid FROM chat_index_row_map WHERE chat_id='chat1';\n"
                       "DELETE FROM messages WHERE chat_id='chat1';\n"
                       "DELETE FROM transcript_chunks WHERE chat_id='chat1';\n";
  std::int64_t chunks = 0;
  for (const bj::value& value : large_chat().at("messages").as_array()) {
    const bj::object& message = value.as_object();
    const std::string id(message.at("id").as_string());
    const std::string role(message.at("role").as_string());
    const std::string content(message.at("content").as_string());
    script += "INSERT INTO messages(chat_id,message_id,role,at,content) VALUES ('chat1'," + sql_text(id) + "," +
              sql_text(role) + ",'2026-01-01T00:00:00.000Z'," + sql_text(content) + ");\n";
    const std::size_t length = common::text::count_utf16_units(content);
    for (const auto& chunk : records::chunk_message_text(content)) {
      script += "INSERT INTO transcript_chunks(chat_id,message_id,role,at,content,start_offset,end_offset,"
                "message_length,content_hash) VALUES ('chat1'," +
                sql_text(id) + "," + sql_text(role) + ",'2026-01-01T00:00:00.000Z'," + sql_text(chunk.content) + "," +
                std::to_string(chunk.start_offset) + "," + std::to_string(chunk.end_offset) + "," +
                std::to_string(length) + ",'" + common::crypto::sha256_hex(chunk.content) + "');\n";
      ++chunks;
    }
  }
  script += "INSERT INTO chat_index_status VALUES ('chat1'," + std::to_string(kLargeChatMessages) + "," +
            std::to_string(chunks) + ",0,1,0,'2026-01-01T00:00:00.000Z');\n";
  script += "INSERT INTO chat_index_row_map VALUES ('chat1',1,2000,'h','');\nCOMMIT;\n";
  return script;
}

void BM_Sqlite3SameStatements(benchmark::State& state) {
  const std::string script = same_statements();
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<bench::ScratchFolder>("chat-index-cli-");
    {
      auto store = open_store(folder->path());  // the same schema, made by the store
      (void)records::close_chat_search_store(*store);
    }
    const fs::path path = folder->path() / "run.sql";
    std::ofstream(path, std::ios::binary) << script;
    state.ResumeTiming();
    if (run_sqlite3(folder->path() / "chat-search.sqlite", path).find("error") != std::string::npos) {
      state.SkipWithError("sqlite3 failed");
      break;
    }
    state.PauseTiming();
    folder.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Sqlite3SameStatements)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

/// Hands the large chat to the worker while another thread takes a mutex
/// (the core lock) every millisecond; the longest wait for it. Argument 0:
/// nothing is handed over (the baseline).
void BM_CoreLockWait(benchmark::State& state) {
  const bool indexing = state.range(0) != 0;
  double longest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<bench::ScratchFolder>("chat-lock-bench-");
    auto store = open_store(folder->path());
    auto queue = std::make_unique<records::ChatIndexQueue>(store, nullptr);
    std::mutex core_lock;
    std::atomic<bool> stop = false;
    std::atomic<double> worst = 0;
    state.ResumeTiming();
    std::thread taker([&] {
      while (!stop) {
        const auto asked = std::chrono::steady_clock::now();
        { std::lock_guard held(core_lock); }
        const double waited =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
        if (waited > worst) worst = waited;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // The core hands a chat over after letting go of its lock (the host's
    // roles are never called under it); the index runs on its worker.
    if (indexing) queue->index(std::make_shared<const bj::value>(large_chat()));
    queue->after_queued([] { return 0; });
    stop = true;
    taker.join();
    state.PauseTiming();
    longest = std::max(longest, worst.load());
    queue.reset();
    store.reset();
    folder.reset();
    state.ResumeTiming();
  }
  state.counters["longest_wait_ms"] = longest;
}
BENCHMARK(BM_CoreLockWait)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
