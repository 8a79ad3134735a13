// Fuzz target: one line from the shell as the link's reader sees it — the
// strict parse into the link's parsed-line memory, then every routing test
// and label the reader and the session apply to the message. The reader
// uses that memory for large lines only; here every line does, and its
// threshold is low enough that fuzzed lines reach its kept blocks too.
#include "common/json/json.h"
#include "engine/link/desktop_link.h"
#include "engine/link/engine_log.h"
#include "engine/link/parsed_line_memory.h"
#include "engine/session.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace {

using namespace brackmoor;

constexpr std::size_t kFuzzLargeBlockMin = 256;
constexpr std::size_t kFuzzKeptBudget = 1 << 20;

// One memory for every line, as the link has: kept blocks serve later lines.
struct LineMemory {
  std::shared_ptr<engine::ParsedLineMemory> memory =
      std::make_shared<engine::ParsedLineMemory>(kFuzzLargeBlockMin, kFuzzKeptBudget, nullptr);
  boost::json::storage_ptr storage = engine::ParsedLineMemory::storage(memory);
};

void route(std::string_view line, const boost::json::storage_ptr& storage) {
  auto parsed = common::json::parse(line, {.max_depth = 128, .storage = storage});
  if (!parsed || !parsed->is_object()) return;
  const auto& message = parsed->get_object();
  (void)engine::is_quit_notice(message);
  (void)engine::is_window_close_notice(message);
  (void)engine::is_coalescable_notice(message);
  (void)engine::main_window_method(message);
  (void)engine::request_label(message);
  (void)engine::message_type_label(message.if_contains("type"));
  (void)common::json::as_u64_id(message.if_contains("id"));
  // What the engine writes back must measure exactly as it encodes.
  auto measured = engine::measure_message_line(*parsed);
  auto encoded = engine::encode_message_line(*parsed);
  if (measured && encoded && *measured != encoded->size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const LineMemory line_memory;
  route(std::string_view(reinterpret_cast<const char*>(data), size), line_memory.storage);
  // Whether the parse held or failed, every large block came back.
  if (line_memory.memory->blocks_in_use() != 0) __builtin_trap();
  return 0;
}
