// The chat index's work in the turn rounds of a project chat of 200
// messages, as the chat index role does it on its worker: each round hands
// the chat over with the new prompt and an empty answer, then with the
// answer finished, each run ended (a search waits for it) before the next
// is handed over. The figure is the worker thread's CPU time per round, read
// from the kernel's scheduler figures, so that the searches and the timing
// thread stay out of it. Beside it, in turn with it round by round, the
// same rounds of the same chat on a worker that makes the chat's whole JSON
// form for every run, as the role did before it kept its chats between
// their runs.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-repetitions: 5
// bench-goal: chat index worker CPU of a turn round, kept between runs, beside the whole form each run | BM_IndexTurnRound | BM_IndexTurnRound:whole_form_us | ratio <= 0.85
#include "app-core/records/chat.h"
#include "bench/scratch_folder.h"
#include "common/async/runtime.h"
#include "engine/chat_search/chat_search_unit.h"
#include "records/chat_search/chat_index_queue.h"
#include "records/chat_search/chat_message_search.h"
#include "records/chat_search/chat_search_store.h"
#include "records/project_memory/memory_learning.h"

#include <boost/json/value.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace brackmoor;

constexpr int kHistoryMessages = 200;
constexpr int kRounds = 50;
constexpr const char* kChatId = "chat-round";

core::Message turn_message(int index, bool finished = true) {
  const bool user = index % 2 == 0;
  const std::string n = std::to_string(index / 2);
  core::Message message;
  message.id = std::string(kChatId) + "-" + std::to_string(index);
  message.role = user ? "user" : "assistant";
  message.at = "2026-12-01T10:00:00.000Z";
  if (user) {
    message.content = "Step " + n +
                      ": please make the parser report the line and column of each error it finds in "
                      "module " +
                      n + ".";
    return message;
  }
  if (!finished) return message;
  message.content = "Done for module " + n +
                    ": the parser now keeps the position of every token, reports the line and column of the first "
                    "unexpected one, and the three tests that covered the old message were updated to the new text.";
  message.status = "completed";
  message.model = "bench-model";
  message.provider = "ollama-bench";
  message.usage_totals = bj::object{{"inputTokens", 4000 + index}, {"outputTokens", 200}};
  return message;
}

core::Chat history_chat() {
  core::Chat chat;
  chat.id = kChatId;
  chat.project_id = "project-round";
  chat.title = "Parser errors";
  chat.created_at = "2026-12-01T09:00:00.000Z";
  for (int i = 0; i < kHistoryMessages; ++i) chat.messages.push_back(turn_message(i));
  return chat;
}

/// The scheduler figures of this process's threads named "chat-index",
/// once there are `count` of them (a worker names itself as it starts).
std::vector<fs::path> index_workers(std::size_t count) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::vector<fs::path> found;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      std::getline(comm, line);
      if (line == "chat-index") found.push_back(task.path() / "schedstat");
    }
    if (found.size() == count) {
      std::sort(found.begin(), found.end());
      return found;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  throw std::runtime_error("the index workers were not found");
}

/// The CPU time a thread has run, in nanoseconds (the first of its scheduler figures).
std::int64_t ran_nanos(const fs::path& schedstat) {
  std::ifstream stat(schedstat);
  std::int64_t ran = 0;
  stat >> ran;
  return ran;
}

/// One worker's chat and its rounds: `hand` queues the chat, `wait` ends
/// when its runs are done.
struct Rounds {
  std::function<void(const core::Chat&)> hand;
  std::function<void()> wait;
  fs::path worker;
  core::Chat chat = history_chat();
  int next = kHistoryMessages;

  void start() {
    hand(chat);
    wait();
  }
  /// One round; the worker's CPU time in it, in nanoseconds.
  std::int64_t round() {
    const std::int64_t before = ran_nanos(worker);
    chat.messages.push_back(turn_message(next));
    chat.messages.push_back(turn_message(next + 1, false));
    hand(chat);
    wait();
    chat.messages.back() = turn_message(next + 1);
    hand(chat);
    wait();
    next += 2;
    return ran_nanos(worker) - before;
  }
};

void BM_IndexTurnRound(benchmark::State& state) {
  bench::ScratchFolder whole_data("chat-search-whole-");
  bench::ScratchFolder kept_data("chat-search-kept-");
  auto whole_store = records::open_chat_search_store(whole_data.path(), std::nullopt);
  auto kept_store = records::open_chat_search_store(kept_data.path(), std::nullopt);
  if (!whole_store || !kept_store) throw std::runtime_error("the stores did not open");
  records::ChatIndexQueue queue(
      *whole_store, nullptr,
      records::ChatIndexQueue::Options{.learner = records::user_message_learner(), .before_embedding = {}});
  const std::vector<fs::path> first = index_workers(1);
  common::async::Runtime runtime;
  engine::chat_search_unit::ChatIndexRole role(*kept_store, &runtime.blocking_pool(), nullptr, nullptr);
  const std::vector<fs::path> both = index_workers(2);
  Rounds whole{.hand =
                   [&](const core::Chat& chat) {
                     queue.index(chat.id, [copy = std::make_shared<const core::Chat>(chat)] {
                       return std::make_shared<const bj::value>(core::chat_to_value(*copy));
                     });
                   },
               .wait =
                   [&] {
                     auto found = queue.after_queued(
                         [&] { return records::search_chat_messages(**whole_store, kChatId, "parser", 1, 1000, {}); });
                     if (!found) throw std::runtime_error(found.error().text());
                   },
               .worker = first.front()};
  Rounds kept{.hand = [&](const core::Chat& chat) { role.index_chat(chat); },
              .wait =
                  [&] {
                    if (!runtime.block_on(role.search_chat(kChatId, "parser", 1, 1000, {}))) {
                      throw std::runtime_error("search");
                    }
                  },
              .worker = both.front() == first.front() ? both.back() : both.front()};
  whole.start();
  kept.start();
  double whole_us = 0;
  for (auto _ : state) {
    whole_us += static_cast<double>(whole.round()) / 1e3;
    state.SetIterationTime(static_cast<double>(kept.round()) / 1e9);
  }
  state.counters["whole_form_us"] = benchmark::Counter(whole_us, benchmark::Counter::kAvgIterations);
  role.close();
  queue.close();
  (void)records::close_chat_search_store(**whole_store);
  (void)records::close_chat_search_store(**kept_store);
}
BENCHMARK(BM_IndexTurnRound)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
