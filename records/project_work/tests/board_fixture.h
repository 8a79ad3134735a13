// A project work store over a scratch data folder, the sqlite3 program and
// python3 as the independent readers of what it writes, and short ways to
// make the board's requests.
#pragma once

#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "records/project_work/project_work_store.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace brackmoor::records::testing {

/// A JSON text the test wrote; a text that does not parse is a fault of the test.
inline boost::json::value json(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed) throw std::runtime_error("bad test JSON: " + std::string(text));
  return std::move(*parsed);
}

/// What python3 prints for `program`, given `input` on its standard input.
inline std::string python_output(const std::string& program, const std::string& input) {
  char name[] = "/tmp/brackmoor-board-py-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  const std::string path = name;
  if (::write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) throw std::runtime_error("write");
  ::close(fd);
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::string quoted = "'";
  for (char c : program) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const std::string command = python + " -c " + quoted + " < " + path;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, got);
  const int status = ::pclose(pipe.release());
  ::unlink(path.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("python3 failed");
  return out;
}

/// A fresh store in a scratch data folder.
class BoardTest : public ::testing::Test {
 public:
  BoardTest() {
    auto opened = open_project_work_store(dir_.path() / "data");
    if (!opened) throw std::runtime_error(opened.error().text());
    store_ = *opened;
  }

  std::filesystem::path database() const { return store_->database_path(); }
  /// The sqlite3 program's output for `sql` on the store's file.
  std::string sql(const std::string& text) const { return common::sqlite::testing::sqlite_cli_output(database(), text); }

  common::os::testing::TempDir dir_;
  std::shared_ptr<ProjectWorkStore> store_;
};

}  // namespace brackmoor::records::testing
