// The desktop-entry reader: the Exec grammar, escaped values, the kind
// filter and the rules that refuse an entry.
#include "platform/apps/desktop_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::platform {
namespace {

using Words = std::vector<std::string>;

// A refused line and a line with no words left share one outcome, none, so a table row cannot tell
// them apart.
struct ExecCase {
  const char* exec;
  std::optional<Words> expected;  ///< none: refused
};

TEST(SplitDesktopExec, FollowsTheExecGrammar) {
  // Outside quotes a backslash keeps whatever character follows, so \q gives q. Inside quotes it
  // may only precede a double quote, a dollar sign, a backtick or another backslash, so "\q" is
  // refused. An empty quoted word vanishes: edit "" x gives two words, and "" alone leaves no
  // program. Codes such as %d are dropped as whole words but refused inside one, as in --name=%d.
  // %% stays doubled here, because field codes are expanded in a later step.
  const std::vector<ExecCase> cases{
      {"code %F", Words{"code", "%F"}},
      {"  zed   --new-window\t%U ", Words{"zed", "--new-window", "%U"}},
      {"\"/opt/My Editor/bin/edit\" --x", Words{"/opt/My Editor/bin/edit", "--x"}},
      {"edit a\"b c\"d", Words{"edit", "ab cd"}},
      {"edit \"\" x", Words{"edit", "x"}},
      {"edit \"say \\\"hi\\\" \\$HOME \\`x\\` \\\\\"", Words{"edit", "say \"hi\" $HOME `x` \\"}},
      {"edit a\\ b \\q", Words{"edit", "a b", "q"}},
      {"edit \"\\q\"", std::nullopt},
      {"edit \"open", std::nullopt},
      {"edit trailing\\", std::nullopt},
      {"edit 100%% %f %u %c %k %i", Words{"edit", "100%%", "%f", "%u", "%c", "%k", "%i"}},
      {"edit %d %D %n %N %v %m", Words{"edit"}},
      {"edit --name=%d", std::nullopt},
      {"edit %x", std::nullopt},
      {"edit end%", std::nullopt},
      {"edit\u2003%F", Words{"edit", "%F"}},
      {"\"\"", std::nullopt},
      {"", std::nullopt},
      {"%d", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_desktop_exec(c.exec), c.expected) << c.exec;
  }
  // The explicit length of 6 keeps the NUL inside the string. Built from a plain C string, the
  // input would end at "edit" and be accepted.
  EXPECT_EQ(split_desktop_exec(std::string("edit\0x", 6)), std::nullopt);
  // Line breaks are refused even though a tab or a wide space separates words.
  EXPECT_EQ(split_desktop_exec("edit\nx"), std::nullopt);
  EXPECT_EQ(split_desktop_exec("edit\rx"), std::nullopt);
}

TEST(UnescapeDesktopValue, DecodesItsFiveEscapes) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases{
      {"Visual\\sStudio Code", "Visual Studio Code"},
      {"a\\\\b", "a\\b"},
      {"line\\nbreak", std::nullopt},
      {"tab\\there", std::nullopt},
      {"cr\\rhere", std::nullopt},
      {"odd\\q", std::nullopt},
      {"end\\", std::nullopt},
      {"plain", "plain"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(unescape_desktop_value(value), expected) << value;
}

TEST(NameMatchesKind, KeepsEditorsAndBrowsersApart) {
  // The columns are the name, whether browsers are wanted, and the expected match. Arc has to be
  // the whole name, apart from case and an .app ending: "arc.app" matches, while "My Arc" and
  // "Arcade" do not.
  const std::vector<std::tuple<const char*, bool, bool>> cases{
      {"Visual Studio Code", false, true},
      {"Zed", false, true},
      {"GNU Emacs", false, true},
      {"Firefox", false, false},
      {"Firefox Web Browser", true, true},
      {"Google Chrome", true, true},
      {"Arc", true, true},
      {"Zen Browser.app", true, true},
      {"arc.app", true, true},
      {"My Arc", true, false},
      {"Arcade", true, false},
      {"Arcade", false, false},
      {"KATE", false, true},
      {"Terminal", false, false},
  };
  for (const auto& [name, browsers, expected] : cases) {
    EXPECT_EQ(name_matches_kind(name, browsers), expected) << name << (browsers ? " (browsers)" : " (editors)");
  }
}

// The body lands inside the entry group with its type already set, so a case supplies only the
// keys it is about, each line with its own line break.
std::string entry(const std::string& body) { return "[Desktop Entry]\nType=Application\n" + body; }

// The label identifies a failing case, since the outcome says only whether an entry came back and
// not which rule refused it.
struct EntryCase {
  const char* label;
  std::string text;
  bool browsers;
  bool accepted;
};

TEST(ParseDesktopEntry, RefusesWhatMustNotBeListed) {
  // The env rows need the reader to look past assignments and options for the real program: FOO=1
  // -u BAR sh ends at a shell and is refused, GDK_BACKEND=x11 zed ends at an editor and is
  // accepted. Control characters and broken UTF-8 refuse the file even in a Comment key. The
  // letter z after \x01 and \x85 ends the hex escape, which would otherwise take in following hex
  // digits.
  const std::vector<EntryCase> cases{
      {"plain editor", entry("Name=Zed\nExec=zed %F\n"), false, true},
      {"not an application", "[Desktop Entry]\nType=Link\nName=Zed\nExec=zed\n", false, false},
      {"type in another group", "[Other]\nType=Application\n[Desktop Entry]\nName=Zed\nExec=zed\n", false, false},
      {"NoDisplay", entry("Name=Zed\nExec=zed\nNoDisplay=true\n"), false, false},
      {"Hidden", entry("Name=Zed\nExec=zed\nHidden=true\n"), false, false},
      {"Terminal", entry("Name=Zed\nExec=zed\nTerminal=true\n"), false, false},
      {"Terminal True is not true", entry("Name=Zed\nExec=zed\nTerminal=True\n"), false, true},
      {"no Name", entry("Exec=zed\n"), false, false},
      {"no Exec", entry("Name=Zed\n"), false, false},
      {"other kind", entry("Name=Zed\nExec=zed\n"), true, false},
      {"sh -c", entry("Name=Zed\nExec=sh -c 'zed %F'\n"), false, false},
      {"bash by path", entry("Name=Zed\nExec=/usr/bin/bash /opt/zed\n"), false, false},
      {"dash upper case", entry("Name=Zed\nExec=/bin/DASH x\n"), false, false},
      {"env with a shell", entry("Name=Zed\nExec=env FOO=1 -u BAR sh -c zed\n"), false, false},
      {"env -S", entry("Name=Zed\nExec=/usr/bin/env -S zed\n"), false, false},
      {"env running the file", entry("Name=Zed\nExec=env %f\n"), false, false},
      {"env without a command", entry("Name=Zed\nExec=env FOO=1\n"), false, false},
      {"env with a program", entry("Name=Zed\nExec=env GDK_BACKEND=x11 zed %F\n"), false, true},
      {"program starting with a hyphen", entry("Name=Zed\nExec=-zed\n"), false, false},
      {"program ending in a slash", entry("Name=Zed\nExec=/opt/zed/\n"), false, false},
      {"malformed field code", entry("Name=Zed\nExec=zed %z\n"), false, false},
      {"Name with a line break escape", entry("Name=Zed\\nEditor\nExec=zed\n"), false, false},
      {"control character", entry("Name=Zed\nExec=zed\nComment=a\x01z\n"), false, false},
      {"C1 control character", entry("Name=Zed\nExec=zed\nComment=a\xC2\x85z\n"), false, false},
      {"invalid UTF-8", entry("Name=Zed\nExec=zed\nComment=\xFF\n"), false, false},
      {"CRLF lines", "[Desktop Entry]\r\nType=Application\r\nName=Zed\r\nExec=zed\r\n", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_desktop_entry(c.text, c.browsers).has_value(), c.accepted) << c.label;
  }
}

TEST(ParseDesktopEntry, ReadsTheEntryGroupOnly) {
  // Name=Outside precedes the group and Name=Zed follows it, so neither counts. Name[de] and "Name
  // " with a space are different keys from Name. Of the two Exec lines the later one wins, which
  // is why the program below is /usr/share/code/code.
  const auto parsed = parse_desktop_entry(
      "# comment\nName=Outside\n[Desktop Entry]\nType=Application\nName=Visual\\sStudio Code\n"
      "Name[de]=Anderer Editor\nName =Spaced\nIcon=vscode\nTryExec=code\nExec=/usr/bin/code --new-window %F\n"
      "Exec=/usr/share/code/code --unity %F\n[Desktop Action new]\nName=Zed\nExec=zed\n",
      false);
  // Stops the test here, as reading through an empty optional below would be undefined.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "Visual Studio Code");
  EXPECT_EQ(parsed->program, "/usr/share/code/code");
  // The first Exec word became the program, and %F is still unexpanded.
  EXPECT_EQ(parsed->arguments, (Words{"--unity", "%F"}));
  EXPECT_EQ(parsed->icon, "vscode");
  EXPECT_EQ(parsed->try_exec, "code");
}

TEST(ParseDesktopEntry, CutsNamesAt180Characters) {
  // The leading word lets the name pass the editor filter.
  std::string long_name = "Zed ";
  for (int i = 0; i < 196; ++i) long_name += "\xC3\xA9";  // 200 characters, "é" two bytes each
  const auto parsed = parse_desktop_entry(entry("Name=" + long_name + "\nExec=zed\n"), false);
  ASSERT_TRUE(parsed);
  // The cut counts characters, not bytes: 4 single-byte ones plus 176 of two bytes make 180
  // characters in 356 bytes. A cut at 180 bytes would keep only 92 characters.
  EXPECT_EQ(parsed->name, long_name.substr(0, 4 + 176 * 2));
}

TEST(ParseDesktopEntry, RefusesFilesOverTheLimit) {
  // The trailing # opens a comment line, so the padding changes the file's size and nothing in the
  // entry.
  const std::string head = entry("Name=Zed\nExec=zed\n#");
  EXPECT_TRUE(parse_desktop_entry(head + std::string(kDesktopFileLimit - head.size(), 'x'), false));
  // One byte more than the accepted text above, which is exactly at the limit.
  EXPECT_FALSE(parse_desktop_entry(head + std::string(kDesktopFileLimit - head.size() + 1, 'x'), false));
}

}  // namespace
}  // namespace brackmoor::platform
