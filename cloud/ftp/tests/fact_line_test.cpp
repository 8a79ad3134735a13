#include "cloud/ftp/fact_line.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::cloud::ftp {
namespace {

constexpr FtpPermissionSet kAll{};
constexpr FtpPermissionSet kNone{.read = false, .write = false, .execute = false};

TEST(FactLine, ReadsTheFactsOfRfc3659LinesInTheirOrder) {
  struct Case {
    const char* line;
    std::string name;
    FtpEntryKind kind;
    std::uint64_t size;
    std::uint64_t modified;
  };
  const Case cases[] = {
      {"type=file;size=1234;modify=20240301120000; report.txt", "report.txt", FtpEntryKind::File, 1234, 1709294400},
      // Keys and type values in any case; a "+" before the size.
      {"Type=DIR;Size=+7; src", "src", FtpEntryKind::Directory, 7, 0},
      {"type=link; ln", "ln", FtpEntryKind::Symlink, 0, 0},
      // Links as pure-ftpd and proftpd list them, their targets left out.
      {"type=OS.unix=slink:/srv/a.txt;size=5; ln", "ln", FtpEntryKind::Symlink, 5, 0},
      {"type=OS.unix=symlink;modify=19700101000001; ln", "ln", FtpEntryKind::Symlink, 0, 1},
      // Unknown facts are ignored; a fact given twice keeps its last value.
      {"perm=adfrw;unique=801U1;size=1;size=2;media-type=text/plain; a", "a", FtpEntryKind::File, 2, 0},
      // The name keeps its trailing white space and inner ";" splits it.
      {"type=file; b  ", "b  ", FtpEntryKind::File, 0, 0},
      {"type=file;", "", FtpEntryKind::File, 0, 0},
      // One token is both a fact and the name.
      {"a.txt", "a.txt", FtpEntryKind::File, 0, 0},
      {"size=9", "size=9", FtpEntryKind::File, 9, 0},
      // The last token's key begins with a blank: no fact, only the name.
      {"type=file; size=5", "size=5", FtpEntryKind::File, 0, 0},
      // A value ends at a second "=".
      {"size=3=4; c", "c", FtpEntryKind::File, 3, 0},
      {"modify=19700101000001; one", "one", FtpEntryKind::File, 0, 1},
      {"modify=19691231235959; old", "old", FtpEntryKind::File, 0, 0},
      {"modify=20240229235959; leap", "leap", FtpEntryKind::File, 0, 1709251199},
      {"size=18446744073709551615; huge", "huge", FtpEntryKind::File, 18446744073709551615ULL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto entry = parse_fact_line(c.line);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, c.name);
    EXPECT_EQ(entry->kind, c.kind);
    EXPECT_EQ(entry->size, c.size);
    EXPECT_EQ(entry->modified, c.modified);
    EXPECT_TRUE(entry->link_target.empty());
  }
}

TEST(FactLine, RefusesBadTypeSizeDateAndModeFacts) {
  struct Case {
    const char* line;
    FactLineError error;
  };
  const Case cases[] = {
      {"type=cdir; .", FactLineError::Syntax},
      {"type=pdir; ..", FactLineError::Syntax},
      {"type=OS.unix=blkdev; l", FactLineError::Syntax},
      {"type=OS.unix=slinky; l", FactLineError::Syntax},
      {"unix.mode=x644; a", FactLineError::Syntax},
      {"unix.mode=00644; a", FactLineError::Syntax},
      {"unix.mode=64; a", FactLineError::Syntax},
      {"unix.mode=\xc3\xa9"
       "4; a",
       FactLineError::Syntax},
      {"modify=20240301120000.500; a", FactLineError::Date},
      {"modify=2024030112000; a", FactLineError::Date},
      {"modify=20241301120000; a", FactLineError::Date},
      {"modify=20230229120000; a", FactLineError::Date},
      {"modify=20240301250000; a", FactLineError::Date},
      {"size=-1; a", FactLineError::Size},
      {"size=; a", FactLineError::Size},
      {"size=+; a", FactLineError::Size},
      {"size=1x; a", FactLineError::Size},
      {"size=18446744073709551616; a", FactLineError::Size},
      // The first failing fact decides.
      {"size=x;type=cdir; a", FactLineError::Size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto entry = parse_fact_line(c.line);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), c.error);
  }
}

TEST(FactLine, ReadsOwnersAndModesAndLeavesBadIdsOut) {
  const auto mixed = parse_fact_line("unix.uid=abc;unix.gid=20;unix.mode=7x5; a");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->owner_id, std::nullopt);
  EXPECT_EQ(mixed->group_id, 20u);
  EXPECT_EQ(mixed->permissions, (FtpPermissions{.owner = kAll, .group = kNone, .others = {.write = false}}));

  const auto plain = parse_fact_line("unix.uid=+1000;unix.gid=4294967296; a");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->owner_id, 1000u);
  EXPECT_EQ(plain->group_id, std::nullopt);
  EXPECT_EQ(plain->permissions, FtpPermissions{});

  // Three octal digits, or four as the servers write them, the set-id and
  // sticky digit first.
  for (const char* line : {"unix.mode=640; a", "UNIX.mode=0640; a", "unix.mode=4640; a"}) {
    SCOPED_TRACE(line);
    const auto modes = parse_fact_line(line);
    ASSERT_TRUE(modes);
    EXPECT_EQ(
        modes->permissions,
        (FtpPermissions{.owner = {.execute = false}, .group = {.write = false, .execute = false}, .others = kNone}));
  }
  const auto served = parse_fact_line(
      "type=file;size=1;modify=20261230042418;UNIX.mode=0644;UNIX.uid=0;UNIX.gid=0;unique=fe00ga91027; f04034");
  ASSERT_TRUE(served) << "a line as pure-ftpd writes it";
  EXPECT_EQ(served->name, "f04034");
}

}  // namespace
}  // namespace brackmoor::cloud::ftp
