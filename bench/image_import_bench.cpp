// "attach-image" of a 2,400 × 1,600 photo-like PNG through the built
// engine, from the request line to its answer, the bootstrap's executable
// the built desktop program (its "--image-operation" mode is the image
// helper) and a chat open on a project; beside a long-lived python3
// (bench/media_peer.py image-helper) that starts the same helper for the
// import's conversion and thumbnail requests, one after the other, writing
// each JSON request to its standard input and reading its reply. That is
// the least a program can do to get the same PNG and thumbnail from the
// same helper. The engine's import also sends a size query first and stores
// the original, the PNG and the record; the peer times each helper request
// apart (the size query as a round of its own), so the counters show what
// the three helper runs cost and what is left for the engine. An iteration
// is one round of each; each repetition's counters carry the medians of its
// rounds and their ratio (target: at most 1.3).
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-goal: attach-image of a 2,400 x 1,600 PNG beside python3 running the two helper requests | BM_AttachImageBesidePython:engine_ms | BM_AttachImageBesidePython:python_ms | ratio <= 1.3
// bench-goal: the import's three helper runs, each timed by python3 | BM_AttachImageBesidePython:helper_runs_ms | - | -
// bench-goal: of those, the size query the baseline does not send | BM_AttachImageBesidePython:size_query_ms | - | -
// bench-goal: the engine's own part of attach-image (without the three helper runs) | BM_AttachImageBesidePython:engine_rest_ms | - | -
#include "bench/scratch_folder.h"
#include "bench/spawned_engine.h"
#include "common/json/json.h"
#include "common/text/base64.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using brackmoor::bench::SpawnedEngine;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

bj::object parsed_object(const std::string& line) {
  auto parsed = brackmoor::common::json::parse(line);
  if (!parsed || !parsed->is_object()) throw std::runtime_error("not a JSON object: " + line.substr(0, 300));
  return std::move(parsed->as_object());
}

/// The engine as the desktop program starts it: the development runtime,
/// the data folder and the built desktop program as its executable; driven
/// one request at a time, answering its host requests on the way.
class ShellEngine {
 public:
  explicit ShellEngine(const fs::path& data) : process_(SpawnedEngine::start()) {
    const std::string runtime = brackmoor::bench::runtime_path();
    const bj::object bootstrap{{"type", "bootstrap"},
                               {"root", runtime + "/payload"},
                               {"profile", data.string()},
                               {"executable", brackmoor::bench::beside_program(BRACKMOOR_SHELL_PATH)},
                               {"baselineRoot", runtime},
                               {"version", "0.9.2"},
                               {"masterKey", nullptr},
                               {"monitors", bj::array()},
                               {"environment", bj::object()}};
    process_.write_all(brackmoor::common::json::to_string(bootstrap) + "\n");
    value(invoke_line("boot-ready", bj::object()));
  }
  ~ShellEngine() { process_.stop(); }
  ShellEngine(const ShellEngine&) = delete;
  ShellEngine& operator=(const ShellEngine&) = delete;

  /// The whole "invoke" line of the next request, made before any clock starts.
  std::string invoke_line(const char* method, const bj::object& args) {
    const bj::object invoke{{"type", "invoke"},   {"id", ++last_id_}, {"window", "main"},
                            {"channel", "brackmoor:invoke"}, {"method", method},   {"args", args}};
    return brackmoor::common::json::to_string(invoke) + "\n";
  }

  /// Sends the line invoke_line made last and returns its answer line,
  /// answering host requests meanwhile.
  std::string send(const std::string& line) {
    const std::string marker = R"("type":"result","id":)" + std::to_string(last_id_) + ",";
    process_.write_all(line);
    for (;;) {
      std::string text = process_.read_line();
      if (text.find(marker) != std::string::npos) return text;
      if (text.find(R"("type":"host")") != std::string::npos) {
        process_.write_all(brackmoor::bench::host_answer_line(text));
      }
    }
  }

  /// The value of the answer to `line`; throws when it is a refusal.
  bj::value value(const std::string& line) { return answer_value(send(line)); }

  static bj::value answer_value(const std::string& line) {
    bj::object reply = parsed_object(line);
    const bj::value& answer = reply.at("value");
    if (answer.at("ok") != true) throw std::runtime_error("refused: " + line.substr(0, 300));
    return answer.at("value");
  }

  /// The mutation's resulting state.
  bj::value mutate(const char* operation, bj::object change) {
    return value(invoke_line("mutate", bj::object{{"operation", operation}, {"value", std::move(change)}}));
  }

 private:
  SpawnedEngine process_;
  std::uint64_t last_id_ = 0;
};

