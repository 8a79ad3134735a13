#include "providers/native/native_host.h"

#include <utility>

namespace brackmoor::providers {

void emit_native_event(NativeHost& host, NativeEvent event) {
  try {
    host.emit_event(std::move(event));
  } catch (...) {
    // A broken event sink loses the event; the driver's round goes on.
  }
}

void emit_native_text_delta(NativeHost& host, std::string_view delta, std::optional<std::string_view> block_id) {
  try {
    host.emit_text_delta(delta, block_id);
  } catch (...) {
    // As above.
  }
}

void NativeHost::emit_text_delta(std::string_view delta, std::optional<std::string_view> block_id) {
  emit_event(native_event::Delta{std::string(delta),
                                 block_id ? std::optional<std::string>(*block_id) : std::nullopt});
}

}  // namespace brackmoor::providers
