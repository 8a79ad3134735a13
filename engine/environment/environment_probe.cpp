/*
 * Condenses a project's surroundings into a JSON receipt from a handful of process variables and
 * file metadata. probe_environment settles the shell first, because the same text goes into both
 * the id and the receipt; environment_id then collects lines and hashes them, while path_state
 * describes the marker files, the path the operation named and the program found on PATH. File
 * contents are not read, so a change shows through size, modification time or presence. What
 * cannot be read becomes null or adds no line, and nothing is kept between calls.
 */
#include "engine/environment/environment_probe.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::engine::environment_unit {

namespace {

namespace bj = boost::json;
namespace ct = common::text;

constexpr std::string_view kProbeOs = "linux";
constexpr std::string_view kProbeArchitecture = "x86_64";
constexpr std::string_view kFallbackShell = "/bin/sh";

// The project's package manifests, lock files and environment folders, in
// fingerprint order.
constexpr std::array<std::string_view, 12> kEnvironmentMarkers = {
    "package.json",     "package-lock.json", "pnpm-lock.yaml", "yarn.lock",        "node_modules", "pyproject.toml",
    "requirements.txt", "uv.lock",           "Cargo.lock",     ".venv/pyvenv.cfg", ".venv/lib",    "venv/lib"};
// The virtual environments' library folders whose entries' site-packages count.
constexpr std::array<std::string_view, 2> kSitePackageParents = {".venv/lib", "venv/lib"};
// Counts listing entries whether or not they hold a site-packages folder, and so bounds the work
// at 20 path states per library folder.
constexpr std::size_t kSitePackageEntries = 20;
constexpr std::string_view kSitePackagesFolder = "site-packages";

// A variable set to nothing comes back as an empty string, distinct from an unset one. The text is
// copied because a later change to the environment may overwrite what getenv points to.
std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The variable's text when it is set and valid UTF-8, else the fallback.
std::string utf8_variable_or(const std::optional<std::string>& value, std::string_view fallback) {
  // Bad bytes are refused here rather than repaired, unlike PATH in environment_id. An empty value
  // counts as set, so it does not take the fallback.
  if (value && ct::is_valid_utf8(*value)) return *value;
  return std::string(fallback);
}

std::string joined_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // An empty folder gets no slash, which would turn a relative name into an absolute one; "/opt/"
  // and "tool" give "/opt/tool", without a doubled slash.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Decimal text of seconds * 10^9 + nanoseconds, for non-negative seconds,
// without an intermediate that could overflow.
std::string nanoseconds_text(long long seconds, long nanoseconds) {
  // Without this case 0 s and 42 ns would read "0000000042" instead of "42".
  if (seconds == 0) return std::to_string(nanoseconds);
  std::string fraction = std::to_string(nanoseconds);
  // The fraction is padded to nine digits: 1700000000 s and 5 ns give "1700000000", eight zeros
  // and "5". Nanoseconds must lie in 0 to 999999999, or the unsigned pad length would wrap.
  return std::to_string(seconds) + std::string(9 - fraction.size(), '0') + fraction;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The path states of the site-packages folders of the first entries of a
// virtual environment's library folder, in listing order.
void append_site_package_lines(std::vector<std::string>& lines, const std::string& folder) {
  // opendir would stop at the NUL and list a different, shorter path.
  if (folder.find('\0') != std::string::npos) return;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  // No folder means no lines at all, not a "null" line; the library folder's own absence already
  // shows in its marker line.
  if (!dir) return;
  std::size_t used = 0;
  while (used < kSitePackageEntries) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // An entry without site-packages, such as a plain file, still adds a "null" line and uses up
    // one of the places.
    lines.push_back(common::json::to_string(path_state(joined_path(joined_path(folder, name), kSitePackagesFolder))));
    ++used;
  }
}

// The order and number of lines are part of the id: seven host and project lines, one per marker,
// then up to 20 per library folder. Adding, dropping or moving a line changes the id of an
// unchanged project, which then no longer matches receipts made earlier.
std::string environment_id(const core::ProjectRef& project, const ProbeVariables& variables, std::string_view shell) {
  std::vector<std::string> lines;
  lines.emplace_back(kProbeOs);
  lines.emplace_back(kProbeArchitecture);
  lines.emplace_back(shell);
  lines.push_back(variables.path ? ct::to_valid_utf8_lossy(*variables.path) : std::string());
  lines.push_back(project.root);
  lines.push_back(utf8_variable_or(variables.virtual_env, ""));
  lines.push_back(utf8_variable_or(variables.conda_prefix, ""));
  for (std::string_view marker : kEnvironmentMarkers) {
    lines.push_back(common::json::to_string(path_state(joined_path(project.root, marker))));
  }
  for (std::string_view parent : kSitePackageParents) {
    append_site_package_lines(lines, joined_path(project.root, parent));
  }
  std::string fingerprint;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) fingerprint += '\n';
    fingerprint += lines[i];
  }
  return common::crypto::sha256_hex(std::string_view(fingerprint));
}

