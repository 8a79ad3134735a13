// Exec field codes expanded for a file and for a link, and the checks on
// files to open and applications picked.
#include "platform/apps/launch_arguments.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace brackmoor::platform {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Which alternative the variant holds decides whether the case expects success or a refusal.
struct ExpandCase {
  Words arguments;
  std::variant<Words, std::string> expected;  ///< the arguments, or the refusal's text
};

// A fatal assertion returns from this helper only, so the caller's loop goes on to its next case.
// It also guards the reads that follow: the value exists only on success and the error only on
// failure.
void expect_expansion(const OperationResult<Words>& got, const std::variant<Words, std::string>& expected,
                      const std::string& label) {
  if (const auto* words = std::get_if<Words>(&expected)) {
    ASSERT_TRUE(got) << label << ": " << got.error().message;
    EXPECT_EQ(*got, *words) << label;
  } else {
    ASSERT_FALSE(got) << label;
    // Compares the whole error, so the kind must be Invalid and the text must match too.
    EXPECT_EQ(got.error(), OperationError::invalid(std::get<std::string>(expected))) << label;
  }
}

// Brackets make word boundaries visible: --new-window and %F become [--new-window][%F], and an
// empty list gives an empty label.
std::string label_of(const Words& words) {
  std::string label;
  for (const auto& word : words) label += "[" + word + "]";
  return label;
}

TEST(ExpandDesktopExecForFile, PlacesTheFileOnceAsOneArgument) {
  // The space must not split the argument, and the percent sign must not be taken for a field code
  // once the path is filled in.
  const fs::path file = "/home/u/my project/-notes 100%.txt";
  const std::string url = "file:///home/u/my%20project/-notes%20100%25.txt";
  // The file is appended at the end when no argument had a place for it, so --flag becomes --flag
  // and the file. With --url=%u and %f both are filled and nothing is appended. An argument
  // emptied by dropped codes disappears, as %d%v does, while x%d%n leaves x. %i may be dropped as
  // a whole word but is refused inside one.
  const std::vector<ExpandCase> cases{
      {{"--new-window", "%F"}, Words{"--new-window", file}},
      {{"%f"}, Words{file}},
      {{"%U"}, Words{url}},
      {{"--open=%f"}, Words{"--open=" + file.string()}},
      {{"--url=%u", "%f"}, Words{"--url=" + url, file}},
      {{}, Words{file}},
      {{"--flag"}, Words{"--flag", file}},
      {{"%i", "%d", "%m"}, Words{file}},
      {{"a%%b"}, Words{"a%b", file}},
      {{"--name=%c", "--desktop=%k"}, Words{"--name=Zed", "--desktop=/apps/zed.desktop", file}},
      {{"x%d%n"}, Words{"x", file}},
      {{"%d%v"}, Words{file}},
      {{"--icon=%i"}, std::string(kIconFieldCodeText)},
      {{"--bad=%z"}, std::string(kMalformedFieldCodeText)},
      {{"end%"}, std::string(kMalformedFieldCodeText)},
  };
  for (const auto& c : cases) {
    expect_expansion(expand_desktop_exec_for_file("Zed", fs::path("/apps/zed.desktop"), c.arguments, file), c.expected,
                     label_of(c.arguments));
  }
}

TEST(ExpandDesktopExecForFile, RefusesARelativeFileBeforeAnyArgument) {
  // The arguments hold a bad code as well, so the text that comes back shows which check ran
  // first.
  const auto got = expand_desktop_exec_for_file("Zed", std::nullopt, {"--bad=%z"}, "notes.txt");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), OperationError::invalid(kCouldNotEncodeFilePathText));
}

TEST(ExpandDesktopExec, PlacesTheLinkAndDropsFileCodes) {
  const std::string link = "https://auth.example.com/sign-in?x=1&y=%20";
  // The link goes in unchanged, its %20 included. File codes give nothing: a lone %f vanishes, and
  // --file=%f leaves --file= with the link appended. Without a desktop file %k vanishes too. An
  // embedded %i gets the malformed-code text here, unlike in the expansion for a file.
  const std::vector<ExpandCase> cases{
      {{"%u"}, Words{link}},
      {{"--new-window", "%U"}, Words{"--new-window", link}},
      {{"%f", "%F", "%i"}, Words{link}},
      {{"--app=%u"}, Words{"--app=" + link}},
      {{"--file=%f"}, Words{"--file=", link}},
      {{}, Words{link}},
      {{"--class=%c", "%k"}, Words{"--class=Browser", link}},
      {{"--icon=%i"}, std::string(kMalformedFieldCodeText)},
      {{"%q"}, std::string(kMalformedFieldCodeText)},
  };
  for (const auto& c : cases) {
    expect_expansion(expand_desktop_exec("Browser", std::nullopt, c.arguments, link), c.expected,
                     label_of(c.arguments));
  }
}

