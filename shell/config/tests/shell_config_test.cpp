/*
 * Checks the configuration code without a display or a web view: the painting choice through an
 * injected variable lookup, the render node search in a temporary folder, the environment filter,
 * the version parser and the finished context. The process environment and the list of recorded
 * names outlive a single test, so the test that sets real variables uses names of its own and
 * unsets them at its end.
 */
#include "shell/config/shell_config.h"
#include "shell/config/web_painting.h"
#include "shell/config/web_processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace brackmoor::shell {
namespace {

TEST(WebPainting, PaintsOnTheCpuOnlyWhereTheGlIsSoftwareAndThePersonChoseNothing) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    bool render_node;
    bool cpu;
  };
  // The last two rows expect false for opposite values: once the switch is set at all, the program
  // has nothing to add, even with no render node.
  const Case cases[] = {
      {"a graphics card", {}, true, false},
      {"no render node (a virtual machine, a container)", {}, false, true},
      {"software GL asked for", {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, true},
      {"software GL turned off", {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, true, false},
      {"software GL set empty", {{"LIBGL_ALWAYS_SOFTWARE", ""}}, true, false},
      {"the person's own switch, off", {{kCpuPaintingVariable, "0"}}, false, false},
      {"the person's own switch, on", {{kCpuPaintingVariable, "1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}, false, false},
  };
  for (const Case& each : cases) {
    // Answers null for a name missing from the map, as getenv does, so an unset variable and an
    // empty one stay different cases.
    const auto variable = [&](const char* name) -> const char* {
      const auto found = each.variables.find(name);
      return found == each.variables.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(paints_on_cpu(variable, each.render_node), each.cpu) << each.name;
  }
}

TEST(WebPainting, FindsARenderNodeAmongTheDriEntries) {
  const auto folder = std::filesystem::temp_directory_path() / ("brackmoor-dri-" + std::to_string(::getpid()));
  // A folder left by an earlier run under the same process id would spoil the no-folder check.
  std::filesystem::remove_all(folder);
  EXPECT_FALSE(has_dri_render_node(folder.string())) << "no folder";
  std::filesystem::create_directories(folder / "by-path");
  std::ofstream(folder / "card0").put('x');
  EXPECT_FALSE(has_dri_render_node(folder.string())) << "a card without a render node";
  std::ofstream(folder / "renderD128").put('x');
  EXPECT_TRUE(has_dri_render_node(folder.string()));
  std::filesystem::remove_all(folder);
}

// What the program sets for its web processes is kept from the programs it
// starts; what the person set stands, and is theirs to pass on.
TEST(WebProcesses, SetsOnlyWhatThePersonLeftUnsetAndKeepsItFromOthers) {
  constexpr const char* kOurs = "BRACKMOOR_TEST_FOR_WEB_PROCESSES";
  constexpr const char* kTheirs = "BRACKMOOR_TEST_SET_BY_THE_PERSON";
  ::unsetenv(kOurs);
  ::setenv(kTheirs, "theirs", 1);
  set_for_web_processes(kOurs, "ours");
  set_for_web_processes(kTheirs, "ours");
  EXPECT_STREQ(std::getenv(kOurs), "ours");
  EXPECT_STREQ(std::getenv(kTheirs), "theirs");
  const auto& set = variables_for_web_processes();
  EXPECT_NE(std::find(set.begin(), set.end(), kOurs), set.end());
  EXPECT_EQ(std::find(set.begin(), set.end(), kTheirs), set.end());

  // The second entry begins with the whole name of the first, which shows that names are compared
  // whole and not by prefix; the last has no equals sign and must come through unchanged.
  std::string entries[] = {std::string(kOurs) + "=ours", std::string(kOurs) + "_MORE=kept", std::string(kTheirs) + "=theirs",
                           "PATH=/usr/bin", "NO_EQUALS_SIGN"};
  char* environment[] = {entries[0].data(), entries[1].data(), entries[2].data(), entries[3].data(), entries[4].data(),
                         nullptr};
  EXPECT_EQ(without_web_process_variables(environment),
            (std::vector<std::string>{entries[1], entries[2], entries[3], entries[4]}));
  EXPECT_TRUE(without_web_process_variables(nullptr).empty());
  ::unsetenv(kOurs);
  ::unsetenv(kTheirs);
}

TEST(SemanticVersion, ParsesWhatSemverAllowsAndNothingElse) {
  auto full = parse_semantic_version("1.20.3-rc.1+build.5");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (SemanticVersion{1, 20, 3, "rc.1", "build.5"}));
  // 18446744073709551616 is 2^64, one more than a 64-bit field holds; 01 and -01 fail for the
  // leading zero of a numeric identifier.
  for (const char* bad : {"", "0.9", "0.9.2.1", "01.9.2", "0.9.x", "0.9.2-", "0.9.2-01", "0.9.2+", "0.9.2-a..b",
                          "0.9.2-a_b", "18446744073709551616.0.0", " 0.9.2"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
  // The leading zeros here are allowed: 0a is alphanumeric, a lone 0 is plain zero, and build
  // metadata has no such rule.
  EXPECT_TRUE(parse_semantic_version("0.9.2-0a.0+001"));
}

TEST(ShellContext, CarriesTheCompiledInConfiguration) {
  auto context = generate_shell_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->config.product_name, "Wrenhollow");
  EXPECT_EQ(context->package.name, "Wrenhollow");
  EXPECT_EQ(context->package.version, (SemanticVersion{0, 9, 2, "", ""}));
  EXPECT_EQ(context->package.package_name, "brackmoor-live-native");
  EXPECT_EQ(context->package.authors, "");
  EXPECT_EQ(context->package.description, "");
  EXPECT_TRUE(context->config.configured_windows.empty());
  EXPECT_FALSE(context->config.content_security_policy);
  EXPECT_TRUE(context->config.global_script_interface);
  // A reverse-domain name: at least two dots, no empty label.
  const std::string& id = context->config.identifier;
  EXPECT_GE(std::count(id.begin(), id.end(), '.'), 2);
  EXPECT_EQ(id.find(".."), std::string::npos);

  const auto icon = context->default_window_icon;
  ASSERT_EQ(icon.size(), 32u * 32u * 4u);
  // A pixel's index is row * 32 + column: 31 is top right, 31 * 32 = 992 bottom left, 1023 bottom
  // right. Times 4 plus 3 reaches the alpha byte, so 992 reads byte 3971.
  for (const std::size_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u}) EXPECT_EQ(icon[corner * 4 + 3], 0) << corner;
  // Row 16, column 16 is pixel 528, with its alpha in byte 2115.
  EXPECT_EQ(icon[(16 * 32 + 16) * 4 + 3], 255);
}

}  // namespace
}  // namespace brackmoor::shell
