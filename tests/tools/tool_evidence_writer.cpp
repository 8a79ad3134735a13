// Writes one stored tool result into a data folder with the engine's own
// writer, for the end-to-end tests that read it back through the engine.
// Usage: tool_evidence_writer <data folder> <chat id> <tool name> <text>
// Prints the stored record's summary as one JSON line.
#include "common/json/json.h"
#include "records/tool_evidence/tool_evidence_store.h"

#include <boost/json/value.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: tool_evidence_writer <data folder> <chat id> <tool name> <text>\n", stderr);
    return 2;
  }
  brackmoor::records::ToolEvidenceStore store(std::filesystem::path(argv[1]) / "tool-results");
  auto summary = brackmoor::records::write_tool_evidence(store, argv[2], argv[3], boost::json::value(argv[4]));
  if (!summary) {
    std::fprintf(stderr, "%s\n", summary.error().c_str());
    return 1;
  }
  const std::string line = brackmoor::common::json::to_string(boost::json::value(summary->to_json()));
  std::printf("%s\n", line.c_str());
  return 0;
}
