// A resource root and a data folder laid out in a temporary folder for the
// recognition tests, with the program of a test's choice as bin/tesseract:
// Debian's tesseract behind a wrapper, or a small hostile script that
// notes its process id so the test can see its process group end.
#pragma once

#include "common/errors/core_error.h"
#include "common/os/tests/temp_dir.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::media::testing {

/// Debian's program and English model, which the real runs use.
inline constexpr const char* kSystemTesseract = "/usr/bin/tesseract";
inline constexpr const char* kSystemEnglishModel = "/usr/share/tesseract-ocr/5/tessdata/eng.traineddata";

/// The table header tesseract writes, with its line feed, for the scripts.
inline constexpr std::string_view kTsvHeaderLine =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";

class OcrFolders {
 public:
  /// Makes <temp>/ocr with bin/ and tessdata/ holding a stand-in
  /// eng.traineddata, and the data folder <temp>/data.
  OcrFolders();

  std::filesystem::path resource_root() const { return temp_ / "ocr"; }
  std::filesystem::path data_root() const { return temp_ / "data"; }
  std::filesystem::path image_root() const { return data_root() / "images"; }
  const std::filesystem::path& temp() const { return temp_.path(); }

  /// Writes bin/tesseract with `text` and `mode`.
  void install_program(std::string_view text, mode_t mode = 0755) const;
  /// The wrapper that runs Debian's tesseract, and Debian's English model
  /// copied into tessdata.
  void install_system_tesseract() const;
  /// A shell script that adds its process id (its group's id too) to
  /// leader.pid and then runs `body`. The script's environment is empty,
  /// so `body` names its programs by absolute path.
  void install_script(std::string_view body) const;

  /// The process id the script noted first, once it has.
  std::optional<pid_t> leader() const;
  /// The process ids the script noted, one a run.
  std::vector<pid_t> leaders() const { return noted_pids("leader.pid"); }
  /// The process ids written to `name` in the temporary folder, one a line.
  std::vector<pid_t> noted_pids(std::string_view name) const;

  /// Draws a white card with `text` (blank when empty) as a PNG at `path`.
  static void draw_card(const std::filesystem::path& path, std::string_view text);

 private:
  common::os::testing::TempDir temp_;
};

/// An error as "<kind>: <text>", so a test compares and shows both.
std::string describe(const common::CoreError& error);

/// `text` in single quotes for /bin/sh.
std::string shell_quoted(std::string_view text);
/// A shell command that prints `text` exactly.
std::string print_command(std::string_view text);

/// `name` with every character but letters and digits as "_", for the
/// names of parameterised cases.
std::string case_name(std::string_view name);

/// Whether no process is left in process group `group`.
bool group_gone(pid_t group);

}  // namespace brackmoor::media::testing
