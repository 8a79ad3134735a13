/*
 * Checks the mapping between the provider texts kept in storage and the enum values the program
 * decides by, then two rules built on it. Unrecognised texts become Other in the enum but stay
 * unchanged in the record, so reading and writing a provider loses nothing. The rule tests decide
 * which protocols run a provider program and when tools may be offered.
 */
#include "app-core/records/provider.h"
#include "app-core/records/tests/record_cases.h"

namespace brackmoor::core {
namespace {

TEST(ProviderKindAndProtocol, EachKnownTextNamesOneValueAndReadsBackAsItself) {
  // Each row is checked in both directions, so two kinds sharing a text, or a name that differs
  // from its parsed form, would fail.
  const std::pair<const char*, ProviderKind> kinds[] = {
      {"openai", ProviderKind::OpenAi},
      {"anthropic", ProviderKind::Anthropic},
      {"grok", ProviderKind::Grok},
      {"openrouter", ProviderKind::OpenRouter},
      {"ollama-cloud", ProviderKind::OllamaCloud},
      {"codex", ProviderKind::Codex},
      {"claude-code", ProviderKind::ClaudeCode},
      {"devin", ProviderKind::Devin},
      {"ollama", ProviderKind::Ollama},
      {"lmstudio", ProviderKind::LmStudio},
      {"llamacpp", ProviderKind::LlamaCpp},
      {"vllm", ProviderKind::Vllm},
      {"compatible", ProviderKind::Compatible},
      {"zeredazad", ProviderKind::Zeredazad},
  };
  for (const auto& [text, kind] : kinds) {
    EXPECT_EQ(provider_kind_named(text), kind) << text;
    EXPECT_EQ(provider_kind_name(kind), text) << text;
  }
  // Kinds and protocols are separate sets, although some texts such as "codex" occur in both.
  // Devin's kind is "devin" while its protocol is "devin-acp", and neither text is accepted in the
  // other set.
  const std::pair<const char*, ProviderProtocol> protocols[] = {
      {"responses", ProviderProtocol::Responses}, {"chat", ProviderProtocol::Chat},
      {"anthropic", ProviderProtocol::Anthropic}, {"ollama", ProviderProtocol::Ollama},
      {"codex", ProviderProtocol::Codex},         {"claude-native", ProviderProtocol::ClaudeNative},
      {"devin-acp", ProviderProtocol::DevinAcp},
  };
  for (const auto& [text, protocol] : protocols) {
    EXPECT_EQ(provider_protocol_named(text), protocol) << text;
    EXPECT_EQ(provider_protocol_name(protocol), text) << text;
  }
  // Texts compare byte for byte: any other text is Other, which has no text.
  for (const char* other : {"", "OpenRouter", "openai ", "cli", "devin-acp", "claude", "ollama\n"}) {
    EXPECT_EQ(provider_kind_named(other), ProviderKind::Other) << other;
  }
  for (const char* other : {"", "Chat", "devin", "claude-code", "structured", "codex "}) {
    EXPECT_EQ(provider_protocol_named(other), ProviderProtocol::Other) << other;
  }
  // Going through the enum is one-way for unknown texts: "Custom" becomes Other, whose name is
  // empty. Code that has to keep the text must use the stored member.
  EXPECT_EQ(provider_kind_name(ProviderKind::Other), "");
  EXPECT_EQ(provider_protocol_name(ProviderProtocol::Other), "");
}

TEST(ProviderKindAndProtocol, AreReadFromTheStoredTextsWhichStayAsTheyAre) {
  struct Case {
    const char* stored;
    const char* kind_text;
    const char* protocol_text;
    ProviderKind kind;
    ProviderProtocol protocol;
  };
  // Kind and protocol are optional when reading. Left out, they are held as empty texts, map to
  // Other and are written as empty strings.
  const Case cases[] = {
      {R"({"id":"p","kind":"claude-code","protocol":"claude-native"})", "claude-code", "claude-native",
       ProviderKind::ClaudeCode, ProviderProtocol::ClaudeNative},
      {R"({"id":"p","kind":"Custom","protocol":"cli"})", "Custom", "cli", ProviderKind::Other, ProviderProtocol::Other},
      {R"({"id":"p"})", "", "", ProviderKind::Other, ProviderProtocol::Other},
  };
  for (const Case& c : cases) {
    auto provider = record_cases::read_text(c.stored, RECORD_READER(provider_from_value));
    ASSERT_TRUE(provider) << c.stored;
    EXPECT_EQ(provider->known_kind(), c.kind) << c.stored;
    EXPECT_EQ(provider->known_protocol(), c.protocol) << c.stored;
    // Written from the record after the enum questions were asked, which shows that asking them
    // does not normalise the stored texts.
    const bj::object written = provider_to_value(*provider);
    EXPECT_EQ(written.at("kind"), c.kind_text) << c.stored;
    EXPECT_EQ(written.at("protocol"), c.protocol_text) << c.stored;
  }
  // A text set after reading is what the next question reads.
  Provider provider;
  provider.protocol = "codex";
  EXPECT_EQ(provider.known_protocol(), ProviderProtocol::Codex);
  // The second change comes after a first answer was given, so an answer remembered from "codex"
  // would be caught here.
  provider.protocol = "ollama";
  EXPECT_EQ(provider.known_protocol(), ProviderProtocol::Ollama);
}

TEST(ProviderRules, OnlyClaudeCodexAndDevinRunAProviderProgram) {
  // Other belongs to the false rows, so a protocol text that is not recognised does not lead to a
  // program being run.
  const std::pair<ProviderProtocol, bool> cases[] = {
      {ProviderProtocol::Responses, false}, {ProviderProtocol::Chat, false},  {ProviderProtocol::Anthropic, false},
      {ProviderProtocol::Ollama, false},    {ProviderProtocol::Codex, true},  {ProviderProtocol::ClaudeNative, true},
      {ProviderProtocol::DevinAcp, true},   {ProviderProtocol::Other, false},
  };
  for (const auto& [protocol, runs] : cases) {
    EXPECT_EQ(runs_provider_program(protocol), runs) << provider_protocol_name(protocol);
  }
}

TEST(ProviderRules, ToolsGoToModelsThatTakeThemAndToZeredazadAndOllamaProviders) {
  struct Case {
    bool model_tools;
    const char* kind;
    const char* protocol;
    bool offered;
  };
  // A model that takes tools is enough by itself, even with the unknown kind "Custom" and protocol
  // "cli". Without that, the exact texts matter: "zeredazad" with "chat" is offered tools, but
  // "Zeredazad" with "Ollama" is not, as both map to Other.
  const Case cases[] = {
      {true, "openai", "responses", true},     {false, "openai", "responses", false},
      {false, "zeredazad", "chat", true},      {false, "ollama", "ollama", true},
      {false, "ollama-cloud", "ollama", true}, {false, "lmstudio", "chat", false},
      {false, "Zeredazad", "Ollama", false},   {false, "claude-code", "claude-native", false},
      {true, "Custom", "cli", true},
  };
  for (const Case& c : cases) {
    Provider provider;
    provider.kind = c.kind;
    provider.protocol = c.protocol;
    ModelInfo model;
    // Set in every row, so the outcome does not depend on the default of ModelInfo.
    model.tools = c.model_tools;
    EXPECT_EQ(may_offer_tools(provider, model), c.offered) << c.model_tools << " " << c.kind << " " << c.protocol;
  }
}

}  // namespace
}  // namespace brackmoor::core
