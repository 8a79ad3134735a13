// The one web context of the program's windows, made by the program rather
// than WebKit's default, so that its web processes take the program's
// memory-pressure settings: past a share of the limit they let go of their
// caches, and past a higher share they also collect the script heap and
// give freed pages back, where WebKit's defaults reckon with the whole
// machine's memory and look only every 30 seconds.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitMemoryPressureSettings WebKitMemoryPressureSettings;

namespace brackmoor::shell {

/// What the windows' web processes are told of their memory.
struct WebMemoryPressure {
  /// The limit the thresholds are shares of, in MiB.
  unsigned limit_mib;
  /// The share past which caches are let go of.
  double conservative;
  /// The share past which everything that can be let go of is.
  double strict;
  /// How often the process looks at its memory, in seconds.
  double poll_seconds;
};

inline constexpr WebMemoryPressure kWebMemoryPressure{
    .limit_mib = 1024, .conservative = 0.1, .strict = 0.15, .poll_seconds = 3.0};

/// A new settings record of `pressure`, owned by the caller
/// (webkit_memory_pressure_settings_free).
WebKitMemoryPressureSettings* new_memory_pressure_settings(const WebMemoryPressure& pressure);

/// The windows' web context, made on the first call with
/// kWebMemoryPressure and the default context's website data (its local
/// storage and caches stay where they were). The network process is given
/// the same settings before it starts. User-interface thread only.
WebKitWebContext* shell_web_context();

}  // namespace brackmoor::shell
