// The messages of a chat: a list whose copies share one store of messages
// until one of them is changed. A workspace save copies the records under the
// core lock; with the messages shared that copy costs a few small records per
// chat instead of every message, and the first change to a chat's messages
// afterwards copies that chat's messages alone.
//
// Reading (through a const list) never copies. Anything that can change the
// list (every non-const member) first makes the store this list's own, so a
// reference taken through the const list before that still shows the shared
// messages: take it again after the change. Copies of the workspace's
// records are made only under the core lock, so a list of the workspace that
// finds its store unshared there keeps it unshared for as long as the lock is
// held.
#pragma once

#include "app-core/records/message.h"

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace brackmoor::core {

class MessageList {
 public:
  using value_type = Message;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Message&;
  using const_reference = const Message&;
  using iterator = std::vector<Message>::iterator;
  using const_iterator = std::vector<Message>::const_iterator;
  using reverse_iterator = std::vector<Message>::reverse_iterator;
  using const_reverse_iterator = std::vector<Message>::const_reverse_iterator;

  MessageList() = default;
  MessageList(std::vector<Message> messages);  // NOLINT(google-explicit-constructor): a list is its messages
  MessageList(std::initializer_list<Message> messages);
  MessageList(const MessageList&) = default;
  MessageList(MessageList&&) noexcept = default;
  MessageList& operator=(const MessageList&) = default;
  MessageList& operator=(MessageList&&) noexcept = default;
  ~MessageList() = default;

  /// The messages as they are, shared or not.
  const std::vector<Message>& items() const { return store_ ? *store_ : none(); }
  operator const std::vector<Message>&() const { return items(); }  // NOLINT(google-explicit-constructor)

  std::size_t size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const Message* data() const { return items().data(); }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const_reverse_iterator rbegin() const { return items().rbegin(); }
  const_reverse_iterator rend() const { return items().rend(); }
  const Message& operator[](std::size_t index) const { return items()[index]; }
  const Message& at(std::size_t index) const { return items().at(index); }
  const Message& front() const { return items().front(); }
  const Message& back() const { return items().back(); }

  /// The messages, this list's own from here on.
  std::vector<Message>& edit();

  Message* data() { return edit().data(); }
  iterator begin() { return edit().begin(); }
  iterator end() { return edit().end(); }
  reverse_iterator rbegin() { return edit().rbegin(); }
  reverse_iterator rend() { return edit().rend(); }
  Message& operator[](std::size_t index) { return edit()[index]; }
  Message& at(std::size_t index) { return edit().at(index); }
  Message& front() { return edit().front(); }
  Message& back() { return edit().back(); }
  void push_back(const Message& message) { edit().push_back(message); }
  void push_back(Message&& message) { edit().push_back(std::move(message)); }
  template <class... Args>
  Message& emplace_back(Args&&... args) {
    return edit().emplace_back(std::forward<Args>(args)...);
  }
  void resize(std::size_t count) { edit().resize(count); }
  void reserve(std::size_t count) { edit().reserve(count); }
  void clear() { store_.reset(); }

  friend bool operator==(const MessageList& a, const MessageList& b) { return a.items() == b.items(); }

 private:
  static const std::vector<Message>& none();
  std::shared_ptr<std::vector<Message>> store_;
};

}  // namespace brackmoor::core
