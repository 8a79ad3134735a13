// A server of the FTP client's tests, written in Python (tests/data): it
// listens on 127.0.0.1 on a port of its own choosing and prints the port on
// its first line; it is killed when the test ends.
#pragma once

#include "common/testing/source_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace brackmoor::cloud::ftp::testing {

class PythonPeer {
 public:
  PythonPeer(const char* script, std::initializer_list<std::string> arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    const std::string path = common::testing::source_file(std::string("cloud/ftp/tests/data/") + script).string();
    std::vector<std::string> words{"python3", path};
    words.insert(words.end(), arguments);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      // The system's Python, which has pyftpdlib.
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = out[0];
    port_ = static_cast<std::uint16_t>(std::atoi(line().c_str()));
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;
  ~PythonPeer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(output_);
  }

  std::uint16_t port() const { return port_; }
  /// The next line the server prints (empty once it has ended).
  std::string line() {
    std::string text;
    char c;
    while (::read(output_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace brackmoor::cloud::ftp::testing
