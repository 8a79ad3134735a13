// DevTools round trips through the controller's client, beside the same
// commands over the same pipe from a plain program, in the same run:
//
//   BM_EngineEvaluate    1,000 sequential Runtime.evaluate {"expression":
//                        "1"}, each waiting for its answer, on the first
//                        page's session of a controller launched in this
//                        process as the engine launches one (the session the
//                        controller's page state holds), on a run time with
//                        the engine's two io threads
//   BM_PipePeerEvaluate  bench/devtools_pipe_peer.py evaluate: python3
//                        starting the same wrapper with the same arguments,
//                        Target.createTarget {"url": "about:blank"},
//                        Target.attachToTarget with "flatten", then the same
//                        1,000 commands with its "sessionId", writing and
//                        reading the NUL-ended JSON itself
//
// The browser is Debian's Chromium through tests/browser/chromium-test.sh
// on both sides, so the ratio is what the client (its writer's turns, its
// one reader settling each command, the hops between the io threads) adds
// to the browser's own answer. Both sides send the same command bytes: the
// product side through DevToolsSession::command, not evaluate(), which adds
// "returnByValue". Each side times only the 1,000 (manual time): this
// program from before the first command to the last answer, inside the
// coroutine that sends them; the peer the same, printing "elapsed_ns N"
// once it has closed its browser. The launches and closes are untimed.
// Each repetition is a fresh browser.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-goal: 1,000 Runtime.evaluate through the controller's client beside a plain pipe program | BM_EngineEvaluate | BM_PipePeerEvaluate | ratio <= 1.5
#include "browser-controller/devtools/devtools_session.h"
#include "browser_sessions.h"
#include "scratch_folder.h"

#include <boost/json/object.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace {

using namespace brackmoor;
using bench::LaunchedBrowser;

constexpr int kEvaluations = 1000;

/// `count` sequential Runtime.evaluate of "1" on `page`: their seconds, or
/// the first failure's text.
common::async::Task<std::expected<double, std::string>> evaluate_ones(browser::DevToolsSession page, int count) {
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    boost::json::object params{{"expression", "1"}};
    browser::DevToolsResult evaluated = co_await page.command("Runtime.evaluate", std::move(params));
    if (!evaluated) co_return std::unexpected(evaluated.error().text());
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  co_return elapsed.count();
}

void BM_EngineEvaluate(benchmark::State& state) {
  if (!bench::chromium_installed(state)) return;
  bench::EngineBrowsers engine;
  bench::ScratchFolder data("devtools-roundtrip-bench-");
  LaunchedBrowser launched = engine.launch(data.path());
  if (!launched) {
    state.SkipWithError(("the launch failed: " + launched.error()).c_str());
    return;
  }
  const browser::DevToolsSession page = launched->pages->state.pages.at(0).page;
  for (auto _ : state) {
    std::expected<double, std::string> elapsed = engine.runtime().block_on(evaluate_ones(page, kEvaluations));
    if (!elapsed) {
      state.SkipWithError(("an evaluation failed: " + elapsed.error()).c_str());
      break;
    }
    state.SetIterationTime(*elapsed);
  }
  state.SetItemsProcessed(state.iterations() * kEvaluations);
  if (const std::string closed = engine.close(std::move(*launched)); !closed.empty()) {
    state.SkipWithError(("the close failed: " + closed).c_str());
  }
}
BENCHMARK(BM_EngineEvaluate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PipePeerEvaluate(benchmark::State& state) {
  if (!bench::chromium_installed(state)) return;
  bench::ScratchFolder data("devtools-roundtrip-bench-");
  for (auto _ : state) {
    const std::optional<double> elapsed_ns =
        bench::pipe_peer_elapsed_ns("evaluate", data.path(), {std::to_string(kEvaluations)});
    if (!elapsed_ns) {
      state.SkipWithError("bench/devtools_pipe_peer.py evaluate failed");
      return;
    }
    state.SetIterationTime(*elapsed_ns / 1e9);
  }
  state.SetItemsProcessed(state.iterations() * kEvaluations);
}
BENCHMARK(BM_PipePeerEvaluate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
