/*
 * Prepares the temporary folders and the program that the recognition tests run, and reads back
 * what that program left behind. The constructor makes the folders first; an install method then
 * writes bin/tesseract, and a script from install_script appends its process id to a file that
 * leaders() later reads. group_gone tells whether the group of such an id has ended.
 */
#include "media/ocr/tests/support/ocr_fixture.h"

#include "common/testing/source_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace brackmoor::media::testing {

namespace fs = std::filesystem;
using common::os::testing::write_plain;

std::string describe(const common::CoreError& error) {
  switch (error.kind()) {
    case common::CoreErrorKind::Invalid:
      return "invalid: " + error.text();
    case common::CoreErrorKind::Cancelled:
      return "cancelled: " + error.text();
    case common::CoreErrorKind::Service:
      return "service: " + error.text();
    case common::CoreErrorKind::Storage:
      return "storage: " + error.text();
    default:
      return "other: " + error.display();
  }
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string print_command(std::string_view text) { return "printf '%s' " + shell_quoted(text); }

OcrFolders::OcrFolders() {
  fs::create_directories(resource_root() / "bin");
  fs::create_directories(resource_root() / "tessdata");
  fs::create_directories(data_root());
  write_plain(resource_root() / "tessdata" / "eng.traineddata", "stand-in model");
}

void OcrFolders::install_program(std::string_view text, mode_t mode) const {
  const fs::path program = resource_root() / "bin" / "tesseract";
  write_plain(program, text);
  // Set after writing, since chmod, unlike the mode given at creation, is not narrowed by the
  // umask.
  if (::chmod(program.c_str(), mode) != 0) throw std::runtime_error("chmod failed");
}

void OcrFolders::install_system_tesseract() const {
  // exec keeps the shell's process id, so signals and the exit status are tesseract's own.
  install_program(std::string("#!/bin/sh\nexec ") + kSystemTesseract + " \"$@\"\n");
  // The constructor has already written this file, and copy_file would fail without overwriting.
  fs::copy_file(kSystemEnglishModel, resource_root() / "tessdata" / "eng.traineddata",
                fs::copy_options::overwrite_existing);
}

void OcrFolders::install_script(std::string_view body) const {
  install_program("#!/bin/sh\necho $$ >> " + shell_quoted((temp_ / "leader.pid").string()) + "\n" + std::string(body) +
                  "\n");
}

std::optional<pid_t> OcrFolders::leader() const {
  const std::vector<pid_t> noted = leaders();
  if (noted.empty()) return std::nullopt;
  return noted.front();
}

std::vector<pid_t> OcrFolders::noted_pids(std::string_view name) const {
  std::ifstream in(temp_ / name);
  std::vector<pid_t> pids;
  long pid = 0;
  while (in >> pid) {
    // Zero would make group_gone ask about the caller's own group.
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

void OcrFolders::draw_card(const fs::path& path, std::string_view text) {
  const fs::path script = common::testing::source_file("media/ocr/tests/draw_card.py");
  const std::string command = "/usr/bin/python3 " + shell_quoted(script.string()) + " " + shell_quoted(path.string()) +
                              " " + shell_quoted(text);
  const int status = std::system(command.c_str());
  // The exit code has meaning only after WIFEXITED; a child ended by a signal has none.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("drawing the card failed: " + command);
  }
}

std::string case_name(std::string_view name) {
  std::string out;
  for (const char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// Signal 0 sends nothing and only checks; EPERM would mean that the group still exists.
bool group_gone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

}  // namespace brackmoor::media::testing
