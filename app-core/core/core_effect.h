// What a host action answers: its reply and the changes it asks the core to
// make once it has answered.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <variant>
#include <vector>

namespace brackmoor::core {

/// A workspace mutation, applied as the dispatcher would.
struct MutationEffect {
  std::string operation;
  boost::json::value value;
};
/// One entry of the settings map.
struct SettingEffect {
  std::string name;
  boost::json::value value;
};
/// The Git provider a project uses.
struct ProjectGitProviderEffect {
  std::string project_id;
  std::string provider_id;
};
/// A message added to a chat.
struct ChatMessageEffect {
  std::string chat_id;
  boost::json::value message;
};
/// A fresh state view for the main window.
struct StateRefreshEffect {};
/// A change a host action asks the core to make once it has answered.
using CoreEffect =
    std::variant<MutationEffect, SettingEffect, ProjectGitProviderEffect, ChatMessageEffect, StateRefreshEffect>;

/// A host action's answer.
struct HostActionOutcome {
  boost::json::value value;  ///< the reply; null when the action has nothing to say
  std::vector<CoreEffect> effects;
};

}  // namespace brackmoor::core
