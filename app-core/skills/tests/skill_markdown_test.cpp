/*
 * Pins down what parse_skill_markdown returns for sample skill files: the derived name and
 * description, or the exact wording of the refusal. Small builders assemble metadata with a chosen
 * number of anchors, aliases or nesting levels, so a limit can be tried at its last accepted value
 * and at the next one. Accepted rows are looped over inside their tests, while Refused rows go
 * through expect_refusals. The rows also fix the order of the checks: size first, then a scan for
 * nesting, aliases and anchors, then the YAML reader, and the blank body last.
 */
#include "app-core/skills/skill_markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brackmoor::core {
namespace {

using common::CoreErrorKind;

// A row that expects this name shows that neither the metadata nor a level-one heading supplied
// one.
constexpr std::string_view kFallback = "Custom skill";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

/// A skill text with a metadata block and a body.
std::string skill(std::string_view metadata, std::string_view body) {
  // The line feed before the closing "---" is added here, so callers pass metadata without a final
  // one. Empty metadata would still leave one blank line between the two marker lines.
  return "---\n" + std::string(metadata) + "\n---\n" + std::string(body);
}

/// `count` lines "a<i>: &a<i> <i>", each defining one anchor.
std::string anchor_lines(std::size_t count) {
  std::string out;
  // A count of 2 gives "a0: &a0 x" and "a1: &a1 x". Keys and anchors are distinct, so the number
  // of lines equals the number of anchors the scan meets.
  for (std::size_t i = 0; i < count; ++i)
    out += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " x\n";
  return out;
}

/// A flow sequence using the anchor `b` `count` times.
std::string alias_list(std::size_t count) {
  std::string out = "[";
  // A count of 3 gives "[*b, *b, *b]". The anchor is not defined here; a caller whose text gets as
  // far as the reader has to put "&b" in front.
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "*b" : ", *b";
  return out + "]";
}

/// The anchor `b`, then a sequence using it `count` times.
std::string alias_uses(std::size_t count) { return "base: &b x\nuses: " + alias_list(count); }

/// A first key, then `levels` lines below it, each indented one space deeper
/// than the one before; the last holds a value.
std::string indented_levels(std::size_t levels) {
  // With 3 levels the lines are "top:", " k1:", "  k2:" and "   leaf: x". The loop stops one short
  // because the leaf line is itself the deepest level, so the argument equals the indentation of
  // the last line and "top:" is not counted.
  std::string out = "top:\n";
  for (std::size_t i = 1; i < levels; ++i) out += std::string(i, ' ') + "k" + std::to_string(i) + ":\n";
  return out + std::string(levels, ' ') + "leaf: x";
}

// Two levels give "deep: [[x]]". The key makes the line a mapping entry, so it can stand alone as
// metadata or follow other keys, and the nesting comes from brackets alone.
std::string flow_nesting(std::size_t levels) {
  return "deep: " + repeat("[", levels) + "x" + repeat("]", levels);
}

// One text that must parse, with the exact name and description expected from it. The label
// appears only in failure output.
struct Accepted {
  const char* label;
  std::string text;
  std::string name;
  std::string description;
};

// Walks through the fallback order for both results and through what counts as a metadata block.
// With "---\n---\nBody text" the second line does not close the block, so the whole text is body:
// the name comes from the fallback and the description is the first line, "---". Lines such as
// "----" or "--- " do not close a block either. A repeated key is no error; its last value is
// taken.
TEST(SkillMarkdown, DerivesNameAndDescription) {
  const Accepted cases[] = {
      {"plain body", "Check every import.\nThen report.", "Custom skill", "Check every import."},
      {"heading is also the first line", "# Reviewer\nReview the diff line by line.", "Reviewer", "Reviewer"},
      {"metadata strings", skill("name: Writer\ndescription: Writes release notes", "Body"), "Writer",
       "Writes release notes"},
      {"metadata name, body description", skill("name: Writer", "## Notes\nBody"), "Writer", "Notes"},
      {"metadata description, heading name", skill("description: Short", "# Title\nBody"), "Title", "Short"},
      {"only a level-one heading names", "## Section\n#Tight\n# Top\nBody", "Top", "Section"},
      {"no level-one heading", "## Section\n#Tight\nBody", "Custom skill", "Section"},
      {"empty heading passed over", "#   \n# Real name\nBody", "Real name", "Real name"},
      {"tab after the number sign", "#\tTabbed\nBody", "Tabbed", "Tabbed"},
      {"no-break space after the number sign", "#\u00a0Spaced\nBody", "Spaced", "Spaced"},
      {"heading keeps trailing text", "# Name  with  gaps\nBody", "Name  with  gaps", "Name  with  gaps"},
      {"only number signs", "##\n#", "Custom skill", "Custom project instructions"},
      {"leading blank lines", "\n\n  \n# Late\nBody", "Late", "Late"},
      {"body trimmed before its heading is looked for", "  # Indented\nBody", "Indented", "Indented"},
      {"heading after white space on its own line", "Intro\n  # Not a heading\n# Heading", "Heading",
       "Intro"},
      {"three hyphens right after the opening line", "---\n---\nBody text", "Custom skill", "---"},
      {"no closing line", "---\nname: x\nBody", "Custom skill", "---"},
      {"closing line needs its own line end", "---\nname: x\n----\n--- \nBody", "Custom skill", "---"},
      {"tilde document", skill("~", "# Head\nBody"), "Head", "Head"},
      {"null document", skill("null", "Body"), "Custom skill", "Body"},
      {"document start marker with an empty document", skill("--- # nothing here", "Body"), "Custom skill",
       "Body"},
      {"other keys ignored", skill("version: 3\ntags: [a, b]\nname: Kept", "Body"), "Kept", "Body"},
      {"later key wins", skill("name: first\nname: second", "Body"), "second", "Body"},
      {"quoted key", skill("\"name\": Quoted key", "Body"), "Quoted key", "Body"},
      {"crlf line ends", "---\r\nname: Writer\r\ndescription: Notes\r\n---\r\n# Head\r\nBody\r\n", "Writer",
       "Notes"},
      {"crlf body", "# Title\r\nBody\r\n", "Title", "Title"},
      {"block scalar description", skill("name: x\ndescription: |\n  kept\n  lines", "Body"), "x",
       "kept\nlines"},
  };
  for (const Accepted& c : cases) {
    const auto result = parse_skill_markdown(c.text, kFallback);
    // A fatal check has to come before the result is read, since reading through an expected that
    // holds an error is undefined. The streamed error() is evaluated only when the check fails, so
    // it is not reached on a held value.
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error().text();
    EXPECT_EQ(result->name, c.name) << c.label;
    EXPECT_EQ(result->description, c.description) << c.label;
  }
}

TEST(SkillMarkdown, CrLfPairsBehaveLikeLineFeeds) {
  // The first text has eleven aliases inside a folded block, one over the limit. It parses only if
  // the block is still recognised when its lines end in a carriage return and line feed. Others,
  // such as the 65 indentation levels, are refused, so errors are compared as well as values.
  const std::string texts[] = {
      skill("name: Writer\ndescription: |\n  two\n  lines\nnotes: >\n  *a *a *a *a *a *a *a *a *a *a *a",
            "# Head\nBody\n"),
      "---\nname: x\n---",
      "---\n\n---\nBody",
      "---\n---\nBody",
      "# Title\n\nFirst line\n",
      skill(indented_levels(65), "Body"),
  };
  for (const std::string& lf : texts) {
    std::string crlf;
    for (const char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(parse_skill_markdown(crlf, kFallback), parse_skill_markdown(lf, kFallback)) << lf;
  }
}

// How metadata values count as given and how they read as text. An unset
// `name` falls through to the body's heading.
TEST(SkillMarkdown, MetadataValuesTurnIntoText) {
  // Plain zeros, false, null and empty quoted strings count as unset, and so does 1e-400, which
  // underflows to zero. Quoting changes that: '0' is given and reads as 0. A tag does too, so
  // "!local 0" is given. An empty sequence is given as well and yields an empty name, not the
  // heading. Lists join with commas, a null inside one leaves an empty place, and an inner list is
  // flattened.
  const struct {
    const char* value;
    const char* name;
  } cases[] = {
      // unset
      {"0", "Heading"},
      {"false", "Heading"},
      {"FALSE", "Heading"},
      {"''", "Heading"},
      {"\"\"", "Heading"},
      {"null", "Heading"},
      {"~", "Heading"},
      {"", "Heading"},
      {"-0", "Heading"},
      {"0x0", "Heading"},
      {"0.0", "Heading"},
      {"-0.0e5", "Heading"},
      {"1e-400", "Heading"},
      // set
      {"[a, b]", "a,b"},
      {"[]", ""},
      {"{a: 1}", "[object Object]"},
      {"{}", "[object Object]"},
      {"[1, ~, x, {k: v}, [y, z]]", "1,,x,[object Object],y,z"},
      {"true", "true"},
      {"True", "true"},
      {"'0'", "0"},
      {"\"false\"", "false"},
      {"'null'", "null"},
      {"+12", "12"},
      {"007", "7"},
      {"-42", "-42"},
      {"0x1F", "31"},
      {"0o17", "15"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"123456789012345678901234", "123456789012345678901234"},
      {"1.5", "1.5"},
      {"2.0", "2.0"},
      {".5", "0.5"},
      {"1e3", "1000.0"},
      {"1.5e-7", "1.5e-7"},
      {"1e400", ".inf"},
      {"-1e400", "-.inf"},
      {".inf", ".inf"},
      {"-.Inf", "-.inf"},
      {".NaN", ".nan"},
      {"0o", "0o"},
      {"1.2.3", "1.2.3"},
      {"yes", "yes"},
      {"!local 0", "0"},
      {"!local ~", "null"},
      {"!!str 0x10", "0x10"},
      {"!!str", ""},
      {"&anchor plain words", "plain words"},
  };
  for (const auto& c : cases) {
    // The body's heading is what an unset value falls through to, so "Heading" in the second
    // column means the metadata value was passed over.
    const std::string text = skill(std::string("name: ") + c.value, "# Heading\nBody");
    const auto result = parse_skill_markdown(text, kFallback);
    ASSERT_TRUE(result.has_value()) << c.value << ": " << result.error().text();
    EXPECT_EQ(result->name, c.name) << c.value;
  }
}

TEST(SkillMarkdown, AliasesReadAsTheirAnchoredValues) {
  // The anchored list is used three times, well below the alias limit. Each use inside the name
  // contributes "a,b", so the two uses and c join to "a,b,a,b,c".
  const auto result =
      parse_skill_markdown(skill("parts: &p [a, b]\nname: [*p, *p, c]\ndescription: *p", "Body"), kFallback);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->name, "a,b,a,b,c");
  EXPECT_EQ(result->description, "a,b");
}

TEST(SkillMarkdown, CutsByCharactersNotBytes) {
  // The emoji is the 100th character, the last one kept. The expected name is 100 characters but
  // 202 bytes (99 times 2, plus 4), so a cut by bytes, or one that counted the emoji as two units,
  // would give a different result.
  const std::string long_name = repeat("\u00e9", 99) + "\U0001F600" + "tail";   // 104 characters
  const std::string long_text = repeat("\u65e5", 349) + "\U0001F600" + "tail";  // 354 characters
  const std::string name_cut = repeat("\u00e9", 99) + "\U0001F600";
  const std::string text_cut = repeat("\u65e5", 349) + "\U0001F600";

  // The heading row shows the two limits acting separately: the same 104 characters are cut to 100
  // as a name but stay whole as a description, which may hold 350. The fallback name is cut like
  // the others.
  const struct {
    const char* label;
    std::string text;
    std::string fallback;
    std::string name;
    std::string description;
  } cases[] = {
      {"from metadata", skill("name: " + long_name + "\ndescription: " + long_text, "Body"), "x", name_cut,
       text_cut},
      {"from the body", "# " + long_name + "\nBody", "x", name_cut, long_name},
      {"from a body line", "\n## " + long_text + "\nBody", "x", "x", text_cut},
      {"from the fallback", "Body", long_name, name_cut, "Body"},
  };
  for (const auto& c : cases) {
    const auto result = parse_skill_markdown(c.text, c.fallback);
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error().text();
    EXPECT_EQ(result->name, c.name) << c.label;
    EXPECT_EQ(result->description, c.description) << c.label;
  }
}

TEST(SkillMarkdown, SizeLimitCountsBytes) {
  // These are 15 characters but 25 bytes, so the padding below is 255,975 and the text has 256,000
  // bytes with only 255,990 characters. The limit itself is accepted.
  const std::string body = "Body " + repeat("\u00e9", 10);
  std::string exact = body + std::string(256'000 - body.size(), 'x');
  ASSERT_EQ(exact.size(), 256'000u);
  const auto accepted = parse_skill_markdown(exact, kFallback);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text();

  // A carriage return that line-end handling would remove still counts.
  std::string over = exact;
  // Replacing the last byte and adding a line feed makes 256,001 bytes. Joined into a single line
  // feed, the pair would bring the text back to 256,000, so the refusal shows that the size is
  // measured on the text as submitted.
  over.back() = '\r';
  over += '\n';
  const auto refused = parse_skill_markdown(over, kFallback);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Supply a nonempty Markdown skill under 256 KB.");
}

// One text that must be refused, with the complete message expected. Messages are compared whole,
// so a change of wording has to be made in the constants below too.
struct Refused {
  const char* label;
  std::string text;
  std::string message;
};

constexpr const char* kSize = "Supply a nonempty Markdown skill under 256 KB.";
constexpr const char* kBlankBody = "The skill needs instructions below its metadata.";
constexpr const char* kShape =
    "Invalid skill metadata: expected a YAML mapping of fields such as `name` and `description`.";
constexpr const char* kNesting = "Invalid skill metadata: YAML nesting exceeds the supported depth of 64.";
constexpr const char* kAliases = "Invalid skill metadata: YAML aliases exceed the supported limit of 10.";
constexpr const char* kAnchors = "Invalid skill metadata: YAML anchors exceed the supported limit of 128.";
constexpr const char* kNoDocument = "Invalid skill metadata: EOF while parsing a value";
constexpr const char* kTwoDocuments =
    "Invalid skill metadata: deserializing from YAML containing more than one document is not supported";

// The pointer pair lets tables of different lengths share this loop. A fatal check returns only
// from this helper: the first text wrongly accepted ends the loop, but the calling test goes on
// with its later checks.
void expect_refusals(const Refused* begin, const Refused* end) {
  for (const Refused* c = begin; c != end; ++c) {
    const auto result = parse_skill_markdown(c->text, kFallback);
    ASSERT_FALSE(result.has_value()) << c->label << ": accepted as " << result->name;
    EXPECT_EQ(result.error().kind(), CoreErrorKind::Invalid) << c->label;
    EXPECT_EQ(result.error().text(), c->message) << c->label;
  }
}

// Two rows break two rules at once to fix the order: an oversized text with bad metadata reports
// the size, and bad metadata above a blank body reports the metadata. White space beyond ASCII
// counts as blank too.
TEST(SkillMarkdown, RefusesEmptyOversizedAndBlankBodies) {
  const Refused cases[] = {
      {"empty", "", kSize},
      {"spaces and line feeds", "  \n\n \t\r\n", kSize},
      {"unicode white space only", "\u3000\u00a0\u2029", kSize},
      {"oversized before bad metadata", "---\n- a\n---\n" + std::string(256'000, 'x'), kSize},
      {"closing line ends the text", "---\nname: x\n---", kBlankBody},
      {"only white space after the closing line", "---\nname: x\n---\n \n\t\n\u00a0", kBlankBody},
      {"bad metadata before blank body", "---\n- a\n---\n", kShape},
  };
  expect_refusals(std::begin(cases), std::end(cases));
}

// A plain null document is accepted elsewhere, but here '~' in quotes is a string and a tagged
// null is refused. A tag on the top-level mapping is refused as well, even "!!map".
TEST(SkillMarkdown, RefusesMetadataThatIsNotOneMapping) {
  const Refused cases[] = {
      {"empty block", "---\n\n---\nBody", kNoDocument},
      {"comment only", skill("# nothing\n  # still nothing", "Body"), kNoDocument},
      {"two documents", skill("name: x\n--- second", "Body"), kTwoDocuments},
      {"document end then more", skill("name: x\n...\nname: y", "Body"), kTwoDocuments},
      {"sequence", skill("- name\n- description", "Body"), kShape},
      {"scalar", skill("just words", "Body"), kShape},
      {"quoted null", skill("'~'", "Body"), kShape},
      {"tagged mapping", skill("!local\nname: x", "Body"), kShape},
      {"tagged flow mapping", skill("!!map {name: x}", "Body"), kShape},
      {"tagged null", skill("!!null ~", "Body"), kShape},
      {"tag only", skill("!local", "Body"), kShape},
      {"anchor and tag only", skill("&a !!map", "Body"), kShape},
  };
  expect_refusals(std::begin(cases), std::end(cases));
}

TEST(SkillMarkdown, ReaderFailuresCarryTheirPlace) {
  const Refused cases[] = {
      {"mapping value inside a plain scalar", skill("name: x\ndescription: a: b", "Body"),
       "Invalid skill metadata: illegal map value at line 3, column 15"},
      {"unknown alias", skill("name: *missing", "Body"),
       "Invalid skill metadata: the referenced anchor is not defined at line 2, column 7"},
      {"sequence holding itself", skill("name: &s [a, *s]", "Body"),
       "Invalid skill metadata: a YAML alias refers to a sequence that contains it"},
  };
  expect_refusals(std::begin(cases), std::end(cases));

  // Compact nesting on one line passes the scan; the reader's own limit holds.
  const auto deep = parse_skill_markdown(skill(repeat("- ", 5000) + "x", "Body"), kFallback);
  // The 5000 nested entries all sit on one line without indentation or brackets, so neither kind
  // of level the scan counts is present. Only the start of the message is compared, which leaves
  // the column open.
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().text().starts_with("Invalid skill metadata: recursion limit exceeded at line 2"))
      << deep.error().text();
}

TEST(SkillMarkdown, ScanLimitsAnchorsAliasesAndNesting) {
  // Several rows put marks where they must not count and then use up the whole allowance. After
  // 'it''s {' come 64 real flow levels, so counting the quoted brace would make 65 and refuse the
  // text. The block scalar rows hold 11 aliases or 129 anchors as plain text, one more than the
  // limits allow.
  const Accepted passing[] = {
      {"ten aliases", skill(alias_uses(10), "Body"), "Custom skill", "Body"},
      {"128 anchors", skill(anchor_lines(128), "Body"), "Custom skill", "Body"},
      {"64 indentation levels", skill(indented_levels(64), "Body"), "Custom skill", "Body"},
      {"64 flow levels", skill(flow_nesting(64), "Body"), "Custom skill", "Body"},
      {"doubled single quote keeps the brace quoted", skill("name: 'it''s {'\n" + flow_nesting(64), "Body"),
       "it's {", "Body"},
      {"escaped double quote keeps the bracket quoted",
       skill("name: \"a\\\" [\"\n" + flow_nesting(64), "Body"), "a\" [", "Body"},
      {"marks inside words, quotes and comments",
       skill("name: a&b" + repeat(" c*d", 11) + "\ndescription: '" + repeat(" *x", 11) + "'\nc: d #" +
                 repeat(" *y", 11),
             "Body"),
       "a&b" + repeat(" c*d", 11), repeat(" *x", 11)},
      {"closing brackets never go below zero", skill("name: x]]\n" + flow_nesting(64), "Body"), "x]]",
       "Body"},
      {"marks in a literal block scalar",
       skill("notes: |\n  *a" + repeat(" *a", 10) + "\n   [[[[\n\n  more\nname: Kept", "Body"), "Kept",
       "Body"},
      {"marks in a folded block scalar",
       skill("notes: >-  # folded\n  &a" + repeat(" &a", 128) + "\nname: Kept", "Body"), "Kept", "Body"},
  };
  for (const Accepted& c : passing) {
    const auto result = parse_skill_markdown(c.text, kFallback);
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error().text();
    EXPECT_EQ(result->name, c.name) << c.label;
    EXPECT_EQ(result->description, c.description) << c.label;
  }

  // Indentation and brackets share one depth: a line indented once with 64 brackets makes 65. The
  // unclosed bracket row reaches 65 as one bracket, one indentation and 63 more brackets. In the
  // row with "x]]", a depth allowed to fall to -2 would let 65 brackets pass. The aliases packed
  // without spaces add up to 2 plus 3 times 3, which is 11. The row whose aliases sit in a block
  // below "- >" gets past the scan and fails on its shape instead.
  const Refused failing[] = {
      {"eleven aliases", skill(alias_uses(11), "Body"), kAliases},
      {"129 anchors", skill(anchor_lines(129), "Body"), kAnchors},
      {"65 indentation levels", skill(indented_levels(65), "Body"), kNesting},
      {"65 flow levels", skill(flow_nesting(65), "Body"), kNesting},
      {"indentation and flow levels add up", skill("a:\n  " + flow_nesting(64), "Body"), kNesting},
      {"flow depth carries across lines", skill("a: [\n  " + flow_nesting(63) + "\n  ]", "Body"), kNesting},
      {"closing brackets never go below zero", skill("name: x]]\n" + flow_nesting(65), "Body"), kNesting},
      {"a number sign inside a word starts no comment",
       skill("base: &b x\nc: x#" + repeat(" *b", 11), "Body"), kAliases},
      {"aliases after colon, comma and bracket count",
       skill("base: &b x\nuses: {a:*b,b:*b}\n" + repeat("m: [*b,*b,*b]\n", 3), "Body"), kAliases},
      {"block scalar ends at its own indent", skill("description: |\n  text\n" + alias_uses(11), "Body"),
       kAliases},
      {"a marker inside a word opens no block", skill("base: &b x\na: b|\n  " + alias_list(11), "Body"),
       kAliases},
      {"block scalar from a sequence entry passes the scan", skill("- >\n  " + alias_list(11), "Body"),
       kShape},
      {"scan runs before the reader", skill("a: b: c\n" + anchor_lines(129), "Body"), kAnchors},
      {"first failing line decides", skill(flow_nesting(65) + "\n" + alias_uses(11), "Body"), kNesting},
  };
  expect_refusals(std::begin(failing), std::end(failing));
}

}  // namespace
}  // namespace brackmoor::core