// A regular file (links followed) with an execute bit.
bool is_executable_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// The first executable named `program` in an absolute folder of PATH. A
// name with a slash is no search-path name, and a NUL would cut it short.
std::optional<std::string> find_on_search_path(std::string_view program, const std::optional<std::string>& path) {
  if (program.empty() || !path) return std::nullopt;
  // The length is given because a view made from the bare literal would end before its NUL and let
  // such names through.
  if (program.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    // Without a further colon the count is npos and the folder is the whole remainder, so the last
    // entry is still tried before the loop ends.
    const std::string_view folder = rest.substr(0, colon);
    // Empty and relative entries are passed over, so the result does not hang on the process's
    // working folder.
    if (folder.starts_with('/') && folder.find('\0') == std::string_view::npos) {
      std::string candidate = joined_path(folder, program);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

ProbeVariables current_probe_variables() {
  return ProbeVariables{.shell = environment_variable("SHELL"),
                        .path = environment_variable("PATH"),
                        .virtual_env = environment_variable("VIRTUAL_ENV"),
                        .conda_prefix = environment_variable("CONDA_PREFIX")};
}

bj::value path_state(std::string_view path) {
  const std::string text(path);
  struct stat info {};
  // The NUL test comes first: stat would see "/" for "/\0etc" and report on the wrong path.
  if (text.find('\0') != std::string::npos || ::stat(text.c_str(), &info) != 0) return nullptr;
  // Members keep their insertion order when written out, and that text enters the fingerprint, so
  // reordering or adding members changes ids.
  bj::object state;
  state["bytes"] = static_cast<std::uint64_t>(info.st_size);
  // nanoseconds_text takes non-negative seconds only, so an earlier time is null while the size is
  // kept.
  if (info.st_mtim.tv_sec < 0) {
    state["modified"] = nullptr;
  } else {
    state["modified"] = nanoseconds_text(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  }
  return state;
}

bj::object probe_environment(const core::ProjectRef& project, const bj::value& operation,
                             const ProbeVariables& variables) {
  const std::string shell = utf8_variable_or(variables.shell, kFallbackShell);
  // An operation that is no object leaves both members unset, which ends in null states rather
  // than an error.
  const bj::object* fields = operation.if_object();
  const std::optional<std::string_view> capability =
      fields != nullptr ? common::json::string_member(*fields, "capability") : std::nullopt;
  const std::optional<std::string_view> named_path =
      fields != nullptr ? common::json::string_member(*fields, "path") : std::nullopt;
  // A missing capability becomes the empty name, which the search refuses.
  const std::optional<std::string> executable = find_on_search_path(capability.value_or(""), variables.path);

  bj::object receipt;
  receipt["id"] = environment_id(project, variables, shell);
  receipt["os"] = kProbeOs;
  receipt["architecture"] = kProbeArchitecture;
  receipt["shell"] = shell;
  receipt["pathState"] = named_path ? path_state(*named_path) : bj::value(nullptr);
  receipt["executableState"] = executable ? path_state(*executable) : bj::value(nullptr);
  // Only the reported text is repaired; the state above was read through the raw bytes, so a
  // program in a folder that is not UTF-8 still has one.
  receipt["resolvedExecutable"] = executable ? bj::value(ct::to_valid_utf8_lossy(*executable)) : bj::value(nullptr);
  return receipt;
}

}  // namespace brackmoor::engine::environment_unit
