// The engine's text recognition (OcrRunner::recognize) of a 1,000 × 400
// card reading "Hello world", beside a long-lived python3
// (bench/media_peer.py tesseract) that runs the same program with the same
// command line and environment through subprocess.run, one run a line sent
// to it. Both start the wrapper bin/tesseract of a resource root laid out as
// the product's, so the difference is what the runner adds around one
// tesseract run: its checks, the child in its own group, the reader thread,
// the watch and the parse of the table. An iteration is one round of each;
// each repetition's counters carry the medians of its rounds and their
// ratio (target: at most 1.3).
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-goal: recognize a 1,000 x 400 card beside python3 subprocess.run | BM_OcrRecognizeBesidePython:runner_ms | BM_OcrRecognizeBesidePython:python_ms | ratio <= 1.3
#include "bench/scratch_folder.h"
#include "bench/spawned_engine.h"
#include "common/async/cancellation_token.h"
#include "common/async/runtime.h"
#include "common/json/json.h"
#include "media/ocr/ocr_runner.h"

#include <boost/json/value.hpp>

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using brackmoor::common::async::CancellationToken;
using brackmoor::common::async::Runtime;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 10;
constexpr const char* kTessdata = "/usr/share/tesseract-ocr/5/tessdata";

/// The words the peer's answer line names.
std::string peer_text(const std::string& line) {
  auto answer = brackmoor::common::json::parse(line);
  if (!answer || !answer->is_object() || !answer->as_object().contains("text")) {
    throw std::runtime_error("the peer answered " + line);
  }
  return std::string(answer->at("text").as_string());
}

/// The resource root as the product lays it out (bin/tesseract, a wrapper
/// of Debian's program; tessdata/eng.traineddata, Debian's model), the data
/// folder, the runner over both, and the peer, which draws the card in the
/// runner's image folder.
struct Fixture {
  brackmoor::bench::ScratchFolder folder{"ocr-recognize-bench-"};
  fs::path resources = folder.path() / "ocr";
  fs::path program = resources / "bin" / "tesseract";
  fs::path data = folder.path() / "data";
  Runtime runtime;
  std::shared_ptr<brackmoor::media::OcrRunner> runner;
  fs::path card;
  brackmoor::bench::SpawnedEngine peer;

  Fixture() {
    fs::create_directories(resources / "bin");
    fs::create_directories(resources / "tessdata");
    fs::create_directories(data);
    std::ofstream(program) << "#!/bin/sh\nexec /usr/bin/tesseract \"$@\"\n";
    ::chmod(program.c_str(), 0755);
    fs::copy_file(fs::path(kTessdata) / "eng.traineddata", resources / "tessdata" / "eng.traineddata");
    auto made = brackmoor::media::OcrRunner::create(resources, data, runtime.blocking_pool());
    if (!made) throw std::runtime_error("the runner could not be made: " + made.error().text());
    runner = *made;
    card = runner->image_root() / "card.png";
    peer = brackmoor::bench::SpawnedEngine::start(
        {"/usr/bin/python3", brackmoor::bench::beside_program("../../bench/media_peer.py"), "tesseract",
         program.string(), (resources / "tessdata").string(), card.string()});
    if (peer.read_line() != R"({"ready": true})") throw std::runtime_error("the peer did not draw the card");
  }
  ~Fixture() {
    peer.stop();
    runtime.block_on(runner->close());
  }

  /// One recognition by the runner: its words.
  std::string recognize() {
    auto read = runtime.block_on(runner->recognize(card, CancellationToken()));
    if (!read) throw std::runtime_error("the recognition failed: " + read.error().text());
    return read->text;
  }

  /// One run by the peer: its words.
  std::string peer_round() {
    peer.write_all("round\n");
    return peer_text(peer.read_line());
  }
};

void BM_OcrRecognizeBesidePython(benchmark::State& state) {
  Fixture fixture;
  // One round of each first: the model and the programs into the page cache.
  const std::string expected = fixture.recognize();
  if (fixture.peer_round() != expected) throw std::runtime_error("the peer read other words than the runner");
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    auto started = Clock::now();
    const std::string read = fixture.recognize();
    const auto between = Clock::now();
    const std::string peer_read = fixture.peer_round();
    theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - between).count());
    ours.push_back(std::chrono::duration<double, std::milli>(between - started).count());
    if (read != expected || peer_read != expected) throw std::runtime_error("a round read other words: " + read);
    state.SetIterationTime(ours.back() / 1000);
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  state.counters["runner_ms"] = ours[ours.size() / 2];
  state.counters["python_ms"] = theirs[theirs.size() / 2];
  state.counters["ratio"] = ours[ours.size() / 2] / theirs[theirs.size() / 2];
  state.SetLabel("read: " + expected);
}
BENCHMARK(BM_OcrRecognizeBesidePython)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
