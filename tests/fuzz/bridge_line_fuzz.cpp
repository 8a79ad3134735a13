// Fuzz target: one line from the shell as the link's reader sees it — the
// strict parse, then every routing test and label the reader and the
// session apply to the message.
#include "common/json/json.h"
#include "engine/desktop_link.h"
#include "engine/engine_log.h"
#include "engine/session.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brackmoor;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto parsed = common::json::parse(line, {.max_depth = 128});
  if (!parsed || !parsed->is_object()) return 0;
  const auto& message = parsed->get_object();
  (void)engine::is_quit_notice(message);
  (void)engine::is_window_close_notice(message);
  (void)engine::is_coalescable_notice(message);
  (void)engine::is_urgent_request(message);
  (void)engine::request_label(message);
  (void)engine::message_type_label(message.if_contains("type"));
  (void)common::json::as_u64_id(message.if_contains("id"));
  // What the engine writes back must measure exactly as it encodes.
  auto measured = engine::measure_message_line(*parsed);
  auto encoded = engine::encode_message_line(*parsed);
  if (measured && encoded && *measured != encoded->size()) __builtin_trap();
  return 0;
}
