// The compaction policy of one Claude Code run: the percent and window
// rules, the version gate, the three modes with their arguments, variables
// and notes, and the policy's written form.
#include "providers/claude/compaction_policy.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;

// The expected notes are spelled out here instead of being taken from the code under test, so a
// change of wording there shows up as a failure.
constexpr std::string_view kPolicyConfigured =
    "This configures the native window; Claude compacts before it fills using its own headroom. It is not an "
    "exact percentage trigger or a limit on every internal context layer.";
// Ends with a space because it is put in front of the configured note and never stands alone.
constexpr std::string_view kPolicyBounded = "The requested value was bounded to the CLI's 100K\u20131M window range. ";
// One note serves both causes, an unusable window and an unusable version, so a row expecting it
// does not show which cause applied.
constexpr std::string_view kPolicyRetained =
    "Model capacity or supported CLI version is unknown; the native automatic window is retained.";
constexpr std::string_view kPolicyDisabled =
    "Automatic compaction is disabled for this CLI invocation; manual compaction remains separate.";
// Lies above the version gate, so rows using it test only the window and percent rules. The
// trailing text checks that the version is read out of a longer string.
const std::optional<std::string> kSupportedVersion = std::string("2.1.300 (Claude Code)");

// The first fields after the name are the inputs of compute_compaction_policy(), the rest its
// expected results. Arguments, variables and settings are not listed, because the test derives
// them from mode, effective and preferences.
struct PolicyCase {
  const char* name;
  std::optional<std::uint64_t> window;
  // Rows fill this by position, the percent first and then the automatic compaction switch; empty
  // braces leave both unset.
  CompactionPreferences preferences;
  std::optional<std::string> version;
  double percent;
  // The share of the window before bounding. It depends on the window and percent alone, so it is
  // present even when compaction is disabled or the version is refused.
  std::optional<std::uint64_t> requested;
  // The bounded value that reaches the command line. Only configured-window rows have one.
  std::optional<std::uint64_t> effective;
  std::string mode;
  std::string note;
};

// Without this overload GoogleTest would print the bytes of the case in its failure messages.
void PrintTo(const PolicyCase& c, std::ostream* out) { *out << c.name; }

class CompactionPolicyTable : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(CompactionPolicyTable, ModeWindowAndNote) {
  const PolicyCase& c = GetParam();
  const CompactionPolicy policy = compute_compaction_policy(c.window, c.preferences, c.version);
  // Exact comparison of doubles works because an accepted percent such as 33.3 is passed on
  // unchanged. The NaN row expects 70; a NaN let through would equal nothing and fail here.
  EXPECT_EQ(policy.requested_percent, c.percent);
  EXPECT_EQ(policy.requested_tokens, c.requested);
  EXPECT_EQ(policy.effective_tokens, c.effective);
  EXPECT_EQ(policy.mode, c.mode);
  EXPECT_EQ(policy.note, c.note);
  // Every mode removes all four variables; only what it sets comes back.
  EXPECT_EQ(policy.unset_env, (std::vector<std::string>{"CLAUDE_AUTOCOMPACT_PCT_OVERRIDE",
                                                        "CLAUDE_CODE_AUTO_COMPACT_WINDOW", "DISABLE_COMPACT",
                                                        "DISABLE_AUTO_COMPACT"}));
  EXPECT_EQ(policy.source, "https://docs.anthropic.com/en/docs/claude-code/settings#environment-variables");
  // An unset switch counts as on. The setting follows the switch and not the mode, so a
  // native-auto row still expects autoCompactEnabled to be true.
  const bool enabled = c.preferences.automatic_compaction.value_or(true);
  EXPECT_EQ(common::json::to_string(policy.settings),
            enabled ? R"({"autoCompactEnabled":true})" : R"({"autoCompactEnabled":false})");
  // A configured-window row must fill effective, since it is dereferenced here. The argument and
  // the variable must carry the same decimal text, for example 140000.
  if (c.mode == "configured-window") {
    const std::string decimal = std::to_string(*c.effective);
    EXPECT_EQ(policy.args, (std::vector<std::string>{"--autocompact", decimal}));
    // This variable is also in unset_env, so whoever applies the policy has to remove first and
    // set afterwards, or the window would be lost.
    EXPECT_EQ(common::json::to_string(policy.env), R"({"CLAUDE_CODE_AUTO_COMPACT_WINDOW":")" + decimal + R"("})");
  } else if (c.mode == "disabled") {
    EXPECT_TRUE(policy.args.empty());
    EXPECT_EQ(common::json::to_string(policy.env), R"({"DISABLE_AUTO_COMPACT":"1"})");
  } else {
    // Native-auto passes no arguments and sets no variables, leaving the window to the CLI.
    EXPECT_TRUE(policy.args.empty());
    EXPECT_TRUE(policy.env.empty());
  }
}

