// An engine core for the controller's tests: settings, readiness, chats and
// names the test sets, and a record of what the controller stored and opened.
#pragma once

#include "pets/controller/pet_host.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::pets::testing {

/// A `PetHost` over values the test sets. The controller may call it from
/// its own thread while the test reads it: every member takes one lock.
/// Starts with the default settings, ready, the assistant named
/// "Assistant", no chats, no current chat and no projects.
class RecordingPetHost final : public PetHost {
 public:
  PetSettings settings() override;
  /// Records the settings at the call; on success they become the settings.
  common::async::Task<PetOutcome<void>> save_settings(PetSettings settings) override;
  bool is_ready() override;
  std::string assistant_name() override;
  /// Records the id looked up.
  std::optional<ChatSnapshot> find_chat(const std::string& chat_id) override;
  /// The chat set as current, while it exists.
  std::optional<ChatSnapshot> current_chat() override;
  std::optional<std::string> project_name(const std::optional<std::string>& project_id) override;
  /// Records the id at the call. Without an answer set: "Chat not found." for
  /// an id that names no chat; otherwise the chat becomes current and the
  /// answer is an empty object.
  common::async::Task<PetOutcome<boost::json::value>> open_chat(std::optional<std::string> chat_id) override;

  void set_settings(PetSettings settings);
  void set_ready(bool ready);
  void set_assistant_name(std::string name);
  /// Adds the chat, or replaces the one with its id.
  void put_chat(ChatSnapshot chat);
  void remove_chat(std::string_view chat_id);
  /// The id of the workspace's active chat; none for no active chat.
  void set_current_chat(std::optional<std::string> chat_id);
  void set_project_name(std::string project_id, std::string name);
  /// What the next saves answer: success when none.
  void set_save_failure(std::optional<std::string> error);
  /// What open_chat answers from now on, in place of its own rule.
  void set_open_chat_answer(PetOutcome<boost::json::value> answer);

  /// Every save_settings call's settings, in order.
  std::vector<PetSettings> saved_settings();
  /// Every open_chat call's chat id, in order.
  std::vector<std::optional<std::string>> opened_chats();
  /// Every find_chat call's chat id, in order.
  std::vector<std::string> chat_lookups();

 private:
  std::mutex mutex_;
  PetSettings settings_ = default_pet_settings();
  bool ready_ = true;
  std::string assistant_name_ = "Assistant";
  std::map<std::string, ChatSnapshot, std::less<>> chats_;
  std::optional<std::string> current_chat_;
  std::map<std::string, std::string, std::less<>> project_names_;
  std::optional<std::string> save_failure_;
  std::optional<PetOutcome<boost::json::value>> open_chat_answer_;
  std::vector<PetSettings> saved_;
  std::vector<std::optional<std::string>> opened_;
  std::vector<std::string> lookups_;
};

}  // namespace brackmoor::pets::testing
