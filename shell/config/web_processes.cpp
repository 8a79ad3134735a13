/*
 * Sets variables in the program's own environment and records their names in one list, which the
 * filter later uses to leave them out of a copied environment.
 */
#include "shell/config/web_processes.h"

#include <cstdlib>
#include <string_view>

namespace brackmoor::shell {

namespace {

std::vector<std::string>& set_here() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void set_for_web_processes(const char* name, const char* value) {
  if (std::getenv(name) != nullptr) return;
  // Recorded only once setenv has succeeded; a repeated call stops at the check above while the
  // variable stays set, so the name is not listed twice.
  if (::setenv(name, value, 0) == 0) set_here().emplace_back(name);
}

const std::vector<std::string>& variables_for_web_processes() { return set_here(); }

std::vector<std::string> without_web_process_variables(char* const* environment) {
  std::vector<std::string> kept;
  for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Without an equals sign find gives npos, and the whole entry is taken as the name.
    const std::string_view name = text.substr(0, text.find('='));
    bool ours = false;
    for (const std::string& set : set_here()) ours = ours || name == set;
    if (!ours) kept.emplace_back(text);
  }
  return kept;
}

void choose_web_script_heap() { set_for_web_processes(kScriptHeapVariable, "0"); }

}  // namespace brackmoor::shell
