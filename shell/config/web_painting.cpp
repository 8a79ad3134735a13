/*
 * Decides from two environment variables and the render node listing whether web views paint on
 * the CPU, and sets the switch through set_for_web_processes only for a yes; a no leaves the
 * environment alone.
 */
#include "shell/config/web_painting.h"

#include "shell/config/web_processes.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace brackmoor::shell {

bool paints_on_cpu(const std::function<const char*(const char*)>& variable, bool has_render_node) {
  if (variable(kCpuPaintingVariable) != nullptr) return false;
  if (const char* software = variable("LIBGL_ALWAYS_SOFTWARE"); software != nullptr) {
    const std::string_view value(software);
    // Empty, 0 and false fall through to the render node check; the comparison is case-sensitive,
    // so False still asks for software GL.
    if (!value.empty() && value != "0" && value != "false") return true;
  }
  return !has_render_node;
}

bool has_dri_render_node(std::string_view dri_folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(std::filesystem::path(dri_folder), error);
  if (error) return false;
  for (const auto& entry : entries) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void choose_web_painting() {
  if (paints_on_cpu([](const char* name) { return std::getenv(name); }, has_dri_render_node()))
    set_for_web_processes(kCpuPaintingVariable, "1");
}

}  // namespace brackmoor::shell
