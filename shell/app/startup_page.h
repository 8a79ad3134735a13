// The start-up page, carried inside the program: its four files, stored
// Brotli-compressed and decoded when served at "brackmoor-startup://localhost/".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brackmoor::shell {

/// The scheme of the start-up page.
inline constexpr std::string_view kStartupScheme = "brackmoor-startup";
/// The address the start-up window opens.
inline constexpr std::string_view kStartupPageAddress = "brackmoor-startup://localhost/";

/// One embedded file.
struct StartupPageFile {
  std::string_view path;                      ///< the served path, "/index.html"
  std::string_view mime;                      ///< its content type
  std::span<const std::uint8_t> compressed;   ///< its bytes, Brotli-compressed
};

/// The four files (generated at build time).
extern const StartupPageFile kStartupPageFiles[4];

/// A served file: its decoded bytes and content type.
struct StartupPageResponse {
  std::string body;
  std::string_view mime;
};

/// The file served at `path` ("/" is "/index.html"); nothing when no file
/// has that path or its bytes do not decode.
std::optional<StartupPageResponse> read_startup_page_file(std::string_view path);

/// The same for a full address: only host "localhost" of the scheme.
std::optional<StartupPageResponse> read_startup_page_address(std::string_view address);

}  // namespace brackmoor::shell
