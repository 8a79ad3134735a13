/*
 * Describes the host as a JSON object built from environment variables, uname, /etc/os-release and
 * file checks along PATH. No command is run: a tool counts as present when a matching executable
 * file exists. Each source has a fallback, so a missing one yields a default or an empty part
 * instead of an error.
 */
#include "shell/startup/host_environment.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>
#include <fstream>

#include "common/text/text.h"

namespace brackmoor::shell {

namespace host_environment_detail {

constexpr std::string_view kOs = "Linux";
constexpr std::string_view kArchitecture = "x64";
constexpr std::string_view kDefaultShell = "/bin/sh";

// A hit is a regular file with an execute bit, links followed.
bool is_tool(const std::string& path) {
  struct stat info {};
  // The mask 0111 accepts an execute bit for owner, group or others, so a hit does not prove that
  // this user may run the file. S_ISREG keeps out folders, which usually carry execute bits too.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// Strips one matching pair, so "24.04" in quotes becomes 24.04. A lone quote or a mismatched pair
// stays as it is, and backslash escapes are not decoded.
std::string unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// VERSION_ID of /etc/os-release, else "0".
std::string os_version_id() {
  std::ifstream file("/etc/os-release");
  std::string line;
  // An empty or invalid value does not stop the search; a later VERSION_ID line can still supply
  // one. A file that cannot be opened yields no lines.
  while (std::getline(file, line)) {
    constexpr std::string_view kKey = "VERSION_ID=";
    if (line.starts_with(kKey)) {
      std::string value = unquote(std::string_view(line).substr(kKey.size()));
      if (!value.empty() && common::text::is_valid_utf8(value)) return value;
    }
  }
  return "0";
}

// The kernel release follows in brackets, as in "24.04 (6.8.0)". If uname fails, the brackets stay
// empty.
std::string os_version() {
  std::string version = os_version_id();
  struct utsname names {};
  std::string release;
  if (::uname(&names) == 0) release = common::text::to_valid_utf8_lossy(names.release);
  version += " (";
  version += release;
  version += ')';
  return version;
}

}  // namespace host_environment_detail

std::vector<std::string> search_folders(std::string_view path_text) {
  std::vector<std::string> folders;
  // Only kept folders count towards the limit. "/usr/bin::bin:/opt" gives /usr/bin and /opt, as
  // empty and relative entries are skipped.
  while (folders.size() < kMaxSearchFolders) {
    const auto colon = path_text.find(':');
    const std::string_view entry = path_text.substr(0, colon);
    if (entry.starts_with('/')) folders.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    path_text.remove_prefix(colon + 1);
  }
  return folders;
}

boost::json::value probe_host_environment() {
  using namespace host_environment_detail;
  boost::json::array tools;
  if (const char* path = std::getenv("PATH")) {
    const auto folders = search_folders(path);
    for (std::string_view tool : kProbedTools) {
      for (const auto& folder : folders) {
        std::string candidate = folder;
        if (!candidate.ends_with('/')) candidate += '/';
        candidate += tool;
        if (is_tool(candidate)) {
          // The first hit is enough, so a tool found in several folders is listed once.
          tools.emplace_back(tool);
          break;
        }
      }
    }
  }
  const char* shell = std::getenv("SHELL");
  boost::json::object environment;
  environment["architecture"] = kArchitecture;
  environment["os"] = kOs;
  // Only an unset or invalid SHELL is replaced; an empty one is passed on as empty text.
  environment["shell"] = shell != nullptr && common::text::is_valid_utf8(shell) ? std::string_view(shell) : kDefaultShell;
  environment["tools"] = std::move(tools);
  environment["version"] = os_version();
  return environment;
}

}  // namespace brackmoor::shell
