/*
 * Checks the two context operations and the value helpers used along with them. The fixture cases
 * send JSON text through outcome, which gives "ok" or the error sentence, and then read the
 * workspace to see what was stored. Refused values must leave the stored state equal to a copy
 * taken beforehand. The plain cases call json_truthy and attached_file_entry directly on parsed
 * text, without opening a core.
 */
#include "app-core/mutate_settings/settings_values.h"
#include "app-core/mutate_settings/tests/settings_test_support.h"
#include "app-core/store/settings_registry.h"

#include <fmt/format.h>

namespace brackmoor::core::testing {
namespace {

using mutations::context_layers;
using mutations::context_settings;

class ContextTest : public SettingsTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test opens its own core. The
  // cases inside one test share that core and run on the state the previous case left.
  void SetUp() override { core = open(); }

  // Compared as text, so the order of the members counts as well as their values.
  std::string stored_layers() { return boost::json::serialize(workspace().context_layers); }
};

bj::value parsed(std::string_view text) { return common::json::parse(text).value(); }

// Writes the members in the stored order and without spaces, so one string can serve as both the
// request and the expected result. The doubled braces are how fmt writes a literal brace.
std::string layers(int bio, int global, int project, int skills, int history, int chat, int tools) {
  return fmt::format(R"({{"bio":{},"global":{},"project":{},"skills":{},"history":{},"chat":{},"tools":{}}})", bio,
                     global, project, skills, history, chat, tools);
}

TEST_F(ContextTest, LayersAreStoredAsTheSevenIntegersInTheirOrder) {
  // The members are shuffled and one is unknown; the stored text must be back in the fixed order
  // and without the extra member.
  EXPECT_EQ(outcome(context_layers,
                    R"({"tools":30,"chat":55,"extra":true,"history":15,"skills":4096,"project":1536,"global":1024,)"
                    R"("bio":2048})"),
            "ok");
  EXPECT_EQ(stored_layers(), layers(2048, 1024, 1536, 4096, 15, 55, 30));

  // The first set sits on the limits: caps of 128 and 16000, no history and the smallest tools
  // share, with 0 + 80 + 20 = 100.
  for (const std::string& value : {layers(128, 16000, 128, 16000, 0, 80, 20), layers(200, 200, 200, 200, 10, 60, 30)}) {
    EXPECT_EQ(outcome(context_layers, value), "ok") << value;
    EXPECT_EQ(stored_layers(), value);
  }
}

TEST_F(ContextTest, BrokenLayersAreRefusedWithTheOneSentence) {
  const std::string sentence(kContextLayersText);
  // An assertion, because every case below compares with this sentence.
  ASSERT_EQ(sentence,
            "Bio/specifics/skills caps must be 128\u201316000 tokens. Chat/history/tools shares must total 100%, "
            "with at least 40% chat and 20% tools.");
  // Most rows break one rule alone. The shares 41, 39 and 20 add up to 100 but give chat too
  // little, 0, 81 and 19 do the same to tools, and 10, 50 and 39 reach only 99. The row with -5
  // also adds up to 100, so it is the negative share that must be refused.
  const std::string cases[] = {
      layers(127, 1024, 1536, 4096, 15, 55, 30),
      layers(2048, 1024, 1536, 16001, 15, 55, 30),
      R"({"bio":2048.0,"global":1024,"project":1536,"skills":4096,"history":15,"chat":55,"tools":30})",
      R"({"bio":"2048","global":1024,"project":1536,"skills":4096,"history":15,"chat":55,"tools":30})",
      R"({"bio":2048,"global":1024,"project":1536,"history":15,"chat":55,"tools":30})",
      layers(2048, 1024, 1536, 4096, 41, 39, 20),
      layers(2048, 1024, 1536, 4096, 0, 81, 19),
      layers(2048, 1024, 1536, 4096, 10, 50, 39),
      layers(2048, 1024, 1536, 4096, -5, 85, 20),
      "null",
      "[]",
  };
  // One copy is enough for the whole loop, as no case may change the layers.
  const std::string before = stored_layers();
  for (const auto& value : cases) {
    EXPECT_EQ(outcome(context_layers, value), sentence) << value;
    EXPECT_EQ(stored_layers(), before) << value;
  }
}

TEST_F(ContextTest, TheThresholdMustBeAnIntegerFrom30To90) {
  struct Case {
    const char* threshold;
    bool accepted;
  };
  // Both bounds are accepted and their outer neighbours refused. 50.0 and 5e1 equal fifty, but the
  // way they are written makes them floating-point values, not integers.
  const Case cases[] = {
      {"30", true},   {"90", true},    {"29", false},   {"91", false},        {"50.5", false},
      {"50.0", false}, {"5e1", false}, {R"("50")", false}, {"null", false}, {"-60", false},
  };
  for (const auto& c : cases) {
    const std::string value = std::string(R"({"threshold":)") + c.threshold + R"(,"autoCompact":true,"retrieval":true})";
    // Taken anew for each case, since an accepted case changes the settings.
    const ContextSettings before = workspace().context_settings;
    EXPECT_EQ(outcome(context_settings, value), c.accepted ? "ok" : "Choose a compaction percentage between 30 and 90.")
        << value;
    if (c.accepted) {
      EXPECT_EQ(std::to_string(workspace().context_settings.threshold), c.threshold);
    } else {
      EXPECT_EQ(workspace().context_settings, before) << value;
    }
  }
  EXPECT_EQ(outcome(context_settings, "{}"), "Choose a compaction percentage between 30 and 90.");
}

TEST_F(ContextTest, TheFlagsFollowJsonTruthiness) {
  struct Case {
    const char* rest;
    bool auto_compact;
    bool retrieval;
  };
  // The fourth row follows one that set both flags, so it also shows that a false value overwrites
  // a stored true. Empty objects and arrays count as true, empty text does not.
  const Case cases[] = {
      {"", false, false},
      {R"(,"autoCompact":"yes","retrieval":0)", true, false},
      {R"(,"autoCompact":{},"retrieval":[])", true, true},
      {R"(,"autoCompact":"","retrieval":0.0)", false, false},
      {R"(,"autoCompact":null,"retrieval":-1)", false, true},
  };
  for (const auto& c : cases) {
    const std::string value = std::string(R"({"threshold":60)") + c.rest + "}";
    EXPECT_EQ(outcome(context_settings, value), "ok") << value;
    const ContextSettings stored = workspace().context_settings;
    EXPECT_EQ(stored.threshold, 60u);
    EXPECT_EQ(stored.auto_compact, c.auto_compact) << value;
    EXPECT_EQ(stored.retrieval, c.retrieval) << value;
  }
}

TEST(JsonTruthy, FalseOnlyForNullFalseZeroAndTheEmptyString) {
  for (const char* falsy : {"null", "false", "0", "-0", "0.0", R"("")"})
    EXPECT_FALSE(json_truthy(parsed(falsy))) << falsy;
  // Text counts as true unless it is empty, whatever it says, so "0" and "false" belong here.
  for (const char* truthy : {"true", "1", "-1", "0.5", R"("0")", R"("false")", "[]", "{}"})
    EXPECT_TRUE(json_truthy(parsed(truthy))) << truthy;
}

TEST(AttachedFileEntry, NamesAReadOnlyFileOrACloudWorkingCopy) {
  struct Case {
    const char* attachment;
    const char* entry;
  };
  // The third row has a working path, but its mode is not "edit", so the read-only header stays.
  // In the fourth, the numeric id reads as empty text, the spaces in the name are kept, and a
  // "cloud" that is plain text does not count as a working copy. The last shows that missing
  // members leave gaps while the line break after the header remains.
  const Case cases[] = {
      {R"({"id":"a1","name":"notes.txt","sha256":"abc","content":"hello"})",
       "[Attached file a1: notes.txt; SHA-256: abc; read-only user attachment, not a project path]\nhello"},
      {R"({"id":"a1","name":"notes.txt","sha256":"abc","content":"hello",)"
       R"("cloud":{"mode":"edit"},"workingPath":"docs/notes.txt"})",
       "[Cloud working copy a1: notes.txt; local project path docs/notes.txt]\nhello"},
      {R"({"id":"a1","name":"notes.txt","sha256":"abc","content":"hello","cloud":{"mode":"view"},"workingPath":"d"})",
       "[Attached file a1: notes.txt; SHA-256: abc; read-only user attachment, not a project path]\nhello"},
      {R"({"id":7,"name":" spaced ","content":"x","cloud":"edit"})",
       "[Attached file :  spaced ; SHA-256: ; read-only user attachment, not a project path]\nx"},
      {R"({"cloud":{"mode":"edit"}})", "[Cloud working copy : ; local project path ]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(attached_file_entry(parsed(c.attachment)), c.entry);
}

}  // namespace
}  // namespace brackmoor::core::testing
