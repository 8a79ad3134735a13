// The pet window's full state: the "state" request of the pet window on
// "brackmoor:pet", whose answer carries the shown pet and its whole sprite
// sheet as a Base64 data URL (the "atlas"), through the built engine over
// the JSON-lines bridge, from the request line to its answer read whole;
// beside this process reading the same sheet file and Base64-encoding it.
// The sheet is a 1536 x 2288 PNG of about 4 MB (a band of noise over a
// plain colour), installed from a folder and shown with "pets-configure"
// on one display before the rounds; the state is the one the pet window
// gets after "pets-configure".
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-repetitions: 5
// bench-goal: the pet window's state with a 4 MB sheet beside reading and Base64-encoding it | BM_PetStateWithAtlas | BM_ReadAndEncodeSheet | ratio <= 2
#include "bench/engine_bridge.h"
#include "bench/median_reporter.h"
#include "bench/scratch_folder.h"
#include "common/image/png_encoder.h"
#include "common/text/base64.h"

#include <boost/json/object.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace brackmoor;

constexpr std::uint32_t kWidth = 1536;
constexpr std::uint32_t kHeight = 2288;
constexpr std::uint32_t kNoiseRows = 880;
constexpr const char* kMonitors = R"([{"workArea":{"x":0,"y":0,"width":1920,"height":1040}}])";

/// The whole file in one read of its size.
std::string read_file(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream in(path, std::ios::binary);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) std::abort();
  return bytes;
}

/// The key of the one pet a "pets-install" answer lists after the built-in ones.
std::string installed_key(const std::string& reply) {
  const auto parsed = common::json::parse(std::string_view(reply).substr(0, reply.size() - 1));
  if (!parsed) std::abort();
  const auto& pets = parsed->at("value").at("value").at("pets").as_array();
  return std::string(pets.back().at("key").as_string());
}

/// The engine with the bench's pet installed and shown, built once.
struct ShownPet {
  bench::ScratchFolder folder{"pet-atlas-bench-"};
  fs::path sheet;
  std::unique_ptr<bench::EngineBridge> bridge;

  ShownPet() {
    const fs::path pet = folder.path() / "pet";
    fs::create_directories(pet);
    std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
    std::mt19937 noise(7);
    for (std::uint32_t row = 0; row < kHeight; ++row) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* pixel = &pixels[(std::size_t{row} * kWidth + x) * 4];
        const bool noisy = row >= 600 && row < 600 + kNoiseRows;
        pixel[0] = noisy ? static_cast<std::uint8_t>(noise()) : 40;
        pixel[1] = noisy ? static_cast<std::uint8_t>(noise()) : 120;
        pixel[2] = noisy ? static_cast<std::uint8_t>(noise()) : 200;
        pixel[3] = 255;
      }
    }
    auto png = common::image::encode_png_limited(pixels, kWidth, kHeight, 8'000'000);
    if (!png) std::abort();
    sheet = pet / "sheet.png";
    std::ofstream(sheet, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                 static_cast<std::streamsize>(png->size()));
    std::ofstream(pet / "pet.json") << R"({"id":"bench","displayName":"Bench","spriteVersionNumber":2,)"
                                    << R"("spritesheetPath":"sheet.png"})";
    bridge = std::make_unique<bench::EngineBridge>((folder.path() / "data").string(), kMonitors);
    const std::string installed = bridge->request("pets-install", bj::object{{"path", pet.string()}});
    if (installed.find(R"("ok":true)") == std::string::npos) std::abort();
    const std::string shown = bridge->request(
        "pets-configure", bj::object{{"selectedId", installed_key(installed)}, {"enabled", true}});
    if (shown.find(R"("ok":true)") == std::string::npos) std::abort();
  }
};

ShownPet& shown_pet() {
  static ShownPet pet;
  return pet;
}

void BM_PetStateWithAtlas(benchmark::State& state) {
  ShownPet& pet = shown_pet();
  for (auto _ : state) {
    const std::string reply = pet.bridge->request_on("pet-assistant", "brackmoor:pet", "state", bj::object());
    if (reply.find(R"("atlas":"data:image/png;base64,)") == std::string::npos) {
      state.SkipWithError(reply.substr(0, 300).c_str());
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_PetStateWithAtlas)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndEncodeSheet(benchmark::State& state) {
  ShownPet& pet = shown_pet();
  for (auto _ : state) {
    const std::string bytes = read_file(pet.sheet);
    std::string atlas = "data:image/png;base64," + common::text::base64_encode(bytes);
    benchmark::DoNotOptimize(atlas.data());
  }
  state.counters["sheet_bytes"] = static_cast<double>(fs::file_size(pet.sheet));
}
BENCHMARK(BM_ReadAndEncodeSheet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::MedianReporter reporter;
  if (!bench::run_benchmarks(argc, argv, reporter)) return 1;
  const double ratio = reporter.ratio("BM_PetStateWithAtlas", "BM_ReadAndEncodeSheet");
  if (ratio > 0) std::printf("the state with its atlas: %.2fx reading and encoding the sheet\n", ratio);
  return 0;
}
