// Chats in the JSON form the chat index reads, of ordinary words from a
// vocabulary of 5,000, for the chat index's benchmarks.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>

namespace brackmoor::bench {

/// The query that the chats' messages now and then answer.
inline constexpr const char* kParserConfigQuery = "Where is the parser config?";

/// Message `message` of chat `chat`, `length` bytes; about one message in a
/// hundred mentions the parser config.
inline std::string chat_message_text(int chat, int message, std::size_t length) {
  std::string text;
  if ((chat * 100 + message) % 97 == 0) text = "the parser config ";
  unsigned state = static_cast<unsigned>(chat * 7919 + message * 104729 + 17);
  while (text.size() < length) {
    state = state * 1103515245U + 12345U;
    text += "w" + std::to_string((state >> 8) % 5000);
    text += ' ';
  }
  text.resize(length);
  return text;
}

/// Chat "chat<chat>" with `messages` messages of `length` bytes, user and
/// assistant in turn.
inline boost::json::value chat_record(int chat, int messages, std::size_t length) {
  boost::json::array list;
  for (int m = 0; m < messages; ++m) {
    list.emplace_back(boost::json::object{{"id", "m" + std::to_string(m)},
                                          {"role", m % 2 == 0 ? "user" : "assistant"},
                                          {"content", chat_message_text(chat, m, length)},
                                          {"at", "2026-01-01T00:00:00.000Z"}});
  }
  return boost::json::object{{"id", "chat" + std::to_string(chat)}, {"title", "Chat"}, {"messages", std::move(list)}};
}

}  // namespace brackmoor::bench
