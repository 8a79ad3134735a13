// A provider's repository listing beside the bare exchange it rests on: the
// listing of 100 repositories (settings, the verified connection, the
// bounded TLS exchange, the JSON and the mapping with each clone URL's
// check) against the loopback TLS fake of the REST API, beside one GET of
// the same route with the bare HTTP client, its body read to the end and
// parsed (the floor).
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-goal: listing of 100 repositories beside a bare GET and parse | BM_ListingBesideBareGet:listing_median_us | BM_ListingBesideBareGet:bare_median_us | ratio <= 1.3
#include "bench/quiet_program.h"
#include "bench/git_service_stand_ins.h"
#include "bench/scratch_folder.h"
#include "bench/spawned_engine.h"
#include "common/async/runtime.h"
#include "common/http/http_client.h"
#include "common/json/json.h"
#include "git/hosting/connections.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace g = brackmoor::git;
using brackmoor::common::async::CancellationToken;
using brackmoor::common::async::Task;

constexpr const char* kRoute = "/user/repos?per_page=100&sort=updated";

/// The TLS fake answering the listing route with 100 repositories, any number of times.
struct Provider {
  brackmoor::bench::ScratchFolder folder{"hosting-listing-bench-"};
  brackmoor::bench::SpawnedEngine process;
  std::string base_url;
  Provider() {
    const fs::path certs = folder.path() / "certs";
    if (brackmoor::bench::run_program_quietly(
            {"/usr/bin/python3", brackmoor::bench::beside_program("../../tests/fakes/make_test_certs.py"),
             certs.string()}) != 0) {
      throw std::runtime_error("make_test_certs.py failed");
    }
    ::setenv("SSL_CERT_FILE", (certs / "ca.pem").c_str(), 1);
    bj::array repositories;
    for (int i = 0; i < 100; ++i) {
      const std::string name = "ada/repository-" + std::to_string(i);
      repositories.push_back(bj::object{{"full_name", name},
                                        {"clone_url", "https://github.com/" + name + ".git"},
                                        {"html_url", "https://github.com/" + name},
                                        {"description", std::string(200, 'd')}});
    }
    bj::array steps{bj::object{{"expect", bj::object{{"method", "GET"}, {"path", kRoute}}},
                               {"reply", bj::object{{"json", std::move(repositories)}}},
                               {"repeat", "any"}}};
    const std::string script = (folder.path() / "script.json").string();
    std::ofstream(script) << brackmoor::common::json::to_string(bj::object{{"steps", std::move(steps)}});
    process = brackmoor::bench::SpawnedEngine::start(
        {"/usr/bin/python3", brackmoor::bench::beside_program("../../tests/fakes/fake_model_server.py"), "--script",
         script, "--record", "/dev/null", "--ready-file", (folder.path() / "ready.json").string(), "--tls",
         certs.string()});
    const std::string ready = process.read_line();
    const auto at = ready.find(R"("baseUrl": ")");
    if (at == std::string::npos) throw std::runtime_error("the fake did not start");
    const auto begin = at + 12;
    base_url = ready.substr(begin, ready.find('"', begin) - begin);
  }
  ~Provider() {
    ::kill(process.pid, SIGTERM);
    ::waitpid(process.pid, nullptr, 0);
    ::close(process.to);
    ::close(process.from);
  }
};

Provider& provider() {
  static Provider made;
  return made;
}

Task<std::size_t> bare_get(brackmoor::common::http::Client& client, std::string url) {
  brackmoor::common::http::Request request;
  request.url = std::move(url);
  request.headers.push_back({"authorization", "Bearer bench-token", true});
  request.headers.push_back({"accept", "application/json", false});
  auto response = co_await client.send(std::move(request));
  if (!response) throw std::runtime_error("send failed");
  std::string body;
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) throw std::runtime_error("read failed");
    if (!*chunk) break;
    body += **chunk;
  }
  auto value = brackmoor::common::json::parse(body);
  if (!value) throw std::runtime_error("parse failed");
  co_return value->as_array().size();
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

/// Each iteration one listing and one bare GET of the same route, in turn
/// first, each on its own run time and client: both meet the fake in the
/// same state, so a drift of the machine or of the fake during the run
/// moves both figures alike. The iteration's time is the listing's.
void BM_ListingBesideBareGet(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& fake = provider();
  brackmoor::common::async::Runtime listing_runtime;
  g::GitServiceParts parts;
  parts.settings = brackmoor::bench::github_settings();
  parts.credentials = std::make_shared<brackmoor::bench::FixedGitToken>("bench-token");
  parts.transport = *brackmoor::common::http::Client::create();
  parts.web_hosts.api[0] = fake.base_url;
  auto service = g::build_git_service(std::move(parts));
  brackmoor::common::async::Runtime bare_runtime;
  auto client = *brackmoor::common::http::Client::create();
  const std::string url = fake.base_url + kRoute;

  auto time_listing = [&] {
    const auto start = Clock::now();
    {
      // The answer is let go inside the timed stretch, as the bare GET's is.
      auto listed = listing_runtime.block_on(g::list_repositories(*service, "c", CancellationToken()));
      if (!listed || (*listed)["repositories"].as_array().size() != 100) throw std::runtime_error("listing failed");
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  auto time_bare = [&] {
    const auto start = Clock::now();
    if (bare_runtime.block_on(bare_get(*client, url)) != 100) throw std::runtime_error("bare GET failed");
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  std::vector<double> listing;
  std::vector<double> bare;
  bool listing_first = true;
  for (auto _ : state) {
    double listed = 0;
    if (listing_first) {
      listed = time_listing();
      bare.push_back(time_bare());
    } else {
      bare.push_back(time_bare());
      listed = time_listing();
    }
    listing.push_back(listed);
    listing_first = !listing_first;
    state.SetIterationTime(listed / 1e6);
  }
  state.counters["listing_median_us"] = median_of(listing);
  state.counters["bare_median_us"] = median_of(bare);
}
BENCHMARK(BM_ListingBesideBareGet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
