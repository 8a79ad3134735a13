/*
 * Runs the real git program on scratch repositories, so that tests can compare the store with
 * git's own answers. Both ways to run git first isolate the process from the user's settings and
 * then build one argument list. A scratch repository is made with git itself, after which its
 * objects folder is opened through the store's own path call.
 */
#include "local-git/store/tests/support/git_oracle.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "local-git/store/relative_files.h"

namespace brackmoor::local_git::testing {

namespace {
void isolate_git_once() {
  // A static local is set up once, before the first git run. The object is not deleted, so HOME
  // stays valid for later runs, and inherited GIT_ variables cleared here cannot lead git to
  // another repository.
  static common::os::testing::TempDir* const home = [] {
    auto* dir = new common::os::testing::TempDir();
    ::setenv("HOME", dir->path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_WORK_TREE");
    ::unsetenv("GIT_INDEX_FILE");
    ::unsetenv("GIT_OBJECT_DIRECTORY");
    return dir;
  }();
  (void)home;
}

std::vector<std::string> git_argv(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv;
  if (!env.empty()) {
    // env sets the variables for this one child; the process's own environment stays as it is.
    argv.push_back("env");
    argv.insert(argv.end(), env.begin(), env.end());
  }
  argv.push_back("git");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
}  // namespace

ProgramRun run_git(const std::vector<std::string>& args, const std::optional<std::string>& input,
                   const std::vector<std::string>& env) {
  isolate_git_once();
  return files::testing::run_program(git_argv(args, env), input);
}

std::string git_output(const std::vector<std::string>& args, const std::optional<std::string>& input,
                       const std::vector<std::string>& env) {
  isolate_git_once();
  return files::testing::program_output(git_argv(args, env), input);
}

std::string chomp(std::string text) {
  // "a\n\n" becomes "a\n": one line feed goes.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

ScratchStore::ScratchStore() : repo_(scratch_ / "repo.git") {
  git_output({"init", "-q", "--bare", repo_.string()});
  auto opened = open_directory_path((repo_ / "objects").string());
  if (!opened) {
    ADD_FAILURE() << opened.error().display();
    return;
  }
  objects_ = std::move(*opened);
}

std::string ScratchStore::git(const std::vector<std::string>& args, const std::optional<std::string>& input,
                              const std::vector<std::string>& env) const {
  // A global option, so it has to stand before the subcommand.
  std::vector<std::string> full = {"--git-dir=" + repo_.string()};
  full.insert(full.end(), args.begin(), args.end());
  return git_output(full, input, env);
}

std::filesystem::path ScratchStore::object_file(const std::string& hex) const {
  return repo_ / "objects" / hex.substr(0, 2) / hex.substr(2);
}

std::vector<std::string> ScratchStore::stray_files() const {
  std::vector<std::string> strays;
  for (const auto& folder : std::filesystem::directory_iterator(repo_ / "objects")) {
    const std::string name = folder.path().filename().string();
    if (name == "info" || name == "pack") continue;
    if (!folder.is_directory()) {
      strays.push_back(name);
      continue;
    }
    for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
      const std::string file_name = file.path().filename().string();
      // A 40-digit name splits into 2 digits for the folder and 38 for the file; a leftover
      // temporary name fails this test.
      if (file_name.size() != 38 || file_name.find_first_not_of("0123456789abcdef") != std::string::npos) {
        strays.push_back(name + "/" + file_name);
      }
    }
  }
  return strays;
}

}  // namespace brackmoor::local_git::testing
