// How the web views paint: on the graphics card when one is there, on the CPU
// when the only GL is a software one (no render node, or software GL asked
// for), where WebKit's GL painting costs more memory and frame time than
// painting on the CPU.
#pragma once

#include <functional>
#include <string_view>

namespace brackmoor::shell {

/// WebKit's switch for painting on the CPU, read by its web processes.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

/// Whether to paint on the CPU: never when the person set the switch
/// themselves (their value stands); yes when LIBGL_ALWAYS_SOFTWARE asks for
/// software GL or the machine has no DRI render node.
bool paints_on_cpu(const std::function<const char*(const char*)>& variable, bool has_render_node);

/// Whether /dev/dri holds a render node (renderD*).
bool has_dri_render_node(std::string_view dri_folder = "/dev/dri");

/// Sets the switch for the web processes when `paints_on_cpu` says so. Called
/// first in the program, before any thread or web view starts.
void choose_web_painting();

}  // namespace brackmoor::shell
