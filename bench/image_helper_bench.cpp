// The image helper on a 24-megapixel JPEG scaled to 1,024 pixels wide with
// the "best" filter, as the engine runs it (one process a request), beside
// ImageMagick's convert doing the same with one thread, in the same run.
// Each repetition times both; the counters carry each time and their ratio
// (target: at most 1.5).
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-goal: 24 MP JPEG to 1,024 px beside convert | BM_ImageHelperResizeBesideConvert:shell_s | BM_ImageHelperResizeBesideConvert:convert_s | ratio <= 1.5
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "scratch_folder.h"
#include "spawned_engine.h"

extern char** environ;

namespace {

constexpr int kJpegWidth = 6000;
constexpr int kJpegHeight = 4000;

/// Runs `argv` with standard input and output on files; true on exit 0.
bool run_program(const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// A photo-like 6,000 × 4,000 picture (smooth gradients with fine detail), as a JPEG made by cjpeg.
bool make_jpeg(const std::filesystem::path& folder, const std::string& jpeg) {
  const std::string ppm = (folder / "source.ppm").string();
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6 " << kJpegWidth << " " << kJpegHeight << " 255\n";
    std::vector<char> row(kJpegWidth * 3);
    for (int y = 0; y < kJpegHeight; ++y) {
      for (int x = 0; x < kJpegWidth; ++x) {
        row[x * 3] = static_cast<char>((x * 255 / kJpegWidth + ((x ^ y) & 15)) & 255);
        row[x * 3 + 1] = static_cast<char>((y * 255 / kJpegHeight + ((x * y) >> 6 & 7)) & 255);
        row[x * 3 + 2] = static_cast<char>(((x + y) / 40) & 255);
      }
      out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
  }
  const std::string empty = (folder / "empty").string();
  std::ofstream(empty).flush();
  return run_program({"cjpeg", "-quality", "90", "-outfile", jpeg, ppm}, empty, (folder / "cjpeg.out").string());
}

void BM_ImageHelperResizeBesideConvert(benchmark::State& state) {
  brackmoor::bench::ScratchFolder folder("image-helper-bench-");
  const std::string jpeg = (folder.path() / "photo.jpg").string();
  if (!make_jpeg(folder.path(), jpeg)) {
    state.SkipWithError("cjpeg failed");
    return;
  }
  const std::string request = (folder.path() / "request.json").string();
  std::ofstream(request) << R"({"path":")" << jpeg << R"(","operations":[{"type":"resize","width":1024}]})";
  const std::string reply = (folder.path() / "reply.json").string();
  const std::string png = (folder.path() / "convert.png").string();
  const std::string shell = brackmoor::bench::beside_program(BRACKMOOR_SHELL_PATH);
  // Debian's own convert, not a wrapper that may stand before it in PATH.
  const std::vector<std::string> convert = {"/usr/bin/convert", "-limit", "thread", "1", jpeg, "-filter", "Lanczos",
                                            "-resize", "1024x", "-quality", "10", png};
  double shell_seconds = 0;
  double convert_seconds = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    const bool ours = run_program({shell, "--image-operation"}, request, reply);
    shell_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    started = std::chrono::steady_clock::now();
    const bool theirs = run_program(convert, request, (folder.path() / "convert.out").string());
    convert_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!ours || !theirs) state.SkipWithError(ours ? "convert failed" : "the image helper failed");
    state.SetIterationTime(shell_seconds);
  }
  state.counters["shell_s"] = shell_seconds;
  state.counters["convert_s"] = convert_seconds;
  state.counters["ratio"] = shell_seconds / convert_seconds;
}
BENCHMARK(BM_ImageHelperResizeBesideConvert)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
