// Writes one stored tool result into a data folder with the engine's own
// writer, for the end-to-end tests that read it back through the engine.
// Usage: tool_evidence_writer <data folder> <chat id> <tool name> <text> [--json]
// With --json the text is parsed and stored as the JSON value a tool such as
// run_command answers; without it the text is the result.
// Prints the stored record's summary as one JSON line.
#include "common/json/json.h"
#include "records/tool_evidence/tool_evidence_store.h"

#include <boost/json/value.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  const bool as_json = argc == 6 && std::strcmp(argv[5], "--json") == 0;
  if (argc != 5 && !as_json) {
    std::fputs("usage: tool_evidence_writer <data folder> <chat id> <tool name> <text> [--json]\n", stderr);
    return 2;
  }
  boost::json::value result(argv[4]);
  if (as_json) {
    auto parsed = brackmoor::common::json::parse(argv[4]);
    if (!parsed) {
      std::fputs("the text is not one JSON value\n", stderr);
      return 2;
    }
    result = std::move(*parsed);
  }
  brackmoor::records::ToolEvidenceStore store(std::filesystem::path(argv[1]) / "tool-results");
  auto summary = brackmoor::records::write_tool_evidence(store, argv[2], argv[3], result);
  if (!summary) {
    std::fprintf(stderr, "%s\n", summary.error().text().c_str());
    return 1;
  }
  const std::string line = brackmoor::common::json::to_string(boost::json::value(summary->to_json()));
  std::printf("%s\n", line.c_str());
  return 0;
}
