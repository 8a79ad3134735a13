// A chat's record kept in parts from one indexing run to the next: its
// members and its messages' JSON forms, each message with the digest of its
// written form (and, up to kKeptWrittenBytes in all, that form itself) once
// a run has taken it. A caller that knows which of a chat's messages are
// unchanged since its last run keeps those and appends only the rest, so a
// run of a long chat that changed at its end makes the JSON form, the
// written form and the digest of its last messages alone. Indexing it
// (index_chat) writes what indexing the whole JSON form writes.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brackmoor::records {

/// The most of its messages' written forms a record keeps, in bytes; the
/// messages past it are written out again for each run.
inline constexpr std::size_t kKeptWrittenBytes = 2 * 1024 * 1024;

class ChatRecord {
 public:
  /// The chat's JSON form but its messages: the messages held here stand in
  /// the place of its "messages" array, whatever that array holds (a record
  /// without one is refused as index_chat refuses it).
  void set_members(boost::json::object members) { members_ = std::move(members); }
  const boost::json::object& members() const { return members_; }

  std::size_t message_count() const { return messages_.size(); }
  /// Keeps the first `count` messages, their digests and forms, dropping the rest.
  void keep_messages(std::size_t count);
  /// Appends a message's JSON form after the kept ones.
  void append_message(boost::json::value message) { messages_.push_back(std::move(message)); }
  const std::vector<boost::json::value>& messages() const { return messages_; }

  /// The bytes of the record's written form as its last run wrote it out (0 before any run).
  std::size_t written_bytes() const { return written_bytes_; }

  /// For the indexing run: the digests of the first messages, as far as a
  /// run took them; the written forms of the first of those, one after
  /// another, and where each ends; and the size of the whole written form
  /// the last run counted.
  std::vector<std::array<std::uint8_t, 32>>& digests() { return digests_; }
  const std::vector<std::array<std::uint8_t, 32>>& digests() const { return digests_; }
  std::string& written() { return written_; }
  std::vector<std::size_t>& written_ends() { return written_ends_; }
  void set_written_bytes(std::size_t bytes) { written_bytes_ = bytes; }

 private:
  boost::json::object members_;
  std::vector<boost::json::value> messages_;
  std::vector<std::array<std::uint8_t, 32>> digests_;
  std::string written_;
  std::vector<std::size_t> written_ends_;
  std::size_t written_bytes_ = 0;
};

inline void ChatRecord::keep_messages(std::size_t count) {
  if (count < messages_.size())
    messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(count), messages_.end());
  if (count < digests_.size()) digests_.resize(count);
  if (count < written_ends_.size()) {
    written_ends_.resize(count);
    written_.resize(count == 0 ? 0 : written_ends_.back());
  }
}

}  // namespace brackmoor::records