const std::string kPolicyConfiguredNote(kPolicyConfigured);
// The bounded text comes first, then the whole configured note, as a bounded window is still a
// configured one.
const std::string kPolicyBoundedNote = std::string(kPolicyBounded) + std::string(kPolicyConfigured);

// A percent outside 30 to 90, NaN or infinity falls back to 70. The share is floored: 33.3% of
// 333,333 is 110,999.889, so 110,999. It is then bounded to 100,000 through 1,000,000, so 70,000
// is raised and 1,800,000 lowered. A share of 0, as from a window of 1, is not raised but keeps
// native-auto. The largest window gives a product rounded to a double, where neighbours are 2048
// apart. Disabled wins even when window and version are both unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompactionPolicyTable,
    ::testing::Values(
        PolicyCase{"window_200k", 200'000, {}, kSupportedVersion, 70, 140'000, 140'000, "configured-window", kPolicyConfiguredNote},
        PolicyCase{"raised_to_100k", 100'000, {}, kSupportedVersion, 70, 70'000, 100'000, "configured-window", kPolicyBoundedNote},
        PolicyCase{"lowered_to_1m", 2'000'000, {90.0, {}}, kSupportedVersion, 90, 1'800'000, 1'000'000,
                   "configured-window", kPolicyBoundedNote},
        PolicyCase{"percent_95", 200'000, {95.0, {}}, kSupportedVersion, 70, 140'000, 140'000, "configured-window",
                   kPolicyConfiguredNote},
        PolicyCase{"percent_29_9", 200'000, {29.9, {}}, kSupportedVersion, 70, 140'000, 140'000, "configured-window",
                   kPolicyConfiguredNote},
        PolicyCase{"percent_nan", 200'000, {std::nan(""), {}}, kSupportedVersion, 70, 140'000, 140'000,
                   "configured-window", kPolicyConfiguredNote},
        PolicyCase{"percent_infinite", 200'000, {std::numeric_limits<double>::infinity(), {}}, kSupportedVersion, 70,
                   140'000, 140'000, "configured-window", kPolicyConfiguredNote},
        PolicyCase{"percent_30", 1'000'000, {30.0, {}}, kSupportedVersion, 30, 300'000, 300'000, "configured-window",
                   kPolicyConfiguredNote},
        PolicyCase{"percent_90", 200'000, {90.0, {}}, kSupportedVersion, 90, 180'000, 180'000, "configured-window",
                   kPolicyConfiguredNote},
        PolicyCase{"fraction_floored", 333'333, {33.3, {}}, kSupportedVersion, 33.3, 110'999, 110'999,
                   "configured-window", kPolicyConfiguredNote},
        PolicyCase{"window_absent", std::nullopt, {}, kSupportedVersion, 70, std::nullopt, std::nullopt, "native-auto",
                   std::string(kPolicyRetained)},
        PolicyCase{"window_zero", 0, {}, kSupportedVersion, 70, std::nullopt, std::nullopt, "native-auto",
                   std::string(kPolicyRetained)},
        PolicyCase{"window_one", 1, {30.0, {}}, kSupportedVersion, 30, 0, std::nullopt, "native-auto",
                   std::string(kPolicyRetained)},
        PolicyCase{"largest_window", std::numeric_limits<std::uint64_t>::max(), {90.0, {}}, kSupportedVersion, 90,
                   16'602'069'666'338'596'864ULL, 1'000'000, "configured-window", kPolicyBoundedNote},
        PolicyCase{"explicitly_on", 200'000, {{}, true}, kSupportedVersion, 70, 140'000, 140'000, "configured-window",
                   kPolicyConfiguredNote},
        PolicyCase{"disabled", 200'000, {{}, false}, kSupportedVersion, 70, 140'000, std::nullopt, "disabled",
                   std::string(kPolicyDisabled)},
        PolicyCase{"disabled_unknown_window", std::nullopt, {50.0, false}, std::nullopt, 50, std::nullopt,
                   std::nullopt, "disabled", std::string(kPolicyDisabled)},
        PolicyCase{"version_absent", 200'000, {}, std::nullopt, 70, 140'000, std::nullopt, "native-auto",
                   std::string(kPolicyRetained)},
        PolicyCase{"version_2_1_220", 200'000, {}, "2.1.220 (Claude Code)", 70, 140'000, std::nullopt,
                   "native-auto", std::string(kPolicyRetained)},
        PolicyCase{"version_2_1_221", 200'000, {}, "2.1.221 (Claude Code)", 70, 140'000, 140'000,
                   "configured-window", kPolicyConfiguredNote},
        PolicyCase{"version_2_0_5", 200'000, {}, "2.0.5", 70, 140'000, 140'000, "configured-window",
                   kPolicyConfiguredNote},
        PolicyCase{"version_3_0_0", 200'000, {}, "3.0.0", 70, 140'000, 140'000, "configured-window",
                   kPolicyConfiguredNote},
        PolicyCase{"version_unreadable", 200'000, {}, "Claude Code", 70, 140'000, std::nullopt, "native-auto",
                   std::string(kPolicyRetained)},
        PolicyCase{"version_past_64_bits", 200'000, {}, "2.1.18446744073709551616", 70, 140'000, std::nullopt,
                   "native-auto", std::string(kPolicyRetained)}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
  const char* text;
  // An empty major means that no version is expected; minor and patch are then not read.
  std::optional<std::uint64_t> major, minor, patch;
};

// Each piece gives its leading digits, and whatever follows them up to the next dot is skipped. So
// "build 7.8 then 1.2.3" reads as 7, 8 and 2, the 1 being lost in the text after the 8. An empty
// piece breaks the chain, as in "1..2.3". A number one past the 64-bit range gives no version
// rather than a wrapped one, and bytes outside ASCII do not count as digits.
TEST(ParseCliVersion, FindsTheFirstThreeDottedDigitRuns) {
  const VersionCase cases[] = {
      {"2.1.328 (Claude Code)", 2, 1, 328},
      {"2.1.300", 2, 1, 300},
      {"v10.20.30-beta", 10, 20, 30},
      // The first piece may carry trailing text.
      {"3 word 2.1.5", 3, 1, 5},
      // Two dotted numbers are no version; the search moves on past them.
      {"2.1 (Claude Code)", {}, {}, {}},
      {"build 7.8 then 1.2.3", 7, 8, 2},
      {"1..2.3", {}, {}, {}},
      {"", {}, {}, {}},
      {"no digits", {}, {}, {}},
      {"18446744073709551615.0.0", 18446744073709551615ULL, 0, 0},
      {"18446744073709551616.0.0", {}, {}, {}},
      {"\xef\xbc\x92.1.3 9.8.7", 1, 3, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = parse_cli_version(c.text);
    // A fatal assertion, because the lines below dereference both sides. It also ends the test, so
    // rows after a mismatch are not run.
    ASSERT_EQ(version.has_value(), c.major.has_value());
    if (!version) continue;
    EXPECT_EQ(version->major, *c.major);
    EXPECT_EQ(version->minor, *c.minor);
    EXPECT_EQ(version->patch, *c.patch);
  }
}

// The gate does not simply rise with the version. All of 2.0 passes, 2.1 passes only from patch
// 221, and everything from 2.2 on passes, while majors below 2 fail. A single comparison against
// 2.1.221 would wrongly refuse 2.0.5.
TEST(SupportsAutoCompactWindow, GateBetweenTheLines) {
  struct Gate {
    std::uint64_t major, minor, patch;
    bool yes;
  };
  const Gate gates[] = {{0, 9, 999, false}, {1, 99, 0, false},  {2, 0, 0, true},   {2, 0, 5, true},
                        {2, 1, 0, false},   {2, 1, 220, false}, {2, 1, 221, true}, {2, 1, 328, true},
                        {2, 2, 0, true},    {3, 0, 0, true}};
  for (const auto& g : gates) {
    EXPECT_EQ(supports_auto_compact_window(g.major, g.minor, g.patch), g.yes)
        << g.major << '.' << g.minor << '.' << g.patch;
  }
}

// The result is text, not a number, so "0042" keeps its zeros. Digits must start at the first
// character; "x12" gives an empty string instead of searching further.
TEST(LeadingDigits, StopsAtTheFirstOtherCharacter) {
  EXPECT_EQ(leading_digits("328 (Claude Code)"), "328");
  EXPECT_EQ(leading_digits("x12"), "");
  EXPECT_EQ(leading_digits(""), "");
  EXPECT_EQ(leading_digits("0042"), "0042");
}

// Absent token counts must appear as null and empty lists as empty, so a reader finds all ten keys
// in each case. The first policy leaves its optional parts unset, the second fills them.
TEST(WriteCompactionPolicy, AllTenMembersInOrderWithNulls) {
  CompactionPolicy policy;
  policy.requested_percent = 70;
  policy.mode = "native-auto";
  policy.settings = bj::object{{"autoCompactEnabled", true}};
  policy.source = "s";
  policy.note = "n";
  EXPECT_EQ(common::json::to_string(write_compaction_policy(policy)),
            R"({"requestedPercent":70.0,"requestedTokens":null,"effectiveTokens":null,"mode":"native-auto",)"
            R"("args":[],"env":{},"unsetEnv":[],"settings":{"autoCompactEnabled":true},"source":"s","note":"n"})");

  // JSON has no NaN, so the percent is expected to be written as null.
  policy.requested_percent = std::nan("");
  policy.requested_tokens = 140'000;
  policy.effective_tokens = 140'000;
  policy.args = {"--autocompact", "140000"};
  // Inserted as B before A on purpose: the output must keep insertion order and not sort the
  // names.
  policy.env["B"] = "2";
  policy.env["A"] = "1";
  policy.unset_env = {"X"};
  // The settings field holds any JSON value, and a null is written as null, not as an empty
  // object.
  policy.settings = nullptr;
  EXPECT_EQ(common::json::to_string(write_compaction_policy(policy)),
            R"({"requestedPercent":null,"requestedTokens":140000,"effectiveTokens":140000,"mode":"native-auto",)"
            R"("args":["--autocompact","140000"],"env":{"B":"2","A":"1"},"unsetEnv":["X"],"settings":null,)"
            R"("source":"s","note":"n"})");
}

// Joins the two halves tested separately above: a computed policy goes straight into the writer,
// and the complete text is compared.
TEST(WriteCompactionPolicy, ComputedPolicyAsTheTurnAnnouncesIt) {
  const auto policy = compute_compaction_policy(200'000, {}, kSupportedVersion);
  const bj::object written = write_compaction_policy(policy);
  // Checks the stored type as well as the text, since a percent kept as an integer would be
  // written as 70 and not 70.0.
  EXPECT_TRUE(written.at("requestedPercent").is_double());
  EXPECT_EQ(common::json::to_string(written),
            R"({"requestedPercent":70.0,"requestedTokens":140000,"effectiveTokens":140000,)"
            R"("mode":"configured-window","args":["--autocompact","140000"],)"
            R"("env":{"CLAUDE_CODE_AUTO_COMPACT_WINDOW":"140000"},)"
            R"("unsetEnv":["CLAUDE_AUTOCOMPACT_PCT_OVERRIDE","CLAUDE_CODE_AUTO_COMPACT_WINDOW","DISABLE_COMPACT",)"
            R"("DISABLE_AUTO_COMPACT"],"settings":{"autoCompactEnabled":true},)"
            R"("source":"https://docs.anthropic.com/en/docs/claude-code/settings#environment-variables",)"
            R"("note":")" + std::string(kPolicyConfigured) + R"("})");
}

}  // namespace
}  // namespace brackmoor::providers
