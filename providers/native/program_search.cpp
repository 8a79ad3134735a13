/*
 * Splits a PATH value at its colons and keeps the absolute pieces, duplicates included:
 * "/usr/bin::bin:/opt" gives "/usr/bin" and "/opt".
 */
#include "providers/native/program_search.h"

namespace brackmoor::providers {

std::vector<std::filesystem::path> absolute_path_entries(std::string_view path_variable) {
  std::vector<std::filesystem::path> entries;
  for (;;) {
    const auto colon = path_variable.find(':');
    const std::filesystem::path entry(path_variable.substr(0, colon));
    if (entry.is_absolute()) entries.push_back(entry);
    // Checked after the entry is kept, so the last one counts too; going on would wrap npos + 1 to
    // 0, remove nothing and loop forever.
    if (colon == std::string_view::npos) break;
    path_variable.remove_prefix(colon + 1);
  }
  return entries;
}

}  // namespace brackmoor::providers
