// Fuzz target: the bootstrap reader. The input is a bootstrap line, a line
// feed, then the text of a runtime descriptor.
#include "common/json/json.h"
#include "engine/bootstrap.h"
#include "updates/runtime_descriptor.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brackmoor;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view line = input.substr(0, input.find('\n'));
  std::string_view descriptor =
      line.size() < input.size() ? input.substr(line.size() + 1) : std::string_view{};

  auto parsed = common::json::parse(line, {.max_depth = 128});
  if (parsed && parsed->is_object()) {
    auto& message = parsed->get_object();
    (void)engine::take_master_key(message);
    for (auto key : {"baselineRoot", "profile", "root", "executable"}) {
      (void)engine::read_bootstrap_path(message, key);
    }
  }
  if (auto read = updates::parse_runtime_descriptor_json(descriptor)) {
    (void)updates::check_runtime_descriptor(*read);
  }
  return 0;
}