/// The data folder, a project, the peer (which draws the picture) and the
/// engine with a chat open on the project.
struct Fixture {
  brackmoor::bench::ScratchFolder folder{"image-import-bench-"};
  fs::path picture = folder.path() / "photo.png";
  fs::path data = folder.path() / "data";
  fs::path project = folder.path() / "project";
  SpawnedEngine peer;
  std::unique_ptr<ShellEngine> engine;
  std::string chat;

  Fixture() {
    fs::create_directories(data);
    fs::create_directories(project);
    std::ofstream(project / "README.md") << "# Bench\n";
    peer = SpawnedEngine::start({"/usr/bin/python3", brackmoor::bench::beside_program("../../bench/media_peer.py"),
                                 "image-helper", brackmoor::bench::beside_program(BRACKMOOR_SHELL_PATH),
                                 picture.string()});
    if (peer.read_line() != R"({"ready": true})") throw std::runtime_error("the peer did not draw the picture");
    engine = std::make_unique<ShellEngine>(data);
    bj::value state = engine->mutate(
        "project", bj::object{{"path", project.string()}, {"name", "Bench"}, {"access", "workspace"}});
    const std::string project_id(state.at("projects").as_array().back().at("id").as_string());
    state = engine->mutate("chat-create", bj::object{{"projectId", project_id}, {"title", "Bench"}, {"activate", false}});
    chat = std::string(state.at("createdChatId").as_string());
  }
  ~Fixture() {
    engine.reset();
    peer.stop();
  }

  /// The picture as the desktop sends a pasted one.
  std::string data_url() const {
    std::ifstream in(picture, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return "data:image/png;base64," + brackmoor::common::text::base64_encode(std::string_view(bytes));
  }

  /// One line to the peer, and its answer.
  bj::object ask_peer(const char* line) {
    peer.write_all(std::string(line) + "\n");
    return parsed_object(peer.read_line());
  }

  /// Takes the imported picture's files away again, so that every round
  /// writes into the same near-empty folder.
  void remove_image(const bj::value& record) const {
    const std::string id(record.at("id").as_string());
    for (const char* suffix : {".original", ".png", ".json"}) fs::remove(data / "images" / (id + suffix));
  }
};

double number(const bj::value& holder, const char* name) { return holder.at(name).to_number<double>(); }

/// Checks an imported record against the picture the peer saw.
void check_record(const bj::value& record, const bj::object& peer) {
  if (number(record, "width") != number(peer, "width") || number(record, "height") != number(peer, "height")) {
    throw std::runtime_error("the engine's record has another size than the peer's");
  }
  if (!record.at("preview").as_string().starts_with("data:image/png;base64,")) {
    throw std::runtime_error("the record has no preview");
  }
}

/// The median of `values`, which it sorts.
double median(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_AttachImageBesidePython(benchmark::State& state) {
  Fixture fixture;
  const bj::object args{{"chatId", fixture.chat}, {"dataUrl", fixture.data_url()}, {"name", "photo.png"}};
  // One round of each first: the programs and the picture into the page cache.
  const bj::object warm = fixture.ask_peer("import");
  const bj::value first = fixture.engine->value(fixture.engine->invoke_line("attach-image", args));
  check_record(first, warm);
  fixture.remove_image(first);

  std::vector<double> ours, theirs, size, convert, thumbnail;
  for (auto _ : state) {
    const std::string line = fixture.engine->invoke_line("attach-image", args);
    const auto started = Clock::now();
    const std::string answer = fixture.engine->send(line);
    const auto between = Clock::now();
    const bj::object imported = fixture.ask_peer("import");
    theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - between).count());
    ours.push_back(std::chrono::duration<double, std::milli>(between - started).count());
    state.SetIterationTime(ours.back() / 1000);
    const bj::object measured = fixture.ask_peer("size");
    const bj::value record = ShellEngine::answer_value(answer);
    check_record(record, imported);
    fixture.remove_image(record);
    size.push_back(number(measured, "size_ns") / 1e6);
    convert.push_back(number(imported, "convert_ns") / 1e6);
    thumbnail.push_back(number(imported, "thumbnail_ns") / 1e6);
  }
  const double engine_ms = median(ours);
  const double helpers_ms = median(size) + median(convert) + median(thumbnail);
  state.counters["engine_ms"] = engine_ms;
  state.counters["python_ms"] = median(theirs);
  state.counters["ratio"] = engine_ms / median(theirs);
  state.counters["size_query_ms"] = median(size);
  state.counters["convert_ms"] = median(convert);
  state.counters["thumbnail_ms"] = median(thumbnail);
  state.counters["helper_runs_ms"] = helpers_ms;
  state.counters["engine_rest_ms"] = engine_ms - helpers_ms;
}
BENCHMARK(BM_AttachImageBesidePython)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
