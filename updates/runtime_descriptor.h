// The installed runtime's descriptor, "native-runtime.json": what runtime
// this is and every payload file with its size, digest and executable mark.
// Both programs read it at their start; its format binds both.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updates/file_record.h"
#include "updates/update_error.h"

namespace brackmoor::updates {

/// Largest descriptor file read, in bytes.
inline constexpr std::uint64_t kMaxDescriptorBytes = 4'194'304;
/// The descriptor's file name inside the runtime root.
inline constexpr std::string_view kDescriptorFileName = "native-runtime.json";

/// The content of "native-runtime.json", members in their declared order.
struct RuntimeDescriptor {
  std::string baseline_version;     ///< version of the installed runtime
  std::string runtime_family;       ///< "runtimeFamily": SHA-256 text naming the family
  std::uint32_t host_protocol = 0;  ///< "hostProtocol"
  std::uint32_t data_schema = 0;    ///< "dataSchema"
  std::string platform;             ///< must be kPlatform
  std::string architecture;         ///< must be kArchitecture
  std::optional<std::string>
      baseline_agent;            ///< "baselineAgent": payload path of the engine program
  FileRecordMap baseline_files;  ///< every payload file, by payload path
  friend bool operator==(const RuntimeDescriptor&, const RuntimeDescriptor&) = default;
};

/// Reads the descriptor file: a regular file (never a link) of at most
/// 4 MiB whose size does not change while it is read, parsed strictly.
std::expected<RuntimeDescriptor, UpdateError> read_runtime_descriptor(
    const std::filesystem::path& path);

/// Parses a whole descriptor text: one object (or eight-value array), only
/// whitespace around it. A refusal is "invalid trusted descriptor: {fault}
/// at line {l} column {c}". No member's value is tested here.
std::expected<RuntimeDescriptor, UpdateError> parse_runtime_descriptor_json(std::string_view text);

/// Accepts a descriptor before the desktop shell uses it: the family digest,
/// the strict version, the running platform and architecture, the file
/// list in its runtime form, and the baseline agent when there is one.
std::expected<void, UpdateError> check_runtime_descriptor(const RuntimeDescriptor& descriptor);

/// The baseline agent must lie under "agent/", be listed and be marked executable.
std::expected<void, UpdateError> check_baseline_agent(std::string_view agent,
                                                      const FileRecordMap& files);

}  // namespace brackmoor::updates
