// The chat index with an embedding model: "chat-search"'s work on one chat
// (the index worker's wait for the runs queued before it, then the search)
// while the worker embeds the 2,200 chunks of another chat, beside the same
// search with the worker idle, the two timed in turn in every round. The
// idle search is the fair baseline: the same query on the same file, so the
// ratio is what the embedding costs a search (the index lock it takes to
// read and store each batch, and the CPU beside it).
//
// Release builds carry no model, so the benchmark writes the synthetic model
// with the tests' generator (python3 with numpy) and opens the store with
// that model's own digests.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-repetitions: 5
// bench-goal: chat-search on another chat while 2,200 chunks are embedded | BM_SearchWhileEmbedding:busy_median_ms | BM_SearchWhileEmbedding:idle_median_ms | ratio <= 2
#include "bench/chat_records.h"
#include "bench/scratch_folder.h"
#include "bench/spawned_engine.h"
#include "records/chat_search/chat_index_queue.h"
#include "records/chat_search/chat_indexer.h"
#include "records/chat_search/chat_message_search.h"
#include "records/chat_search/chat_search_store.h"
#include "records/embedding/potion_model.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace brackmoor;

constexpr int kSearchedChats = 100;
constexpr int kMessagesPerChat = 100;
constexpr const char* kSearchedChat = "chat50";
/// 2,200 messages of 600 bytes: one chunk each.
constexpr int kEmbeddedChat = 5000;
constexpr const char* kEmbeddedChatId = "chat5000";
constexpr int kEmbeddedMessages = 2200;
constexpr std::int64_t kEmbeddedChunks = kEmbeddedMessages;
/// Idle searches timed before each embedding.
constexpr int kIdleSearches = 200;
constexpr int kRounds = 3;

/// The digests of a sha256sum-form file, by the model's file names.
records::PotionPins read_pins(const fs::path& file) {
  records::PotionPins pins;
  std::ifstream in(file);
  std::string digest;
  std::string name;
  while (in >> digest >> name) {
    if (!name.empty() && name.front() == '*') name.erase(0, 1);
    if (name == records::kPotionTensorFile) pins.tensor = digest;
    if (name == records::kPotionTokenizerFile) pins.tokenizer = digest;
    if (name == records::kPotionConfigFile) pins.config = digest;
  }
  return pins;
}

/// The file with the searched chats, the synthetic model loaded, and the
/// index worker.
struct EmbeddingFile {
  bench::ScratchFolder folder{"chat-embedding-bench-"};
  std::shared_ptr<records::ChatSearchStore> store;
  std::unique_ptr<records::ChatIndexQueue> queue;
  bj::value embedded = bench::chat_record(kEmbeddedChat, kEmbeddedMessages, 600);

  EmbeddingFile() {
    const fs::path model = folder.path() / "model";
    const std::string python = BRACKMOOR_NUMPY_PYTHON[0] != '\0' ? BRACKMOOR_NUMPY_PYTHON : "python3";
    const std::string command =
        python + " '" + bench::beside_program(BRACKMOOR_POTION_FIXTURE_SCRIPT) + "' --out '" + model.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("the model generator failed: " + command);
    auto opened =
        records::open_chat_search_store(folder.path(), model, read_pins(model / "potion-base-2M.sha256"));
    if (!opened) throw std::runtime_error(opened.error().text());
    store = *opened;
    if (!store->model()) throw std::runtime_error("the synthetic model did not load");
    for (int chat = 0; chat < kSearchedChats; ++chat) {
      if (!records::index_chat(*store, bench::chat_record(chat, kMessagesPerChat, 200))) {
        throw std::runtime_error("index");
      }
    }
    queue = std::make_unique<records::ChatIndexQueue>(store, nullptr);
  }

  /// Milliseconds of one search as "chat-search" makes it.
  double timed_search() {
    const auto start = std::chrono::steady_clock::now();
    auto found = queue->after_queued(
        [&] { return records::search_chat_messages(*store, kSearchedChat, bench::kParserConfigQuery, 8, 500'000, {}); });
    const auto end = std::chrono::steady_clock::now();
    if (!found || found->at("matches").as_array().empty()) throw std::runtime_error("the search found nothing");
    return std::chrono::duration<double, std::milli>(end - start).count();
  }

  /// The embedded chat's stored vectors (its 2,200 chunks checked).
  std::int64_t embedded_vectors() {
    auto counted = store->run([](common::sqlite::Connection& connection) -> common::Result<std::int64_t> {
      auto statement =
          connection.cached("SELECT vector_chunk_count,chunk_count FROM chat_index_status WHERE chat_id=?1");
      if (!statement) return std::unexpected(common::CoreError::storage(statement.error().message));
      if (auto bound = statement->bind(1, kEmbeddedChatId); !bound) return std::unexpected(common::CoreError::storage(bound.error().message));
      auto stepped = statement->step();
      if (!stepped) return std::unexpected(common::CoreError::storage(stepped.error().message));
      if (!*stepped) return 0;
      if (statement->column_int64(1) != kEmbeddedChunks) return std::unexpected(brackmoor::common::CoreError::storage("not 2,200 chunks"));
      return statement->column_int64(0);
    });
    if (!counted) throw std::runtime_error(counted.error().text());
    return *counted;
  }
};

EmbeddingFile& embedding_file() {
  static EmbeddingFile file;
  return file;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

void BM_SearchWhileEmbedding(benchmark::State& state) {
  EmbeddingFile& file = embedding_file();
  std::vector<double> idle;
  std::vector<double> busy;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kIdleSearches; ++i) idle.push_back(file.timed_search());
      // Indexed by the worker; its vectors are embedded once the run is
      // done, and the searches begin there.
      file.queue->index(std::make_shared<const bj::value>(file.embedded));
      file.queue->after_queued([] { return 0; });
      std::size_t during = 0;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (file.embedded_vectors() < kEmbeddedChunks) {
        if (std::chrono::steady_clock::now() > give_up) {
          state.SkipWithError("the embedding did not finish");
          return;
        }
        busy.push_back(file.timed_search());
        ++during;
      }
      if (during == 0) {
        state.SkipWithError("the embedding ended before a search");
        return;
      }
      // Removed with its vectors, so that the next round embeds it again.
      file.queue->remove(kEmbeddedChatId);
      file.queue->after_queued([] { return 0; });
    }
  }
  state.counters["idle_median_ms"] = median(idle);
  state.counters["busy_median_ms"] = median(busy);
  state.counters["busy_searches"] = static_cast<double>(busy.size());
}
BENCHMARK(BM_SearchWhileEmbedding)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
