// The file engine against the programs and system calls it stands beside:
// search_files over 2,500 source files of 40 KB beside `grep -rF` of the
// same query; a 1 MB write_file through the whole change commit (before and
// after blobs, patch, temporary file, flushes, atomic replace) beside gzip
// level 6 of the two texts plus a plain write, fsync and rename of the new
// text; and diff_text_lines of two 10,000-line texts differing in 1 % of
// their lines beside GNU `diff -u` of the same files. Files go to a scratch
// folder under the working folder (run it on the disk under test, not on a
// tmpfs).
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-goal: search_files, 2,500 files beside grep -rF | BM_SearchFiles | BM_GrepRecursiveFixed | ratio <= 2
// bench-goal: 1 MB write through the commit | BM_WriteFileThroughTheCommit | BM_GzipBothAndPlainReplace | ratio <= 1.5
// bench-goal: diff of 10,000 lines beside diff -u | BM_DiffTextLines | BM_GnuDiffUnified | ratio <= 2
#include "bench/quiet_program.h"
#include "bench/scratch_folder.h"
#include "files/diff/text_diff.h"
#include "files/engine/file_tool.h"
#include "files/saved_changes/gzip_member.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace files = brackmoor::files;

constexpr int kSearchedFiles = 2'500;
constexpr std::size_t kSearchedFileBytes = 40'000;
constexpr std::size_t kWrittenBytes = 999'000;  // 1 MB, under the write limit
constexpr int kDiffLines = 10'000;
constexpr const char* kNeedle = "needle_marker_quux";

brackmoor::bench::ScratchFolder& scratch() {
  static brackmoor::bench::ScratchFolder folder("files-bench-");
  return folder;
}

// One line of C-like source text.
std::string source_line(std::mt19937& random) {
  static const char* const kWords[] = {"int",   "const", "return", "value", "index",  "buffer", "std::string",
                                       "count", "if",    "for",    "auto",  "result", "=",      "+=",
                                       "(",     ")",     "{",      "}",     ";",      "nullptr"};
  std::string line(2 * (random() % 4), ' ');
  const int words = 3 + static_cast<int>(random() % 9);
  for (int i = 0; i < words; ++i) {
    line += kWords[random() % std::size(kWords)];
    line += ' ';
  }
  line += '\n';
  return line;
}

std::string source_text(std::mt19937& random, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += source_line(random);
  text.resize(bytes - 1);
  text += '\n';
  return text;
}

std::vector<std::string> source_lines(std::mt19937& random, int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(source_line(random));
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line;
  return text;
}

// `lines` with one line in a hundred replaced.
std::vector<std::string> changed_in_one_percent(std::vector<std::string> lines, std::mt19937& random) {
  for (std::size_t i = 50; i < lines.size(); i += 100) lines[i] = "changed " + source_line(random);
  return lines;
}

void write_whole(const fs::path& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    throw std::runtime_error("write failed: " + path.string());
  }
  std::fclose(file);
}

// 2,500 files of 40 KB in one project folder; every 250th holds the needle.
const fs::path& searched_project() {
  static const fs::path project = [] {
    const fs::path folder = scratch().path() / "search-project";
    fs::create_directories(folder);
    std::mt19937 random(7);
    for (int i = 0; i < kSearchedFiles; ++i) {
      std::string text = source_text(random, kSearchedFileBytes);
      if (i % 250 == 0) text.replace(text.size() / 2, std::string_view(kNeedle).size(), kNeedle);
      char name[32];
      std::snprintf(name, sizeof name, "src_%04d.cpp", i);
      write_whole(folder / name, text);
    }
    return folder;
  }();
  return project;
}

const files::CancelCheck kNeverStop = [] { return false; };

