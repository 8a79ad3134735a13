// Loading and saving a large workspace (200 projects, 2,000 chats, 200,000
// messages, about 100 MB of JSON) through the store, each beside a plain copy
// of the same file, read, written and flushed the same way: the physical
// limit on this machine.
#include "app-core/store/store_files.h"
#include "app-core/store/workspace_store.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace brackmoor;

constexpr int kProjects = 200;
constexpr int kChats = 2000;
constexpr int kMessagesPerChat = 100;

std::string message(int chat, int index) {
  const bool user = index % 2 == 0;
  std::string content(380, 'w');
  for (std::size_t i = 0; i < content.size(); i += 7) content[i] = ' ';
  std::string text = R"({"id":"m-)" + std::to_string(chat) + "-" + std::to_string(index) + R"(","role":")" +
                     (user ? "user" : "assistant") + R"(","content":")" + content + "\"";
  if (!user) {
    text += R"(,"status":"completed","model":"model-a","provider":"p1","usageTotals":{"input":1200,"output":340})";
  }
  text += R"(,"at":"2026-12-16T10:00:00.000Z"})";
  return text;
}

std::string large_workspace() {
  std::string doc = R"({"setupComplete":true,"providers":[{"id":"p1","kind":"ollama","protocol":"ollama","mode":"local","name":"Local","url":"http://localhost:11434","command":"","models":[{"id":"model-a","name":"","efforts":[],"contextWindow":8192.0,"tools":true}]}],"projects":[)";
  for (int p = 0; p < kProjects; ++p) {
    if (p) doc += ',';
    doc += R"({"id":"project-)" + std::to_string(p) + R"(","name":"Project )" + std::to_string(p) +
           R"(","path":"/home/user/projects/p)" + std::to_string(p) + R"(","access":"workspace"})";
  }
  doc += R"(],"chats":[)";
  for (int c = 0; c < kChats; ++c) {
    if (c) doc += ',';
    doc += R"({"id":"chat-)" + std::to_string(c) + R"(","projectId":"project-)" + std::to_string(c % kProjects) +
           R"(","title":"Chat )" + std::to_string(c) + R"(","selection":null,"access":"inherit","messages":[)";
    for (int m = 0; m < kMessagesPerChat; ++m) {
      if (m) doc += ',';
      doc += message(c, m);
    }
    doc += R"(],"createdAt":"2026-12-16T10:00:00.000Z"})";
  }
  doc += "]}";
  return doc;
}

struct Fixture {
  fs::path folder;
  std::size_t bytes = 0;
  core::LoadedWorkspace loaded;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    const std::string doc = large_workspace();
    std::ofstream(folder / "workspace.json", std::ios::binary).write(doc.data(), static_cast<std::streamsize>(doc.size()));
    auto first = core::load_workspace(folder, std::nullopt);
    if (!first) std::abort();
    // The store's own written form, so later loads read what saves write.
    auto documents = core::encode_store_documents(first->workspace, first->bookkeeping);
    if (!documents || !std::holds_alternative<core::StoreSaved>(core::save_store_documents(
                          folder, documents->workspace_json, documents->settings_json, 1))) {
      std::abort();
    }
    bytes = documents->workspace_json.size();
    loaded = std::move(*first);
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Read the file whole, write it to a new file, flush it and rename it into place.
void plain_copy(const fs::path& folder) {
  int in = ::open((folder / "workspace.json").c_str(), O_RDONLY | O_CLOEXEC);
  std::string buffer(static_cast<std::size_t>(::lseek(in, 0, SEEK_END)), '\0');
  if (::pread(in, buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(buffer.size())) std::abort();
  ::close(in);
  const fs::path temp = folder / "copy.tmp";
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (::write(out, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) std::abort();
  ::fsync(out);
  ::close(out);
  fs::rename(temp, folder / "copy.json");
  benchmark::DoNotOptimize(buffer.data());
}

double plain_copy_seconds() {
  static const double seconds = [] {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      plain_copy(fixture().folder);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  }();
  return seconds;
}

void report(benchmark::State& state, double total_seconds) {
  const double per_round = total_seconds / static_cast<double>(state.iterations());
  state.counters["MB"] = static_cast<double>(fixture().bytes) / 1e6;
  state.counters["plain_copy_ms"] = plain_copy_seconds() * 1e3;
  state.counters["x_plain_copy"] = per_round / plain_copy_seconds();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().bytes));
}

void BM_PlainCopy(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    plain_copy(fixture().folder);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  report(state, total);
}

void BM_Load(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto loaded = core::load_workspace(fixture().folder, std::nullopt);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!loaded || loaded->workspace.chats.size() != kChats) std::abort();
  }
  report(state, total);
}

void BM_Save(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto documents = core::encode_store_documents(fixture().loaded.workspace, fixture().loaded.bookkeeping);
    auto outcome = core::save_store_documents(fixture().folder, documents->workspace_json, documents->settings_json, 2);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!std::holds_alternative<core::StoreSaved>(outcome)) std::abort();
  }
  report(state, total);
}

// The part of a save that runs under the core lock.
void BM_Encode(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto documents = core::encode_store_documents(fixture().loaded.workspace, fixture().loaded.bookkeeping);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(documents);
  }
  report(state, total);
}

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
