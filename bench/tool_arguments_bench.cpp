// Checking one tool call's arguments against its schema, beside parsing the
// same arguments text with Boost.JSON: every call the model makes pays both,
// so the check should cost no more than the parse it follows.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 120
// bench-goal: arguments checked against their schema | BM_ValidateArguments | BM_BoostParseArguments | <= 1 us
// bench-goal: arguments check beside their parse | BM_ValidateArguments | BM_BoostParseArguments | ratio <= 1
#include "common/json/json.h"
#include "common/json/tool_arguments.h"

#include <boost/json/parse.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>

namespace {

namespace bj = boost::json;
namespace cj = brackmoor::common::json;

// A read_file-like tool: three declared members, one required, nothing else allowed.
constexpr std::string_view kReadFileSchema = R"({
  "type": "object",
  "properties": {
    "path": {"type": "string", "minLength": 1, "description": "File to read, relative to the working folder."},
    "offset": {"type": "integer", "minimum": 0, "description": "First line to read, counted from 0."},
    "limit": {"type": "integer", "minimum": 1, "maximum": 2000, "description": "Most lines to read."}
  },
  "required": ["path"],
  "additionalProperties": false
})";

constexpr std::string_view kReadFileArguments = R"({"path": "src/main.cpp", "offset": 10, "limit": 200})";

// The same call with one undeclared member: the check walks to the last
// member and writes the refusal text.
constexpr std::string_view kRefusedArguments = R"({"path": "src/main.cpp", "offset": 10, "limit": 200, "mode": "raw"})";

bj::value parsed(std::string_view text) {
  auto value = cj::parse(text);
  if (!value) std::abort();
  return std::move(*value);
}

// Checks `arguments_text` (read once) against the read_file schema in a loop;
// the run is void when the verdict is not the expected one.
void validate_loop(benchmark::State& state, std::string_view arguments_text, bool refused) {
  const bj::value schema = parsed(kReadFileSchema);
  const bj::value arguments = parsed(arguments_text);
  for (auto _ : state) {
    auto refusal = cj::validate_tool_arguments(arguments, schema, "arguments", 0);
    benchmark::DoNotOptimize(refusal);
    if (refusal.has_value() != refused) state.SkipWithError("unexpected verdict");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ValidateArguments(benchmark::State& state) { validate_loop(state, kReadFileArguments, false); }
BENCHMARK(BM_ValidateArguments);

void BM_ValidateRefusedArguments(benchmark::State& state) { validate_loop(state, kRefusedArguments, true); }
BENCHMARK(BM_ValidateRefusedArguments);

// The baseline: Boost.JSON reading the arguments text the model sent.
void BM_BoostParseArguments(benchmark::State& state) {
  for (auto _ : state) {
    bj::value value = bj::parse(kReadFileArguments);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoostParseArguments);

}  // namespace

BENCHMARK_MAIN();
