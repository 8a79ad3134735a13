// An observation of a page of 4,096 candidate controls through the
// controller, beside a plain program evaluating the same observation script
// over the same pipe, in the same run:
//
//   controller  observe_page on a controller launched in this process as
//               the engine launches one, with the page automation's
//               attachment, behind the session's proxy with a policy that
//               admits a loopback origin (tests/browser/pages/
//               origin_server.py); the page tests/browser/pages/
//               bench-controls.html opened there with open_page. Timed: the
//               whole operation (the state lock, the registry refreshed
//               with Target.getTargets, 100 fresh references, the script
//               built, its Runtime.evaluate, the strict reading of its
//               answer and the entry updated), inside the coroutine that
//               awaits it
//   plain       bench/devtools_pipe_peer.py observe: python3 starting the
//               same wrapper with the same arguments, the same page on its
//               own session (its one request fulfilled with the origin's
//               bytes), then the observation script as build_observation_
//               script made it here (its own page id, revision and 100
//               references) in one Runtime.evaluate with "returnByValue",
//               timed from writing it to the answer read
//
// The page holds 4,096 controls the script examines, of which exactly 100
// are shown and get references, the last of them the last control: every
// candidate is looked at and the answer holds the full hundred elements.
// Both sides run the page's script in the same browser build, so the ratio
// is what the controller adds to the browser's own work: the refresh, the
// references, the reading. Both browsers run throughout; the rounds
// alternate between them, the side that goes first changing each round, so
// a machine whose load moves weighs on both alike. Three rounds of each
// first, untimed (the first observation of a page lays it out), then 20 of
// each; the figures are their medians (one repetition: the program's own
// rounds are the repetitions).
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-repetitions: 1
// bench-goal: observe_page on 4,096 candidate controls beside the plain pipe program's evaluation of the same script | BM_ObservePage:median_ms | BM_ObservePage:plain_median_ms | ratio <= 1.5
#include "browser-controller/pages/observation.h"
#include "browser_sessions.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <expected>
#include <string>

namespace {

using namespace brackmoor;

/// One observe_page on `controller`: its seconds, or its failure's text.
common::async::Task<std::expected<double, std::string>> timed_observation(browser::BrowserController& controller) {
  common::async::CancellationToken token;
  const auto started = std::chrono::steady_clock::now();
  common::async::Task<std::expected<browser::PageObservation, browser::BrowserControllerError>> observing =
      browser::observe_page(controller, token);
  std::expected<browser::PageObservation, browser::BrowserControllerError> observed = co_await std::move(observing);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  if (!observed) co_return std::unexpected("observe_page failed: " + observed.error().text());
  if (observed->data.elements.size() != browser::kObservationReferenceCount) {
    co_return std::unexpected("the observation held " + std::to_string(observed->data.elements.size()) +
                              " elements, not 100");
  }
  co_return elapsed.count();
}

void BM_ObservePage(benchmark::State& state) {
  if (!bench::chromium_installed(state)) return;
  bench::PageSides sides("/bench-controls.html", "observe");
  if (!sides.ready()) {
    state.SkipWithError(sides.failure().c_str());
    return;
  }
  for (auto _ : state) {
    if (!sides.alternate_rounds(state, timed_observation)) return;
  }
  if (const std::string closed = sides.close(); !closed.empty()) state.SkipWithError(closed.c_str());
}
BENCHMARK(BM_ObservePage)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
