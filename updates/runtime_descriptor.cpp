/*
 * Loads the installed runtime's descriptor from disk and judges it in two separate stages. The
 * file is read under a size limit and parsed strictly into a RuntimeDescriptor; its values are
 * tested only by a second call. A well-formed descriptor naming another platform therefore parses
 * without error, so check_runtime_descriptor must pass before the members are relied on. No state
 * is kept between calls.
 */
#include "updates/runtime_descriptor.h"

#include <array>

#include "updates/digests.h"
#include "updates/payload_paths.h"
#include "updates/platform.h"
#include "updates/real_directory.h"
#include "updates/record_reader.h"
#include "updates/regular_file.h"
#include "updates/versions.h"

namespace brackmoor::updates {

namespace {

constexpr std::string_view kNotRegularOrTooLarge = "file is not regular or exceeds byte limit";
constexpr std::string_view kChangedWhileRead = "file changed while being read";

// An entry's position is the index read_field switches on, so adding or moving a name here means
// changing the cases there too. Only baselineAgent is marked false, and it is the one member held
// as an optional.
constexpr std::array<RecordField, 8> kDescriptorFields{{
    {"baseline_version", true},
    {"runtimeFamily", true},
    {"hostProtocol", true},
    {"dataSchema", true},
    {"platform", true},
    {"architecture", true},
    {"baselineAgent", false},
    {"baseline_files", true},
}};

// Fills a local descriptor through read_field, which captures it by reference, and returns it only
// once the whole record was read, so a failed field never hands the caller a half-filled one.
ReadResult<RuntimeDescriptor> read_descriptor(RecordReader& reader) {
  RuntimeDescriptor descriptor;
  auto read_text = [](RecordReader& r, std::string& into) -> ReadResult<void> {
    auto text = r.read_string();
    if (!text) return std::unexpected(text.error());
    into = std::move(*text);
    return {};
  };
  auto read_number = [](RecordReader& r, std::uint32_t& into) -> ReadResult<void> {
    auto value = r.read_u32();
    if (!value) return std::unexpected(value.error());
    into = *value;
    return {};
  };
  auto read_field = [&](std::size_t index, RecordReader& r) -> ReadResult<void> {
    switch (index) {
      case 0:
        return read_text(r, descriptor.baseline_version);
      case 1:
        return read_text(r, descriptor.runtime_family);
      case 2:
        return read_number(r, descriptor.host_protocol);
      case 3:
        return read_number(r, descriptor.data_schema);
      case 4:
        return read_text(r, descriptor.platform);
      case 5:
        return read_text(r, descriptor.architecture);
      case 6:
        return read_optional_text(r, descriptor.baseline_agent);
      default: {
        auto files = read_file_record_map(r);
        if (!files) return std::unexpected(files.error());
        descriptor.baseline_files = std::move(*files);
        return {};
      }
    }
  };
  if (auto ok = read_record(reader, "RuntimeDescriptor", kDescriptorFields, read_field); !ok) {
    return std::unexpected(ok.error());
  }
  return descriptor;
}

}  // namespace

std::expected<RuntimeDescriptor, UpdateError> parse_runtime_descriptor_json(std::string_view text) {
  RecordReader reader(text);
  auto descriptor = read_descriptor(reader);
  // finish is asked only after a good record; when the record itself failed, end stays a success
  // and the fault reported below is the record's.
  ReadResult<void> end = descriptor ? reader.finish() : ReadResult<void>{};
  if (!descriptor || !end) {
    const RecordReadError& fault = descriptor ? end.error() : descriptor.error();
    return std::unexpected(
        UpdateError::invalid_metadata("invalid trusted descriptor: " + fault.display()));
  }
  return std::move(*descriptor);
}

std::expected<RuntimeDescriptor, UpdateError> read_runtime_descriptor(
    const std::filesystem::path& path) {
  auto file = open_regular_file(path, kNotRegularOrTooLarge);
  if (!file) return std::unexpected(file.error());
  if (file->size > kMaxDescriptorBytes) {
    return std::unexpected(UpdateError::invalid_metadata(std::string(kNotRegularOrTooLarge)));
  }
  auto bytes = read_bounded(file->fd.get(), kMaxDescriptorBytes);
  if (!bytes) return std::unexpected(bytes.error());
  auto changed = [] { return UpdateError::invalid_metadata(std::string(kChangedWhileRead)); };
  // A file of 1,000 bytes at opening that yields only 990 is refused here; the second size query
  // then catches a length that changed by the end of the read.
  if (bytes->size() != file->size) return std::unexpected(changed());
  auto size_after = file_size(file->fd.get());
  if (!size_after) return std::unexpected(size_after.error());
  if (*size_after != file->size) return std::unexpected(changed());
  file->fd.reset();
  return parse_runtime_descriptor_json(*bytes);
}

// The first failing check decides the error. host_protocol and data_schema are not judged here;
// verify_signed_manifest compares them with a manifest's.
std::expected<void, UpdateError> check_runtime_descriptor(const RuntimeDescriptor& descriptor) {
  if (auto ok = check_sha256_hex(descriptor.runtime_family); !ok) return ok;
  if (auto ok = check_strict_version(descriptor.baseline_version); !ok) return ok;
  if (descriptor.platform != kPlatform || descriptor.architecture != kArchitecture) {
    return std::unexpected(UpdateError::incompatible());
  }
  if (auto ok = check_inventory_path(descriptor.baseline_files, true); !ok) return ok;
  if (descriptor.baseline_agent) {
    return check_baseline_agent(*descriptor.baseline_agent, descriptor.baseline_files);
  }
  return {};
}

std::expected<void, UpdateError> check_baseline_agent(std::string_view agent,
                                                      const FileRecordMap& files) {
  // The folder is tested before the lookup, so "frontend/tool" is refused here even when it is
  // listed and executable.
  if (!agent.starts_with("agent/")) {
    return std::unexpected(UpdateError::invalid_metadata("baseline agent must be under agent/"));
  }
  const auto found = files.find(std::string(agent));
  if (found == files.end()) {
    return std::unexpected(
        UpdateError::invalid_metadata("baseline agent is absent from inventory"));
  }
  if (!found->second.executable) {
    return std::unexpected(
        UpdateError::invalid_metadata("baseline agent is not marked executable"));
  }
  return {};
}

}  // namespace brackmoor::updates