void BM_SearchFiles(benchmark::State& state) {
  const fs::path& project = searched_project();
  bj::object arguments;
  arguments["query"] = kNeedle;
  const bj::value args(std::move(arguments));
  for (auto _ : state) {
    auto found = files::run_file_tool(project.string(), scratch().path() / "data", false, files::ToolAccess::ReadOnly,
                                      "search_files", args, kNeverStop);
    if (!found) {
      state.SkipWithError(found.error().message.c_str());
      break;
    }
    const bj::object& result = found->result.as_object();
    if (result.at("scanned").to_number<int>() != kSearchedFiles || result.at("matches").as_array().size() != 10) {
      state.SkipWithError("search_files did not scan every file");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSearchedFiles * kSearchedFileBytes));
}
BENCHMARK(BM_SearchFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepRecursiveFixed(benchmark::State& state) {
  const fs::path& project = searched_project();
  for (auto _ : state) {
    if (brackmoor::bench::run_program_quietly({"grep", "-rF", kNeedle, project.string()}) != 0) {
      state.SkipWithError("grep failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSearchedFiles * kSearchedFileBytes));
}
BENCHMARK(BM_GrepRecursiveFixed)->Unit(benchmark::kMillisecond)->UseRealTime();

// The old and new text of one written file; every pair is new, so that both
// blobs are compressed and stored afresh.
struct WrittenPair {
  std::string old_text;
  std::string new_text;
};

WrittenPair written_pair(std::mt19937& random, std::int64_t round) {
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  while (bytes < kWrittenBytes - 200) {
    lines.push_back(source_line(random));
    bytes += lines.back().size();
  }
  lines.front() = "// round " + std::to_string(round) + "\n";
  WrittenPair pair{joined(lines), joined(changed_in_one_percent(lines, random))};
  pair.new_text.resize(std::min(pair.new_text.size(), kWrittenBytes));
  return pair;
}

void BM_WriteFileThroughTheCommit(benchmark::State& state) {
  const fs::path project = scratch().path() / "write-project";
  const fs::path data = scratch().path() / "write-data";
  fs::create_directories(project);
  std::mt19937 random(3);
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(data);
    WrittenPair pair = written_pair(random, round++);
    write_whole(project / "big.cpp", pair.old_text);
    bj::object arguments;
    arguments["path"] = "big.cpp";
    arguments["content"] = pair.new_text;
    const bj::value args(std::move(arguments));
    state.ResumeTiming();
    auto written = files::run_file_tool(project.string(), data, false, files::ToolAccess::Free, "write_file", args,
                                        kNeverStop);
    if (!written) {
      state.SkipWithError(written.error().message.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrittenBytes));
}
BENCHMARK(BM_WriteFileThroughTheCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The physical limit: both texts compressed as gzip level 6, then the new
// text written to a temporary file, flushed and renamed over the target.
void BM_GzipBothAndPlainReplace(benchmark::State& state) {
  const fs::path folder = scratch().path() / "plain-replace";
  fs::create_directories(folder);
  const fs::path target = folder / "big.cpp";
  const fs::path temp = folder / "big.cpp.tmp";
  std::mt19937 random(3);
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WrittenPair pair = written_pair(random, round++);
    write_whole(target, pair.old_text);
    state.ResumeTiming();
    auto old_blob = files::gzip_compress(pair.old_text);
    auto new_blob = files::gzip_compress(pair.new_text);
    benchmark::DoNotOptimize(old_blob);
    benchmark::DoNotOptimize(new_blob);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, pair.new_text.data(), pair.new_text.size()) != static_cast<ssize_t>(pair.new_text.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("plain replace failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrittenBytes));
}
BENCHMARK(BM_GzipBothAndPlainReplace)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two 10,000-line texts, one line in a hundred changed, in memory and on disk.
struct DiffedPair {
  std::string old_text;
  std::string new_text;
  fs::path old_file;
  fs::path new_file;
};

const DiffedPair& diffed_pair() {
  static const DiffedPair pair = [] {
    std::mt19937 random(5);
    const auto lines = source_lines(random, kDiffLines);
    DiffedPair made{joined(lines), joined(changed_in_one_percent(lines, random)), scratch().path() / "old.cpp",
                    scratch().path() / "new.cpp"};
    write_whole(made.old_file, made.old_text);
    write_whole(made.new_file, made.new_text);
    return made;
  }();
  return pair;
}

void BM_DiffTextLines(benchmark::State& state) {
  const DiffedPair& pair = diffed_pair();
  for (auto _ : state) {
    auto diff = files::diff_text_lines("src/file.cpp", pair.old_text, pair.new_text, kNeverStop);
    if (!diff || diff->additions != kDiffLines / 100) {
      state.SkipWithError("unexpected diff");
      break;
    }
    benchmark::DoNotOptimize(diff);
  }
}
BENCHMARK(BM_DiffTextLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GnuDiffUnified(benchmark::State& state) {
  const DiffedPair& pair = diffed_pair();
  for (auto _ : state) {
    if (brackmoor::bench::run_program_quietly({"diff", "-u", pair.old_file.string(), pair.new_file.string()}) != 1) {
      state.SkipWithError("diff failed");
      break;
    }
  }
}
BENCHMARK(BM_GnuDiffUnified)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
