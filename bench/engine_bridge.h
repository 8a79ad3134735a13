// The built engine driven as the shell drives it, one request at a time:
// the bootstrap and "boot-ready", then requests whose replies it waits for,
// answering the engine's host requests on the way.
#pragma once

#include "common/json/json.h"
#include "spawned_engine.h"

#include <boost/json/object.hpp>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace brackmoor::bench {

class EngineBridge {
 public:
  /// Starts the engine on the data folder (with the displays of
  /// `monitors`, a JSON array) and confirms its start.
  explicit EngineBridge(const std::string& data, const std::string& monitors = "[]")
      : process_(SpawnedEngine::start()) {
    to_ = ::fdopen(::dup(process_.to), "w");
    from_ = ::fdopen(::dup(process_.from), "r");
    if (!to_ || !from_) std::abort();
    write_line(bootstrap_line(runtime_path(), data, "null", monitors));
    if (request("boot-ready", boost::json::object()).find(R"("ok":true)") == std::string::npos) std::abort();
  }
  ~EngineBridge() {
    std::fclose(to_);
    std::fclose(from_);
    process_.stop();
  }
  EngineBridge(const EngineBridge&) = delete;
  EngineBridge& operator=(const EngineBridge&) = delete;

  /// The engine's process.
  pid_t pid() const { return process_.pid; }

  /// Sends one request and returns its reply line.
  std::string request(const char* method, const boost::json::object& args) {
    return request_on("main", "brackmoor:invoke", method, args);
  }

  /// The same from another window on its channel (a pet window on "brackmoor:pet").
  std::string request_on(const char* window, const char* channel, const char* method,
                         const boost::json::object& args) {
    const auto id = ++last_id_;
    boost::json::object invoke{{"type", "invoke"}, {"id", id},    {"window", window}, {"channel", channel},
                               {"method", method}, {"args", args}};
    write_line(common::json::to_string(invoke) + "\n");
    const std::string marker = R"("type":"result","id":)" + std::to_string(id) + ",";
    for (;;) {
      std::string text = read_line();
      if (text.find(marker) != std::string::npos) return text;
      answer_if_host(text);
    }
  }

  /// Reads until the window event of `type`; its line.
  std::string until_event(std::string_view type) {
    const std::string marker = std::string(R"("value":{"type":")") + std::string(type) + "\"";
    for (;;) {
      std::string text = next_event();
      if (text.find(marker) != std::string::npos) return text;
    }
  }

  /// Reads until the next window event; its line.
  std::string next_event() {
    for (;;) {
      std::string text = read_line();
      if (text.find(R"("type":"event")") != std::string::npos) return text;
      answer_if_host(text);
    }
  }

 private:
  void write_line(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), to_) != text.size() || std::fflush(to_) != 0) std::abort();
  }
  std::string read_line() {
    char* data = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = ::getline(&data, &capacity, from_);
    if (length <= 0) std::abort();
    std::string text(data, static_cast<std::size_t>(length));
    std::free(data);
    return text;
  }
  void answer_if_host(const std::string& text) {
    if (text.find(R"("type":"host")") != std::string::npos) write_line(host_answer_line(text));
  }

  SpawnedEngine process_;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::uint64_t last_id_ = 0;
};

/// The value of a "mutate" request's answer; aborts when the mutation failed.
inline boost::json::value mutate(EngineBridge& bridge, const char* operation, boost::json::object value) {
  const std::string reply = bridge.request("mutate", boost::json::object{{"operation", operation}, {"value", std::move(value)}});
  auto parsed = common::json::parse(std::string_view(reply).substr(0, reply.size() - 1));
  if (!parsed) std::abort();
  const boost::json::value& answer = parsed->at("value");
  if (answer.at("ok") != true) std::abort();
  return answer.at("value");
}

/// A project at `project_path`, the provider `provider` (its first model
/// selected) and a chat on both, made as the front end makes them; the
/// chat's id.
inline std::string make_chat(EngineBridge& bridge, const std::string& project_path, boost::json::object provider) {
  const std::string model(provider.at("models").as_array().at(0).at("id").as_string());
  boost::json::value made = mutate(bridge, "project",
                                   boost::json::object{{"path", project_path}, {"name", "Bench"}, {"access", "workspace"}});
  const std::string project(made.at("projects").as_array().back().at("id").as_string());
  made = mutate(bridge, "provider-save", std::move(provider));
  const std::string provider_id(made.at("providers").as_array().back().at("id").as_string());
  made = mutate(bridge, "chat-create",
                boost::json::object{{"projectId", project},
                                    {"title", "Bench"},
                                    {"activate", false},
                                    {"selection", boost::json::object{{"providerId", provider_id}, {"modelId", model},
                                                                      {"effort", ""}}}});
  return std::string(made.at("createdChatId").as_string());
}

/// One round of the chat, "send" to "finished", in microseconds; aborts
/// when it did not start or its end lacks `expected`.
inline double timed_round(EngineBridge& bridge, const std::string& chat, std::string_view expected) {
  const auto started = std::chrono::steady_clock::now();
  const std::string reply = bridge.request("send", boost::json::object{{"chatId", chat}, {"prompt", "Say done."}});
  if (reply.find(R"("started":true)") == std::string::npos) std::abort();
  const std::string finished = bridge.until_event("finished");
  const double elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
  if (finished.find(expected) == std::string::npos) std::abort();
  return elapsed;
}

}  // namespace brackmoor::bench
