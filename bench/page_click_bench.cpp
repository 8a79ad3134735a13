// A click through the controller with a fresh reference, beside a plain
// program sending the same commands over the same pipe, in the same run:
//
//   controller  click_element on the first element of an observation just
//               taken (observe_page, untimed), on a controller launched in
//               this process as the engine launches one, with the page
//               automation's attachment, behind the session's proxy with a
//               policy that admits a loopback origin (tests/browser/pages/
//               origin_server.py), on tests/browser/pages/
//               bench-controls.html opened there with open_page. Timed: the
//               whole operation (the state lock, the registry refreshed
//               with Target.getTargets, the reference checked, the action
//               script built, its Runtime.evaluate and the strict reading of
//               its verdict, then Input.dispatchMouseEvent mouseMoved,
//               mousePressed and mouseReleased at the point it gave), inside
//               the coroutine that awaits it
//   plain       bench/devtools_pipe_peer.py click: python3 starting the
//               same wrapper with the same arguments, the same page on its
//               own session (its one request fulfilled with the origin's
//               bytes), then each round the observation script as
//               build_observation_script made it here (untimed) and, timed,
//               the action script as build_action_script made it here with
//               the click's configuration written in, its Runtime.evaluate
//               with "returnByValue", and the same three mouse events at the
//               point it answered
//
// The element clicked is the page's first shown button, which counts its
// clicks; at the end both pages must have counted every round's click. The
// ratio is what the controller adds to the browser's own work: the
// refresh, the checks, the reading. Both browsers run throughout; the rounds
// alternate between them, the side that goes first changing each round.
// Three rounds of each first, untimed, then 20 of each; the figures are
// their medians (one repetition: the program's own rounds are the
// repetitions).
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-repetitions: 1
// bench-goal: click_element with a fresh reference beside the plain pipe program's action script and three mouse events | BM_ClickElement:median_ms | BM_ClickElement:plain_median_ms | ratio <= 1.5
#include "browser-controller/pages/element_actions.h"
#include "browser-controller/pages/observation.h"
#include "browser_sessions.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace {

using namespace brackmoor;

/// An observation of the selected page (untimed), then click_element on
/// its first element: the click's seconds, or the failure's text.
common::async::Task<std::expected<double, std::string>> timed_click(browser::BrowserController& controller) {
  common::async::CancellationToken token;
  common::async::Task<std::expected<browser::PageObservation, browser::BrowserControllerError>> observing =
      browser::observe_page(controller, token);
  std::expected<browser::PageObservation, browser::BrowserControllerError> observed = co_await std::move(observing);
  if (!observed) co_return std::unexpected("observe_page failed: " + observed.error().text());
  if (observed->data.elements.empty()) co_return std::unexpected(std::string("the observation held no elements"));
  std::string reference = observed->data.elements.front().reference;
  const auto started = std::chrono::steady_clock::now();
  common::async::Task<std::expected<void, browser::BrowserControllerError>> clicking =
      browser::click_element(controller, observed->page_id, observed->revision, std::move(reference), token);
  std::expected<void, browser::BrowserControllerError> clicked = co_await std::move(clicking);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  if (!clicked) co_return std::unexpected("click_element failed: " + clicked.error().text());
  co_return elapsed.count();
}

void BM_ClickElement(benchmark::State& state) {
  if (!bench::chromium_installed(state)) return;
  bench::PageSides sides("/bench-controls.html", "click");
  if (!sides.ready()) {
    state.SkipWithError(sides.failure().c_str());
    return;
  }
  for (auto _ : state) {
    if (!sides.alternate_rounds(state, timed_click)) return;
  }
  constexpr int kClicks = bench::PageSides::kWarmRounds + bench::PageSides::kRounds;
  if (const std::optional<double> counted = sides.page_number("window.benchClicks"); counted != kClicks) {
    const std::string said = "the controller's page counted " + (counted ? std::to_string(*counted) : "no") +
                             " clicks, not " + std::to_string(kClicks);
    state.SkipWithError(said.c_str());
    return;
  }
  if (const std::string closed = sides.close(); !closed.empty()) state.SkipWithError(closed.c_str());
}
BENCHMARK(BM_ClickElement)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
