#include "shell/config/shell_config.h"

#include <gtest/gtest.h>

namespace brackmoor::shell {
namespace {

TEST(SemanticVersion, ParsesWhatSemverAllowsAndNothingElse) {
  auto full = parse_semantic_version("1.20.3-rc.1+build.5");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (SemanticVersion{1, 20, 3, "rc.1", "build.5"}));
  for (const char* bad : {"", "0.9", "0.9.2.1", "01.9.2", "0.9.x", "0.9.2-", "0.9.2-01", "0.9.2+", "0.9.2-a..b",
                          "0.9.2-a_b", "18446744073709551616.0.0", " 0.9.2"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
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
  for (const std::size_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u}) EXPECT_EQ(icon[corner * 4 + 3], 0) << corner;
  EXPECT_EQ(icon[(16 * 32 + 16) * 4 + 3], 255);
}

}  // namespace
}  // namespace brackmoor::shell
