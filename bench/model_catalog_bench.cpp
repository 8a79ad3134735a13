// The model catalogue's three speed goals, each beside the strict JSON
// parser (and, for discovery, its compact writer) over the same bytes:
// loading a 20,000-entry catalogue with a 20,000-model directory, describing
// one model with that directory loaded, and the discovery of a 20,000-model
// /models reply (about 16 MiB) served from loopback, in process and as the
// desktop asks for it: "discover" sent to the built engine, which answers
// with the models' records. The parser is the floor of every one of them:
// each must read all of those bytes.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-goal: catalogue and directory load beside the strict parse | BM_LoadBesideParse:median_ms | BM_LoadBesideParse:parse_median_ms | ratio <= 2
// bench-goal: details of one model with the directory loaded | BM_ResolveModelDetails:per_model_us | - | < 20 us
// bench-goal: discovery of 20,000 listed models beside parse and write | BM_DiscoverListedModels:median_ms | BM_DiscoverListedModels:parse_and_write_median_ms | ratio <= 4
// bench-goal: discovery's peak memory over the reply | BM_DiscoverListedModels:peak_over_reply | - | <= 4
// bench-goal: "discover" through the engine beside parse and write | BM_DiscoverThroughEngine:median_ms | BM_DiscoverThroughEngine:parse_and_write_median_ms | ratio <= 4
// bench-goal: the engine's peak memory in "discover" over the reply | BM_DiscoverThroughEngine:peak_over_reply | - | <= 4
#include "bench/resident_memory.h"
#include "bench/scratch_folder.h"
#include "bench/spawned_engine.h"
#include "common/async/runtime.h"
#include "common/json/json.h"
#include "providers/catalog/model_catalog_store.h"
#include "providers/catalog/model_details.h"
#include "providers/catalog/model_readers.h"
#include "providers/discovery/model_discovery.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace bj = boost::json;
namespace providers = brackmoor::providers;
namespace cj = brackmoor::common::json;
using brackmoor::bench::reset_peak;
using brackmoor::bench::status_kib;

constexpr int kModels = 20'000;

std::string catalog_text() {
  std::string text = R"({"source":"bench","entries":[)";
  for (int i = 0; i < kModels; ++i) {
    if (i) text += ',';
    text += R"({"provider":"vendor)" + std::to_string(i % 50) + R"(","id":"model-)" + std::to_string(i) +
            R"(","context":131072,"input":131072,"output":16384,"vision":true,"efforts":["low","high"],)"
            R"("source":"bench","referencePricing":{"inputPerMillion":1.5,"outputPerMillion":6.0}})";
  }
  return text + "]}";
}

/// A directory document (or /models reply) of kModels models, padded with a
/// description so that it is about 16 MiB.
std::string directory_text() {
  const std::string description(470, 'd');
  std::string text = R"({"data":[)";
  for (int i = 0; i < kModels; ++i) {
    if (i) text += ',';
    text += R"({"id":"vendor)" + std::to_string(i % 50) + "/model-" + std::to_string(i) +
            R"(","name":"Model )" + std::to_string(i) + R"(","description":")" + description +
            R"(","context_length":200000,"top_provider":{"max_completion_tokens":64000},)"
            R"("architecture":{"input_modalities":["text","image"]},"supported_parameters":["tools","reasoning"],)"
            R"("pricing":{"prompt":"0.000003","completion":"0.000015"}})";
  }
  return text + "]}";
}

const std::string& catalog() {
  static const std::string text = catalog_text();
  return text;
}
const std::string& directory() {
  static const std::string text = directory_text();
  return text;
}
const std::string& overrides() {
  static const std::string text = R"({"entries":[]})";
  return text;
}

