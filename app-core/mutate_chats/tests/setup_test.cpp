/*
 * Runs the setup, assistant and selection operations against a workspace opened from JSON, then
 * checks the answer and the stored state. A document comes from workspace_with_providers, gets a
 * few members changed and goes to open_with; apply then takes the operation's value as JSON text,
 * apply_value as a built value. error_text turns the outcome into one string, "<ok>" for success,
 * so one table column can hold acceptances and refusals. Tables reopen the document for each case,
 * because an accepted operation changes the state the next case would start from.
 */
#include "chat_mutation_test_support.h"

namespace brackmoor::core {
namespace {

using testing::ChatMutationTest;
using testing::parse_json;
namespace ops = mutations;

constexpr const char* kSetupRefusal = "Configure a provider and select a model first.";
constexpr const char* kBadImage = "Choose a valid profile image.";
// The two old pictures differ, so a mix-up of the assistant's and the user's avatar shows up in
// the comparisons.
constexpr const char* kOldAssistant = "data:image/png;base64,T0xEQQ==";
constexpr const char* kOldUser = "data:image/png;base64,T0xEVQ==";

class SetupTest : public ChatMutationTest {};

TEST_F(SetupTest, CompletesOnlyWithAUsableModel) {
  struct Case {
    const char* name;
    bool providers;
    const char* selection;  // JSON, or null for none
    const char* native;     // the "nativeClaude" setting, or null for none
    const char* expected;
  };
  // Either native Claude or a default selection backed by a provider is enough. Providers alone
  // are not, "enabled" must be the JSON value true rather than the text, and a selection left over
  // after its provider is gone does not count.
  const Case cases[] = {
      {"native Claude alone", false, nullptr, R"({"enabled":true})", "<ok>"},
      {"nothing configured", false, nullptr, nullptr, kSetupRefusal},
      {"providers without a default", true, nullptr, R"({"enabled":false})", kSetupRefusal},
      {"a default selection", true, R"({"providerId":"openai","modelId":"gpt","effort":""})", nullptr, "<ok>"},
      {"providers and native Claude", true, nullptr, R"({"enabled":true})", "<ok>"},
      {"native Claude enabled as text", false, nullptr, R"({"enabled":"true"})", kSetupRefusal},
      {"a stale default without providers", false, R"({"providerId":"gone","modelId":"x","effort":""})", nullptr,
       kSetupRefusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object document = workspace_with_providers();
    document["setupComplete"] = false;
    // The base document brings its own providers, so a case without them has to empty the list.
    if (!c.providers) document["providers"] = bj::array();
    if (c.selection) document["selection"] = parse_json(c.selection);
    if (c.native) document["settings"] = bj::object{{"nativeClaude", parse_json(c.native)}};
    open_with(document);
    // The value is null throughout: the outcome depends on the workspace, not on what the caller
    // sends.
    EXPECT_EQ(error_text(apply(ops::setup, "null")), c.expected);
    // The flag starts as false, so this also shows that a refusal does not set it.
    EXPECT_EQ(workspace().setup_complete, std::string(c.expected) == "<ok>");
  }
}

class AssistantTest : public ChatMutationTest {
 protected:
  void SetUp() override {
    bj::object document = workspace_with_providers();
    document["assistant"] = bj::object{{"name", "Nova"}, {"avatar", kOldAssistant}, {"bio", "Helpful."}};
    document["user"] = bj::object{{"name", "Ada"}, {"avatar", kOldUser}};
    open_with(document);
    // Stands in for the host's picture conversion. The answer carries the length of the URL it was
    // given, so a stored avatar tells which picture went through the host: one of 300,000 bytes
    // becomes "prepared:300000".
    host->images.on_prepare_avatar = [](const std::string& data_url) -> Result<std::string> {
      return "prepared:" + std::to_string(data_url.size());
    };
  }

  // Builds a PNG data URL of exactly total_bytes, prefix included. The prefix takes 22 bytes, so
  // png(22) has no payload and png(40) has 18 characters of it. A smaller total would wrap the
  // unsigned subtraction.
  static std::string png(std::size_t total_bytes) {
    const std::string prefix = "data:image/png;base64,";
    return prefix + std::string(total_bytes - prefix.size(), 'A');
  }
};

TEST_F(AssistantTest, StoresTheProfilesAsPrepared) {
  // The longest picture accepted; the table of refused pictures tries one byte more.
  const std::string picture = png(300'000);
  bj::object value{{"name", "  Iris  "},
                   {"bio", "Plans carefully."},
                   {"avatar", picture},
                   {"user", bj::object{{"name", " Grace "}, {"avatar", png(22)}}}};
  ASSERT_TRUE(apply_value(ops::assistant, value));
  const WorkspaceState state = workspace();
  EXPECT_EQ(state.assistant.name, "Iris");
  EXPECT_EQ(state.assistant.bio, "Plans carefully.");
  EXPECT_EQ(state.assistant.avatar, "prepared:300000");
  EXPECT_EQ(state.user.name, "Grace");
  EXPECT_EQ(state.user.avatar, "prepared:22");
  // One host call for each of the two pictures.
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"prepare_avatar", "prepare_avatar"}));
}

TEST_F(AssistantTest, OnlyANameKeepsBothPicturesAndTheUserButEmptiesTheBio) {
  // A missing avatar or user means "leave as it is", but a missing bio is stored as empty text.
  ASSERT_TRUE(apply(ops::assistant, R"({"name":"Iris"})"));
  const WorkspaceState state = workspace();
  EXPECT_EQ(state.assistant.name, "Iris");
  EXPECT_EQ(state.assistant.avatar, kOldAssistant);
  EXPECT_EQ(state.assistant.bio, "");
  EXPECT_EQ(state.user.name, "Ada");
  EXPECT_EQ(state.user.avatar, kOldUser);
  EXPECT_TRUE(host->calls().empty());
}

TEST_F(AssistantTest, ABioIsCutToItsFirst64000Characters) {
  std::string bio;
  // This character takes two bytes in UTF-8, so the bio has 70,000 characters in 140,000 bytes.
  // The expected cut keeps 128,000 bytes; a limit counted in bytes would keep half as many
  // characters and fail here.
  for (int i = 0; i < 70'000; ++i) bio += "\u00E9";
  ASSERT_TRUE(apply_value(ops::assistant, bj::object{{"name", "Iris"}, {"bio", bio}}));
  EXPECT_EQ(*workspace().assistant.bio, bio.substr(0, 2 * 64'000));
}

TEST_F(AssistantTest, PicturesThatAreNoPngDataUrlClearOrFail) {
  struct Case {
    const char* name;
    bj::value avatar;
    const char* expected;
    const char* stored;
  };
  // An avatar that is present but null clears the picture, whereas a missing one keeps it, so the
  // operation has to tell the two apart. Values that are not text clear it as well; text that is
  // not empty must be a PNG data URL within the size limit.
  const Case cases[] = {
      {"empty text clears", bj::value(""), "<ok>", ""},
      {"null clears", bj::value(nullptr), "<ok>", ""},
      {"a number clears", bj::value(7), "<ok>", ""},
      {"JPEG data URL", bj::value("data:image/jpeg;base64,AAAA"), kBadImage, kOldAssistant},
      {"PNG of 300,001 bytes", bj::value(png(300'001)), kBadImage, kOldAssistant},
      {"plain text", bj::value("picture.png"), kBadImage, kOldAssistant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_EQ(error_text(apply_value(ops::assistant, bj::object{{"name", "Iris"}, {"avatar", c.avatar}})), c.expected);
    EXPECT_EQ(workspace().assistant.avatar, c.stored);
    // Neither clearing a picture nor refusing one reaches the host.
    EXPECT_TRUE(host->calls().empty());
  }
}

TEST_F(AssistantTest, TheUserObjectSetsOrDefaultsTheUserProfile) {
  struct Case {
    const char* name;
    const char* user;
    const char* expected;
    const char* user_name;
    const char* user_avatar;
  };
  // Unlike the assistant's avatar, a user avatar missing from the object is cleared, not kept. A
  // name that is missing or not text becomes "You", while a blank one is refused. A user that is
  // not an object is ignored and the stored profile stays.
  const Case cases[] = {
      {"empty object", "{}", "<ok>", "You", ""},
      {"name not text", R"({"name":42,"avatar":""})", "<ok>", "You", ""},
      {"blank name", R"({"name":"   "})", "Your name is required (maximum 80 characters).", "Ada", kOldUser},
      {"81 characters", R"({"name":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})",
       "Your name is required (maximum 80 characters).", "Ada", kOldUser},
      {"not an object", R"("Grace")", "<ok>", "Ada", kOldUser},
      {"bad picture", R"({"name":"Grace","avatar":"gif"})", kBadImage, "Ada", kOldUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The assistant's name is valid in each case, so a refusal can come only from the user part.
    bj::object value{{"name", "Iris"}, {"user", parse_json(c.user)}};
    EXPECT_EQ(error_text(apply_value(ops::assistant, value)), c.expected);
    const WorkspaceState state = workspace();
    EXPECT_EQ(state.user.name, c.user_name);
    EXPECT_EQ(state.user.avatar, c.user_avatar);
    // A refusal stores nothing, the assistant's part included.
    EXPECT_EQ(state.assistant.name, std::string(c.expected) == "<ok>" ? "Iris" : "Nova");
  }
}

TEST_F(AssistantTest, RefusalsOfTheNameAndOfTheHostStoreNothing) {
  EXPECT_EQ(error_text(apply(ops::assistant, R"({"name":"  ","bio":"x"})")),
            "Assistant name is required (maximum 80 characters).");
  EXPECT_EQ(error_text(apply(ops::assistant, R"({"bio":"x"})")),
            "Assistant name is required (maximum 80 characters).");

  // Replaces the fixture's hook with one that fails; its message is expected back unchanged.
  host->images.on_prepare_avatar = [](const std::string&) -> Result<std::string> {
    return std::unexpected(CoreError::invalid("Invalid profile picture."));
  };
  // Name, bio and picture pass the operation's own checks here, so the refusal comes from the
  // host. That the old values survive shows nothing is stored before the picture is prepared.
  EXPECT_EQ(error_text(apply_value(ops::assistant, bj::object{{"name", "Iris"}, {"bio", "new"}, {"avatar", png(40)}})),
            "Invalid profile picture.");
  const WorkspaceState state = workspace();
  EXPECT_EQ(state.assistant.name, "Nova");
  EXPECT_EQ(state.assistant.bio, "Helpful.");
  EXPECT_EQ(state.assistant.avatar, kOldAssistant);
}

class SelectionTest : public ChatMutationTest {
 protected:
  void SetUp() override {
    bj::object document = workspace_with_providers();
    document["selection"] = parse_json(R"({"providerId":"openai","modelId":"gpt","effort":"low"})");
    // Taken after "selection" is set: adding a key to a boost::json object can move its values,
    // which would leave this reference dangling.
    auto& chats = document["chats"].as_array();
    // c1 follows the default and is paused; c3 has its own selection and is paused.
    chats[0].as_object()["quotaPause"] = parse_json(R"({"contextKey":"k1","windows":[],"pausedAt":1})");
    chats[2].as_object()["quotaPause"] = parse_json(R"({"contextKey":"k3","windows":[],"pausedAt":3})");
    chats[2].as_object()["selection"] = parse_json(R"({"providerId":"local","modelId":"llama","effort":""})");
    open_with(document);
  }
};

TEST_F(SelectionTest, NullClearsTheDefaultAndThePausesOfChatsFollowingIt) {
  ASSERT_TRUE(apply(ops::selection, "null"));
  const WorkspaceState state = workspace();
  EXPECT_FALSE(state.selection);
  EXPECT_FALSE(state.chats[0].quota_pause);
  EXPECT_FALSE(state.chats[1].quota_pause);
  // The third chat has its own selection, so a change of the default does not touch its pause.
  EXPECT_TRUE(state.chats[2].quota_pause);
}

TEST_F(SelectionTest, ASelectionIsCheckedAndStored) {
  struct Case {
    const char* value;
    const char* expected;
    const char* stored_effort;  // the default's effort afterwards
  };
  // A missing effort, or one that is not text, is stored as empty text, but an unknown text is
  // refused. The model must belong to the named provider: "llama" is used with "local" in the
  // fixture and is refused under "openai". Refusals leave the fixture's "low" in place.
  const Case cases[] = {
      {R"({"providerId":"openai","modelId":"gpt","effort":"high"})", "<ok>", "high"},
      {R"({"providerId":"openai","modelId":"gpt"})", "<ok>", ""},
      {R"({"providerId":"openai","modelId":"gpt","effort":7})", "<ok>", ""},
      {R"({"providerId":"openai","modelId":"llama","effort":""})", "Choose a configured provider and model.", "low"},
      {R"({"providerId":"nobody","modelId":"gpt","effort":""})", "Choose a configured provider and model.", "low"},
      {R"({"providerId":"openai","modelId":"gpt","effort":"max"})",
       "This effort is not supported by the selected model.", "low"},
      {R"("openai")", "Choose a configured provider and model.", "low"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SetUp();
    EXPECT_EQ(error_text(apply(ops::selection, c.value)), c.expected);
    const WorkspaceState state = workspace();
    const bool accepted = std::string(c.expected) == "<ok>";
    // Guards the dereference below; a failure ends the whole test, not just this case.
    ASSERT_TRUE(state.selection);
    EXPECT_EQ(*state.selection, (Selection{"openai", "gpt", c.stored_effort}));
    // Only an accepted selection clears the pauses of the chats that follow it.
    EXPECT_EQ(state.chats[0].quota_pause.has_value(), !accepted);
    EXPECT_EQ(state.chats[1].quota_pause.has_value(), !accepted);
    EXPECT_TRUE(state.chats[2].quota_pause);
  }
}

}  // namespace
}  // namespace brackmoor::core
