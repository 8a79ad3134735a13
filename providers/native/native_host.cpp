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

}  // namespace brackmoor::providers