/// The median of a round's times.
double median_of(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

/// The catalogue and directory load beside the strict parse of the same three
/// texts, the two alternating (and taking turns going first) so that both
/// are timed at the same moments of a machine whose speed drifts between
/// runs; each figure is the median of its own rounds.
void BM_LoadBesideParse(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto parse = [] {
    auto a = cj::parse(catalog());
    auto b = cj::parse(overrides());
    auto c = cj::parse(directory());
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
    return true;
  };
  const auto load = [] {
    auto loaded = providers::load_model_catalog(catalog(), overrides());
    return loaded && (*loaded)->apply_model_directory(directory(), providers::kSavedDirectoryLabel).has_value();
  };
  const auto timed = [](const auto& work, std::vector<double>& into) {
    const auto start = Clock::now();
    const bool done = work();
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return done;
  };
  std::vector<double> parsed, loaded;
  bool load_first = false;
  for (auto _ : state) {
    const bool ok = load_first ? timed(load, loaded) && timed(parse, parsed) : timed(parse, parsed) && timed(load, loaded);
    if (!ok) {
      state.SkipWithError("load failed");
      return;
    }
    load_first = !load_first;
  }
  state.counters["median_ms"] = median_of(loaded);
  state.counters["parse_median_ms"] = median_of(parsed);
}
BENCHMARK(BM_LoadBesideParse)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ResolveModelDetails(benchmark::State& state) {
  auto catalog_loaded = *providers::load_model_catalog(catalog(), overrides());
  (void)catalog_loaded->apply_model_directory(directory(), providers::kSavedDirectoryLabel);
  providers::Provider provider;
  provider.kind = "vendor7";
  provider.protocol = "chat";
  provider.mode = "cloud";
  std::vector<providers::ModelInfo> models;
  for (int i = 0; i < 1000; ++i) {
    models.push_back(providers::model_of_record(
        *providers::model_info_from_json(bj::object{{"id", "model-" + std::to_string(i * 20 + 7)}, {"name", "M"}})));
  }
  std::size_t described = 0;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& model : models) {
      auto details = providers::resolve_catalog_details(*catalog_loaded, provider, model);
      benchmark::DoNotOptimize(details);
    }
    spent += std::chrono::steady_clock::now() - start;
    described += models.size();
  }
  state.counters["per_model_us"] =
      std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(described);
}
BENCHMARK(BM_ResolveModelDetails)->Unit(benchmark::kMillisecond);

/// The baseline of both discoveries: the strict parse of the reply and its
/// compact write, in milliseconds.
double parse_and_write_reply_ms() {
  const auto start = std::chrono::steady_clock::now();
  auto parsed = cj::parse(directory());
  std::string written = cj::to_string(*parsed);
  benchmark::DoNotOptimize(written);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

/// One loopback HTTP/1.1 server answering every request with the reply.
class ReplyServer {
 public:
  ReplyServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 8);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    response_ = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nconnection: close\r\ncontent-length: " +
                std::to_string(directory().size()) + "\r\n\r\n" + directory();
    thread_ = std::thread([this] { serve(); });
  }
  ~ReplyServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(client, buffer, sizeof(buffer));
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      for (std::size_t sent = 0; sent < response_.size();) {
        const ssize_t wrote = ::write(client, response_.data() + sent, response_.size() - sent);
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
      }
      ::close(client);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string response_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

void BM_DiscoverListedModels(benchmark::State& state) {
  ReplyServer server;
  brackmoor::common::async::Runtime runtime;
  auto client = providers::build_http_client();
  auto context = std::make_shared<providers::DiscoveryContext>();
  context->catalog = *providers::load_model_catalog(R"({"entries":[]})", overrides());
  context->client = *client;
  providers::Provider provider;
  provider.id = "p";
  provider.name = "Local";
  provider.kind = "vllm";
  provider.protocol = "chat";
  provider.mode = "local";
  provider.url = server.base_url();
  std::vector<double> discovered, parsed_and_written;
  double peak_over_reply = 0;
  bool discover_first = true;
  for (auto _ : state) {
    // The baseline takes turns going first; the peak is read before it runs
    // and started again after it.
    if (!discover_first) parsed_and_written.push_back(parse_and_write_reply_ms());
    reset_peak();
    const long resident = status_kib("VmRSS");
    providers::DiscoveryRequest request{.provider = provider, .command = {}, .api_key = std::string("k")};
    const auto start = std::chrono::steady_clock::now();
    const bool listed = [&] {
      auto found = runtime.block_on(providers::discover_models(context, std::move(request), {}));
      return found && found->size() == static_cast<std::size_t>(kModels);
    }();
    discovered.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!listed) {
      state.SkipWithError("discovery failed");
      return;
    }
    const double grown = static_cast<double>(status_kib("VmHWM") - resident) * 1024.0;
    peak_over_reply = std::max(peak_over_reply, grown / static_cast<double>(directory().size()));
    if (discover_first) parsed_and_written.push_back(parse_and_write_reply_ms());
    discover_first = !discover_first;
  }
  state.counters["median_ms"] = median_of(discovered);
  state.counters["parse_and_write_median_ms"] = median_of(parsed_and_written);
  // The highest of the rounds: the reply as it is read and parsed, then the
  // details built from the parsed list.
  state.counters["peak_over_reply"] = peak_over_reply;
}
BENCHMARK(BM_DiscoverListedModels)->Unit(benchmark::kMillisecond)->Iterations(6);

