#include "shell/entry/shell_main.h"

#include <string_view>

#include "shell/helpers/helper_frame.h"

namespace brackmoor::shell {

namespace shell_main_detail {
constexpr std::string_view kStartFailurePrefix = "Could not start Wrenhollow: ";
constexpr std::string_view kNoWindowedApplicationText =
    "this build of the desktop program serves helper requests only and has no application window";
}  // namespace shell_main_detail

int run_shell_application() {
  using namespace shell_main_detail;
  std::string line(kStartFailurePrefix);
  line += kNoWindowedApplicationText;
  return fail(line);
}

int shell_main(int argc, char** argv) {
  // Only the first argument counts, compared whole and case-sensitively, in
  // this order.
  const std::string_view first = argc > 1 && argv[1] != nullptr ? std::string_view(argv[1]) : std::string_view();
  if (first == kImageOperationFlag) {
    silence_library_logging();
    return run_image_operation_helper();
  }
  if (first == kLegacyKeyFlag) {
    silence_library_logging();
    return run_legacy_key_helper();
  }
  if (first == kFileIconFlag) {
    silence_library_logging();
    return run_file_icon_helper();
  }
  return run_shell_application();
}

}  // namespace brackmoor::shell
