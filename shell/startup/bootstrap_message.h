// The first line the shell writes to a new engine: where its runtime and
// data live, which shell started it, the vault key, the displays and the
// host environment.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::shell {

/// A path that cannot be written as JSON text; {} is the path with its
/// invalid bytes replaced.
inline constexpr std::string_view kPathNotUtf8Text = "This path is not valid UTF-8 text: {}";

/// What the message carries.
struct BootstrapInputs {
  std::filesystem::path root;           ///< the chosen runtime's folder
  std::filesystem::path profile;        ///< the data folder
  std::filesystem::path executable;     ///< the shell's own program
  std::filesystem::path baseline_root;  ///< the installation's runtime folder
  std::string version;                  ///< the chosen runtime's version
  std::uint32_t host_pid = 0;           ///< the shell's process id
  const std::optional<std::string>* master_key = nullptr;  ///< the vault key, none for null
  const boost::json::value* monitors = nullptr;            ///< the display layout (an array)
  const boost::json::value* environment = nullptr;         ///< probe_host_environment's object
};

/// The message as one line of JSON text in the shell's form (members in
/// ascending byte order), or the error text for a path that is not UTF-8.
/// The caller wipes the text once it was written: it holds the key.
std::expected<std::string, std::string> build_bootstrap_line(const BootstrapInputs& inputs);

}  // namespace brackmoor::shell