/// A field of /proc/<pid>/status in KiB.
long status_kib_of(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return 0;
}

/// The built engine over a fresh data folder, started and past "boot-ready".
/// Its start-up directory refresh goes to a closed loopback port and fails
/// at once. Its HTTP clients read the trust store on its blocking pool at
/// their first TLS request, which runs beside the round and holds memory of
/// its own; the rounds speak plain HTTP, so the store is an empty file.
class BootedEngine {
 public:
  BootedEngine() {
    ::setenv("BRACKMOOR_OPENROUTER_API_BASE", "https://127.0.0.1:9/api/v1", 1);
    const std::string no_certificates = (data_.path() / "no-certificates.pem").string();
    std::ofstream{no_certificates};
    ::setenv("SSL_CERT_FILE", no_certificates.c_str(), 1);
    process_ = brackmoor::bench::SpawnedEngine::start();
    process_.write_all(brackmoor::bench::bootstrap_line(brackmoor::bench::runtime_path(), data_.path().string()));
    invoke(1, "boot-ready", "null");
    if (result().find(R"("ok":true)") == std::string::npos) std::abort();
  }
  ~BootedEngine() { process_.stop(); }

  pid_t pid() const { return process_.pid; }
  void invoke(std::uint64_t id, std::string_view method, std::string_view args) {
    process_.write_all(R"({"type":"invoke","id":)" + std::to_string(id) +
                       R"(,"window":"main","channel":"brackmoor:invoke","method":")" + std::string(method) +
                       R"(","args":)" + std::string(args) + "}\n");
  }
  /// The next result line; the host requests met on the way are answered.
  std::string result() {
    for (std::string line = process_.read_line();; line = process_.read_line()) {
      if (line.starts_with(R"({"type":"host")")) {
        process_.write_all(brackmoor::bench::host_answer_line(line));
      } else if (line.starts_with(R"({"type":"result")")) {
        return line;
      }
    }
  }

 private:
  brackmoor::bench::ScratchFolder data_{"model-catalog-bench-"};
  brackmoor::bench::SpawnedEngine process_;
};

/// "discover" of a local OpenAI-style service through the engine, each
/// round in an engine of its own, so that its peak is measured from what a
/// started engine holds (a second round would reuse the first one's freed
/// pages); the engine's start is not timed. Each round also times the parse
/// and compact write of the reply in this process, the two taking turns
/// going first, so that the figure and its baseline are timed at the same
/// moments; each is the median of its own rounds.
void BM_DiscoverThroughEngine(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  ReplyServer server;
  const std::string args = R"({"kind":"compatible","name":"Local","url":")" + server.base_url() + R"(","apiKey":"k"})";
  std::vector<double> discovered, parsed_and_written;
  double peak_over_reply = 0;
  std::size_t answer_bytes = 0;
  bool discover_first = false;
  for (auto _ : state) {
    std::optional<BootedEngine> engine(std::in_place);
    if (!discover_first) parsed_and_written.push_back(parse_and_write_reply_ms());
    const long resident = status_kib_of(engine->pid(), "VmRSS");
    std::ofstream("/proc/" + std::to_string(engine->pid()) + "/clear_refs") << "5";
    const auto start = Clock::now();
    engine->invoke(2, "discover", args);
    const std::string answer = engine->result();
    discovered.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (answer.find(R"("ok":true)") == std::string::npos) {
      state.SkipWithError("discovery failed");
      return;
    }
    const double grown = static_cast<double>(status_kib_of(engine->pid(), "VmHWM") - resident) * 1024.0;
    peak_over_reply = std::max(peak_over_reply, grown / static_cast<double>(directory().size()));
    answer_bytes = answer.size();
    if (discover_first) parsed_and_written.push_back(parse_and_write_reply_ms());
    discover_first = !discover_first;
    engine.reset();
  }
  state.counters["median_ms"] = median_of(discovered);
  state.counters["parse_and_write_median_ms"] = median_of(parsed_and_written);
  state.counters["peak_over_reply"] = peak_over_reply;
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}
BENCHMARK(BM_DiscoverThroughEngine)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