class ApplicationChecks : public ::testing::Test {
 protected:
  ApplicationChecks() {
    // The process id and a random number keep test runs that overlap from sharing, or deleting,
    // each other's folder.
    folder_ = fs::temp_directory_path() /
              ("platform-checks-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    // Also creates the parent folder, so this has to come before the files are written.
    fs::create_directories(folder_ / "folder.exe");
    write(folder_ / "tool", 0755);
    write(folder_ / "plain.txt", 0644);
    fs::create_symlink(folder_ / "tool", folder_ / "link-to-tool");
  }
  ~ApplicationChecks() override { fs::remove_all(folder_); }

  static void write(const fs::path& path, mode_t mode) {
    // The temporary stream closes at the end of this statement. The mode is then set explicitly,
    // so the process's umask has no effect on it.
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
  }

  fs::path folder_;
};

TEST_F(ApplicationChecks, ChosenApplicationIsAnExecutableRegularFile) {
  // Two texts are told apart: a relative path or one with a tab is not valid at all, while a
  // well-formed path fails for naming something missing, a folder or a file without execute
  // permission. A symbolic link is judged by its target.
  const std::vector<std::pair<fs::path, std::optional<std::string>>> cases{
      {folder_ / "tool", std::nullopt},
      {folder_ / "link-to-tool", std::nullopt},
      {folder_ / "plain.txt", kChooseExecutableApplicationText},
      {folder_ / "folder.exe", kChooseExecutableApplicationText},
      {folder_ / "missing", kChooseExecutableApplicationText},
      {"tool", kChooseValidApplicationText},
      {folder_ / "to\tol", kChooseValidApplicationText},
  };
  for (const auto& [path, refusal] : cases) {
    const auto got = check_chosen_application(path, DiscoveryPlatform::Linux);
    if (!refusal) {
      EXPECT_TRUE(got) << path;
    } else {
      ASSERT_FALSE(got) << path;
      EXPECT_EQ(got.error(), OperationError::invalid(*refusal)) << path;
    }
    // The plain yes-or-no check must agree with the one above on every path.
    EXPECT_EQ(is_launchable_executable(path), !refusal.has_value()) << path;
  }
}

TEST_F(ApplicationChecks, FileToOpenIsAbsoluteWithoutControls) {
  EXPECT_TRUE(check_file_to_open("/home/u/-rf notes.txt"));
  // The last path holds a control character encoded as two bytes, both above the ASCII range, so
  // looking for low byte values alone would miss it.
  for (const fs::path& bad : {fs::path("notes.txt"), fs::path("/home/u/a\tb"), fs::path("/home/u/a\xC2\x9B")}) {
    ASSERT_FALSE(check_file_to_open(bad)) << bad;
    EXPECT_EQ(check_file_to_open(bad).error(), OperationError::invalid(kChooseValidFileText));
  }
}

TEST_F(ApplicationChecks, ListedApplicationExistsByItsKind) {
  // With false a folder does not count as the application, and with true it does.
  EXPECT_TRUE(listed_application_exists(folder_ / "tool", false));
  EXPECT_TRUE(listed_application_exists(folder_ / "link-to-tool", false));
  EXPECT_FALSE(listed_application_exists(folder_ / "folder.exe", false));
  EXPECT_TRUE(listed_application_exists(folder_ / "folder.exe", true));
  EXPECT_FALSE(listed_application_exists(folder_ / "missing", false));
}

TEST(FileUrlFromPath, EncodesWhatAUrlPathCannotHold) {
  // Slashes stay as separators. A bare # or ? would end the path part of the URL, and a bare %
  // would start an escape.
  EXPECT_EQ(file_url_from_path("/a b/c#d?e%f"), "file:///a%20b/c%23d%3Fe%25f");
  // Each UTF-8 byte is escaped by itself, so one é becomes %C3%A9.
  EXPECT_EQ(file_url_from_path("/\xC3\xA9t\xC3\xA9.txt"), "file:///%C3%A9t%C3%A9.txt");
  EXPECT_EQ(file_url_from_path("relative.txt"), std::nullopt);
}

}  // namespace
}  // namespace brackmoor::platform
