/*
 * Builds the whole context from compiled-in constants, so the version text is the one input
 * checked here: if it does not parse, the error returned names both the text and the parser's
 * message, and no context comes out.
 */
#include "shell/config/shell_config.h"

namespace brackmoor::shell {

std::expected<ShellContext, std::string> generate_shell_context() {
  ShellContext context;
  ShellConfig& config = context.config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kShellVersion);
  config.identifier = std::string(kApplicationId);
  config.bundle_icons = {"../build/native-icons/32x32.png", "../build/native-icons/128x128.png",
                         "../build/native-icons/icon.icns", "../build/native-icons/icon.ico"};

  auto version = parse_semantic_version(kShellVersion);
  if (!version) return std::unexpected("invalid version " + std::string(kShellVersion) + ": " + version.error());
  context.package.name = config.product_name;
  context.package.version = std::move(*version);
  context.package.authors = "";
  context.package.description = "";
  context.package.package_name = std::string(kPackageName);
  // A view only: copies of the context share the same pixels.
  context.default_window_icon = default_window_icon();
  return context;
}

}  // namespace brackmoor::shell
