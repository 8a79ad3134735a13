/*
 * Checks that a protocol's text and its enum value lead to the same answers. Each row of one table
 * is looked up by name, then both yes-or-no questions are put twice, once with the text and once
 * with the enum value. A text that matches no protocol lands on Other, which answers false to
 * both.
 */
#include "common/text/provider_protocol.h"

#include <gtest/gtest.h>

namespace brackmoor::common::text {
namespace {

TEST(ProviderProtocolTest, EachTextNamesItsProtocolAndWhatTheProtocolDecides) {
  struct Case {
    std::string_view text;
    ProviderProtocol protocol;
    bool runs_program;
    // Not the same set as `runs_program`: "devin-acp" runs a program but has no account allowance,
    // so neither flag can stand in for the other.
    bool account_allowance;
  };
  const Case cases[] = {
      {"responses", ProviderProtocol::Responses, false, false},
      {"chat", ProviderProtocol::Chat, false, false},
      {"anthropic", ProviderProtocol::Anthropic, false, false},
      {"ollama", ProviderProtocol::Ollama, false, false},
      {"codex", ProviderProtocol::Codex, true, true},
      {"claude-native", ProviderProtocol::ClaudeNative, true, true},
      {"devin-acp", ProviderProtocol::DevinAcp, true, false},
      // Compared byte for byte: any other text is no protocol of ours.
      {"Codex", ProviderProtocol::Other, false, false},
      {"claude-native ", ProviderProtocol::Other, false, false},
      {"devin", ProviderProtocol::Other, false, false},
      {"claude-code", ProviderProtocol::Other, false, false},
      {"", ProviderProtocol::Other, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(provider_protocol_named(c.text), c.protocol);
    EXPECT_EQ(runs_provider_program(c.text), c.runs_program);
    EXPECT_EQ(runs_provider_program(c.protocol), c.runs_program);
    EXPECT_EQ(has_account_allowance(c.text), c.account_allowance);
    EXPECT_EQ(has_account_allowance(c.protocol), c.account_allowance);
    // Other cannot give back the text it came from, since "Codex" and "devin" both land there, so
    // the way back to the text holds for the named protocols only.
    if (c.protocol != ProviderProtocol::Other) {
      EXPECT_EQ(provider_protocol_name(c.protocol), c.text);
    }
  }
  EXPECT_EQ(provider_protocol_name(ProviderProtocol::Other), "");
}

}  // namespace
}  // namespace brackmoor::common::text
