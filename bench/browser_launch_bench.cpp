// A browser session's launch, from asking for it to having its controller,
// beside a plain program starting the same browser and waiting for its
// first answer, in the same run:
//
//   BM_EngineLaunch    the engine's launch in this process, on a run time
//                      with the engine's two io threads: the executable
//                      looked up (the wrapper as the configured one), the
//                      profile root opened, a fresh policy and its local
//                      proxy started, then launch_browser (its profile
//                      folder, the spawn from the spawner's thread, the
//                      DevTools set-up of the first page) until it answers
//                      with the controller
//   BM_PipePeerLaunch  bench/devtools_pipe_peer.py launch: python3 making
//                      its own private root and fresh profile folder,
//                      starting the same wrapper with the same twelve
//                      arguments (a closed port as the proxy) and its
//                      DevTools pipe on descriptors 3 and 4, until
//                      Target.createTarget {"url": "about:blank"} answers
//
// The launch is the one a chat's first "browser_navigate" runs, without the
// chat, its turn and its settings around it: this same call, with no page
// automation (NoPageAttachment). The browser is
// Debian's Chromium through tests/browser/chromium-test.sh on both sides, so
// the ratio is what the launch adds to the browser's own start. That
// includes what the launch asks of the browser after its first answer (the
// first page's session, the targets, the start tab closed, downloads
// denied, requests intercepted): the browser's time for those, while it is
// still starting, is in the figure and not in the baseline.
//
// Each side times itself (manual time): this program around the launch,
// the peer from before making its folders to the answer, which it prints as
// "elapsed_ns N" once it has closed the browser (Browser.close, its exit,
// its folder removed), so python's own start and the close are outside.
// The close_browser_session here is untimed too. Each repetition is one
// launch in a fresh data folder; the figure is the median of ten.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-goal: launch to the controller beside the plain pipe program's first answer | BM_EngineLaunch | BM_PipePeerLaunch | ratio <= 1.25
#include "browser_sessions.h"
#include "scratch_folder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace {

using namespace brackmoor;
using bench::LaunchedBrowser;

constexpr int kLaunches = 10;

void BM_EngineLaunch(benchmark::State& state) {
  if (!bench::chromium_installed(state)) return;
  bench::EngineBrowsers engine;
  for (auto _ : state) {
    bench::ScratchFolder data("browser-launch-bench-");
    const auto started = std::chrono::steady_clock::now();
    LaunchedBrowser launched = engine.launch(data.path());
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    if (!launched) {
      state.SkipWithError(("the launch failed: " + launched.error()).c_str());
      return;
    }
    state.SetIterationTime(elapsed.count());
    if (const std::string closed = engine.close(std::move(*launched)); !closed.empty()) {
      state.SkipWithError(("the close failed: " + closed).c_str());
      return;
    }
  }
}
BENCHMARK(BM_EngineLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kLaunches);

void BM_PipePeerLaunch(benchmark::State& state) {
  if (!bench::chromium_installed(state)) return;
  for (auto _ : state) {
    bench::ScratchFolder data("browser-launch-bench-");
    const std::optional<double> elapsed_ns = bench::pipe_peer_elapsed_ns("launch", data.path());
    if (!elapsed_ns) {
      state.SkipWithError("bench/devtools_pipe_peer.py launch failed");
      return;
    }
    state.SetIterationTime(*elapsed_ns / 1e9);
  }
}
BENCHMARK(BM_PipePeerLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kLaunches);

}  // namespace

BENCHMARK_MAIN();
