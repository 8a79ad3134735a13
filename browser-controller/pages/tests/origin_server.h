// tests/browser/pages/origin_server.py as a test starts it: a loopback web
// origin serving the test pages, with the log of the requests it read.
#pragma once

#include "common/testing/source_file.h"

#include <boost/json/parse.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::browser::testing {

/// One request the origin read.
struct OriginRequest {
  std::string method;
  std::string path;
  bool authorization = false;  ///< it carried an Authorization header
};

/// The running origin; dropping it ends the process.
class OriginServer {
 public:
  /// Starts the origin, logging to `log`.
  explicit OriginServer(std::filesystem::path log) : log_(std::move(log)) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("no pipe for the origin");
    const std::string script = common::testing::source_file("tests/browser/pages/origin_server.py").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that crashes or is killed takes its origin with it, so no
      // origin is left holding the runner's output.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", script.c_str(), log_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (pid_ < 0 || line.empty()) throw std::runtime_error("the origin did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;
  ~OriginServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  /// "http://127.0.0.1:<port>".
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// The origin followed by `path`.
  std::string url(const std::string& path) const { return origin() + path; }
  /// The requests read so far, in order.
  std::vector<OriginRequest> requests() const {
    std::vector<OriginRequest> read;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      const auto record = boost::json::parse(line).as_object();
      read.push_back(OriginRequest{.method = std::string(record.at("method").as_string()),
                                   .path = std::string(record.at("path").as_string()),
                                   .authorization = record.at("authorization").as_bool()});
    }
    return read;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace brackmoor::browser::testing
