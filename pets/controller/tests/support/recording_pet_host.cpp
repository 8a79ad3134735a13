/*
 * Every call reads or changes plain members under one mutex, and the test's setters write the same
 * members the controller's calls read. The two task-returning calls are ordinary functions, not
 * coroutines: they record and apply their effect before returning, then hand back a task that only
 * carries the outcome. The lock is thus released before anyone awaits. Records are returned as
 * copies, so a test can walk them while the controller keeps calling.
 */
#include "pets/controller/tests/support/recording_pet_host.h"

#include <boost/json/object.hpp>

#include <utility>

namespace brackmoor::pets::testing {

namespace bj = boost::json;

namespace {

// The answer, ready when awaited: the work was done at the call.
template <class T>
common::async::Task<T> answered(T outcome) {
  // The outcome is taken by value and so lives in the coroutine's frame, valid however late the
  // task is awaited.
  co_return outcome;
}

}  // namespace

PetSettings RecordingPetHost::settings() {
  std::scoped_lock lock(mutex_);
  return settings_;
}

common::async::Task<PetOutcome<void>> RecordingPetHost::save_settings(PetSettings settings) {
  std::scoped_lock lock(mutex_);
  // Recorded before the failure check, so a refused save still shows in saved_settings() while
  // settings() keeps its old value.
  saved_.push_back(settings);
  if (save_failure_) return answered<PetOutcome<void>>(std::unexpected(*save_failure_));
  settings_ = std::move(settings);
  return answered<PetOutcome<void>>({});
}

bool RecordingPetHost::is_ready() {
  std::scoped_lock lock(mutex_);
  return ready_;
}

std::string RecordingPetHost::assistant_name() {
  std::scoped_lock lock(mutex_);
  return assistant_name_;
}

std::optional<ChatSnapshot> RecordingPetHost::find_chat(const std::string& chat_id) {
  std::scoped_lock lock(mutex_);
  // Lookups that find nothing are recorded too.
  lookups_.push_back(chat_id);
  const auto found = chats_.find(chat_id);
  if (found == chats_.end()) return std::nullopt;
  return found->second;
}

std::optional<ChatSnapshot> RecordingPetHost::current_chat() {
  std::scoped_lock lock(mutex_);
  if (!current_chat_) return std::nullopt;
  // The current chat is kept as an id and resolved at each call, so it reflects the latest
  // put_chat(). This read isn't added to the lookups.
  const auto found = chats_.find(*current_chat_);
  if (found == chats_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> RecordingPetHost::project_name(const std::optional<std::string>& project_id) {
  std::scoped_lock lock(mutex_);
  // Must come before the dereference below; no id and an unknown id give the same result.
  if (!project_id) return std::nullopt;
  const auto found = project_names_.find(*project_id);
  if (found == project_names_.end()) return std::nullopt;
  return found->second;
}

common::async::Task<PetOutcome<bj::value>> RecordingPetHost::open_chat(std::optional<std::string> chat_id) {
  std::scoped_lock lock(mutex_);
  opened_.push_back(chat_id);
  // A programmed answer wins over everything below, so the current chat stays as it was even if
  // that answer is a success.
  if (open_chat_answer_) return answered(*open_chat_answer_);
  // Without an id the call succeeds and leaves the current chat unchanged. An unknown id fails
  // before the assignment, so it doesn't disturb the current chat either.
  if (chat_id) {
    if (!chats_.contains(*chat_id)) return answered<PetOutcome<bj::value>>(std::unexpected("Chat not found."));
    current_chat_ = chat_id;
  }
  return answered<PetOutcome<bj::value>>(bj::value(bj::object()));
}

void RecordingPetHost::set_settings(PetSettings settings) {
  std::scoped_lock lock(mutex_);
  // Not added to the saved record, which holds only what came through save_settings().
  settings_ = std::move(settings);
}

void RecordingPetHost::set_ready(bool ready) {
  std::scoped_lock lock(mutex_);
  ready_ = ready;
}

void RecordingPetHost::set_assistant_name(std::string name) {
  std::scoped_lock lock(mutex_);
  assistant_name_ = std::move(name);
}

void RecordingPetHost::put_chat(ChatSnapshot chat) {
  std::scoped_lock lock(mutex_);
  // The key gets its own copy of the id, because the chat is moved into the map in the same call
  // and keeps its id.
  std::string id = chat.id;
  chats_.insert_or_assign(std::move(id), std::move(chat));
}

void RecordingPetHost::remove_chat(std::string_view chat_id) {
  std::scoped_lock lock(mutex_);
  // An unknown id is ignored. The current id isn't cleared: if the removed chat was current,
  // current_chat() gives nothing until a chat with that id is put back.
  if (const auto found = chats_.find(chat_id); found != chats_.end()) chats_.erase(found);
}

void RecordingPetHost::set_current_chat(std::optional<std::string> chat_id) {
  std::scoped_lock lock(mutex_);
  // The id isn't checked against the chats, so it may be set before the chat is added.
  current_chat_ = std::move(chat_id);
}

void RecordingPetHost::set_project_name(std::string project_id, std::string name) {
  std::scoped_lock lock(mutex_);
  project_names_.insert_or_assign(std::move(project_id), std::move(name));
}

void RecordingPetHost::set_save_failure(std::optional<std::string> error) {
  std::scoped_lock lock(mutex_);
  // Stays in force for every later save until set to none.
  save_failure_ = std::move(error);
}

void RecordingPetHost::set_open_chat_answer(PetOutcome<bj::value> answer) {
  std::scoped_lock lock(mutex_);
  open_chat_answer_ = std::move(answer);
}

std::vector<PetSettings> RecordingPetHost::saved_settings() {
  std::scoped_lock lock(mutex_);
  return saved_;
}

std::vector<std::optional<std::string>> RecordingPetHost::opened_chats() {
  std::scoped_lock lock(mutex_);
  return opened_;
}

std::vector<std::string> RecordingPetHost::chat_lookups() {
  std::scoped_lock lock(mutex_);
  return lookups_;
}

}  // namespace brackmoor::pets::testing
