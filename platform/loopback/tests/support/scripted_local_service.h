// A strict raw-socket stand-in for the two local model services on their
// fixed loopback ports (the tests run in a private network namespace, so
// nobody else holds them). It takes each connection's request head, checks
// it against the one request the client may send, and answers with the
// bytes a test scripts, however broken their framing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::platform::testing {

/// The Ollama and Zeredazad ports.
inline constexpr std::uint16_t kOllamaPort = 11434;
inline constexpr std::uint16_t kZeredazadPort = 10100;

/// One request as it arrived.
struct ReceivedRequest {
  std::string head;                          ///< the bytes up to and with the blank line; empty when none came
  std::string path;                          ///< the request line's target
  std::optional<std::string> authorization;  ///< the Authorization value, when sent
};

/// How the service answers one request.
struct ScriptedReply {
  /// Written one after another, each in one write.
  std::vector<std::string> pieces;
  /// Written over and over after the pieces until the client goes away.
  std::string flood;
  /// After the pieces: close (the usual end), keep the connection open until
  /// the client closes it, or reset it.
  enum class End { Close, KeepOpen, Reset } end = End::Close;
};

/// A reply of status 200 with Content-Length framing.
ScriptedReply json_reply(const std::string& body);
/// A reply of `status` ("404 Not Found") with Content-Length framing.
ScriptedReply status_reply(const std::string& status, const std::string& body);

class ScriptedLocalService {
 public:
  using Answer = std::function<ScriptedReply(const ReceivedRequest&)>;

  /// Listens on 127.0.0.1:`port`, answering every request with `answer`.
  /// `bearer`, when given, is the credential the Authorization header must
  /// carry ("Bearer <it>"); a request without it gets a 401.
  ScriptedLocalService(std::uint16_t port, Answer answer, std::optional<std::string> bearer = std::nullopt);
  ScriptedLocalService(const ScriptedLocalService&) = delete;
  ScriptedLocalService& operator=(const ScriptedLocalService&) = delete;
  /// Stops listening and closes every connection.
  ~ScriptedLocalService();

  /// The requests received so far, in order.
  std::vector<ReceivedRequest> requests() const;
  /// Connections accepted so far.
  std::size_t connections() const;
  /// What the service found wrong with the requests it got (a request the
  /// real services would refuse, or one the client must never send).
  std::vector<std::string> violations() const;
  /// Waits until `count` requests were taken (a connection closed without
  /// one counts, with an empty head); false after 30 s.
  bool wait_requests(std::size_t count) const;
  /// Replies fully written so far.
  std::size_t replies_sent() const;
  /// Waits until `count` replies were fully written; false after 30 s.
  bool wait_replies_sent(std::size_t count) const;

 private:
  void accept_loop();
  void serve(int connection);
  void note_violation(std::string text);

  std::uint16_t port_;
  Answer answer_;
  std::optional<std::string> bearer_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::string> violations_;
  std::size_t connections_ = 0;
  std::size_t replies_sent_ = 0;
};

}  // namespace brackmoor::platform::testing
