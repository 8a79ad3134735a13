// Access levels of projects and chats.
#include "app-core/records/access.h"

#include <algorithm>

namespace brackmoor::core {
namespace {

// The match is exact, so "Full", an empty text or a misspelling ends at Read, the lowest level,
// and never grants more.
AccessLevel named_level(std::string_view text) {
  if (text == "ask") return AccessLevel::Ask;
  if (text == "workspace") return AccessLevel::Workspace;
  if (text == "full") return AccessLevel::Full;
  return AccessLevel::Read;
}

}  // namespace

std::string_view access_level_text(AccessLevel level) {
  switch (level) {
    case AccessLevel::Read:
      return "read";
    case AccessLevel::Ask:
      return "ask";
    case AccessLevel::Workspace:
      return "workspace";
    case AccessLevel::Full:
      return "full";
  }
  return "read";
}

AccessLevel project_access_level(std::string_view project_access) { return named_level(project_access); }

AccessLevel chat_access_level(AccessLevel project, std::string_view chat_access) {
  // Has to come before named_level, which would read "inherit" as Read.
  if (chat_access == kInheritAccess) return project;
  // Relies on the enumerators running from least to most: project Ask with chat "full" gives Ask,
  // project Full with chat "workspace" gives Workspace.
  return std::min(project, named_level(chat_access));
}

std::string effective_access(const Project& project, const Chat& chat) {
  return std::string(access_level_text(chat_access_level(project_access_level(project.access), chat.access)));
}

}  // namespace brackmoor::core
