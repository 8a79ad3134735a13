// The ZIP import: a good pet ZIP, and every hostile or broken ZIP by table,
// each written by python3's zipfile (and patched where a tool would lie).
#include "pets/library/pet_zip.h"

#include "pets/library/pet_files.h"
#include "pets/library/pet_records.h"
#include "pets/library/tests/support/pet_test_support.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::pets {
namespace {

namespace bj = boost::json;
using testing::manifest_text;

// Each test starts from the same valid pair of entries and adds one thing to it, so an error can
// be traced to that addition. Entries are JSON objects because the ZIP maker is a separate process
// that reads its orders from a file.
class PetZip : public ::testing::Test {
 protected:
  // The sheet must be on disk before zip() runs, since the entries carry its path and not its
  // bytes.
  void SetUp() override {
    sheet_path_ = scratch_.path() / "sheet.png";
    testing::write_file(sheet_path_, testing::legacy_sheet());
  }

  // `method` is the ZIP format's compression number: 0 stores, 8 deflates, 12 is bzip2.
  bj::object text_entry(std::string name, std::string text, int method = 8) {
    return {{"name", std::move(name)}, {"text", std::move(text)}, {"method", method}};
  }
  // Goes by path because PNG bytes are not valid JSON text.
  bj::object sheet_entry(std::string name) { return {{"name", std::move(name)}, {"file", sheet_path_.string()}}; }
  // The good pet: cat/pet.json naming img/sheet.png beside it.
  bj::array good_entries() {
    // The manifest's path is relative to its own folder: "img/sheet.png" beside cat/pet.json means
    // the entry cat/img/sheet.png.
    return {text_entry("cat/pet.json", manifest_text("tabby", "Tabby", 1, "img/sheet.png")),
            sheet_entry("cat/img/sheet.png")};
  }
  std::string zip(bj::array entries, bj::object patch = {}) {
    return testing::make_zip(bj::object{{"entries", std::move(entries)}, {"patch", std::move(patch)}}, scratch_.path());
  }

  testing::ScratchFolder scratch_;
  fs::path sheet_path_;
};

TEST_F(PetZip, ImportsThePetJsonAndTheSheetItNames) {
  auto entries = good_entries();
  // Counted as a manifest, this entry would give the "two pet.json" error, and parsed it would
  // fail. Success shows it is passed over.
  entries.push_back(text_entry("__MACOSX/cat/pet.json", "not even JSON"));
  // A folder entry is accepted as long as it is empty; the table below has the same kind of entry
  // with data.
  entries.push_back(bj::object{{"name", "cat/"}, {"text", ""}});
  entries.push_back(text_entry("cat/Mögli.txt", "a Unicode name with its UTF-8 flag", 0));
  auto imported = import_pet_zip(zip(entries));
  ASSERT_TRUE(imported.has_value()) << imported.error().text;
  EXPECT_EQ(imported->manifest_name, "cat/pet.json");
  EXPECT_EQ(imported->manifest_bytes, manifest_text("tabby", "Tabby", 1, "img/sheet.png"));
  EXPECT_EQ(imported->sprite_sheet, testing::legacy_sheet());
}

TEST_F(PetZip, HostileAndBrokenZipsByTable) {
  // `error` is compared as the whole text. It stays empty for the two name encoding cases, which
  // the loop below fills in after patching the bytes.
  struct Case {
    std::string name;
    bj::array entries;
    bj::object patch;
    std::string error;
  };
  // Builds on a fresh copy of the good entries, so the extras are the only difference from a ZIP
  // that imports.
  auto with = [&](std::initializer_list<bj::value> extra) {
    auto entries = good_entries();
    for (const auto& e : extra) entries.push_back(e);
    return entries;
  };
  bj::array many;
  // These hold no pet.json either, yet the case expects the count error, so the count has to be
  // checked before the manifest is looked for.
  for (int i = 0; i < 65; ++i) many.push_back(text_entry("f" + std::to_string(i), "x"));
  bj::array big_total = good_entries();
  // Each entry is 7 MiB, below the 8 MiB limit for one entry, but five make 35 MiB and pass the 32
  // MiB total.
  for (int i = 0; i < 5; ++i) big_total.push_back(bj::object{{"name", "z" + std::to_string(i)}, {"zeros", 7 << 20}});
  const std::string long_folder(200, 'd');

  std::vector<Case> cases;
  // The names must clash before the search for a manifest, or the refusal would have another text.
  cases.push_back(
      {"names differing only in case", with({text_entry("cat/Pet.json", "{}")}), {}, std::string(kZipUnsafePathText)});
  cases.push_back(
      {"the same name twice", with({sheet_entry("cat/img/sheet.png")}), {}, std::string(kZipUnsafePathText)});
  // This would resolve to plain "x", still inside the archive; the component is refused wherever
  // it leads.
  cases.push_back({"a parent component", with({text_entry("cat/../x", "x")}), {}, std::string(kZipUnsafePathText)});
  cases.push_back({"an absolute name", with({text_entry("/x", "x")}), {}, std::string(kZipUnsafePathText)});
  cases.push_back({"a backslash", with({text_entry("cat\\x", "x")}), {}, std::string(kZipUnsafePathText)});
  cases.push_back({"an empty component", with({text_entry("cat//x", "x")}), {}, std::string(kZipUnsafePathText)});
  // One trailing slash marks a folder and is fine, as "cat/" shows above; the second leaves an
  // empty component.
  cases.push_back({"a directory ending in two slashes",
                   with({bj::object{{"name", "cat//"}, {"text", ""}}}),
                   {},
                   std::string(kZipUnsafePathText)});
  // System 3 is Unix, where the high 16 bits of the attributes hold the file mode; 0120000 is the
  // link type. The shift needs 64 bits: 0120777 << 16 is 2,717,843,456, more than a 32-bit int
  // holds.
  cases.push_back(
      {"a symbolic link",
       with({bj::object{
           {"name", "cat/link"}, {"text", "/etc/passwd"}, {"system", 3}, {"attr", std::int64_t(0120777) << 16}}}),
       {},
       std::string(kZipUnsupportedEntryText)});
  cases.push_back(
      {"a FIFO",
       with({bj::object{{"name", "cat/fifo"}, {"text", ""}, {"system", 3}, {"attr", std::int64_t(010644) << 16}}}),
       {},
       std::string(kZipUnsupportedEntryText)});
  // The mode says folder but the name has no trailing slash, so the two disagree.
  cases.push_back(
      {"a file with a directory's mode",
       with({bj::object{{"name", "cat/x"}, {"text", ""}, {"system", 3}, {"attr", std::int64_t(040755) << 16}}}),
       {},
       std::string(kZipUnsupportedEntryText)});
  // Python's zipfile cannot write encrypted entries, so this case needs a patch.
  cases.push_back({"an encrypted entry",
                   with({text_entry("cat/secret", "x")}),
                   {{"encrypt", bj::array{"cat/secret"}}},
                   std::string(kZipUnsupportedEntryText)});
  cases.push_back({"bzip2", with({text_entry("cat/x", "xxxx", 12)}), {}, std::string(kZipCompressionText)});
  cases.push_back({"a directory with data",
                   with({bj::object{{"name", "cat/d/"}, {"text", "x"}}}),
                   {},
                   std::string(kZipDirectoryEntryText)});
  // One byte past the limit: 8,388,609.
  cases.push_back({"an entry over 8 MiB",
                   with({bj::object{{"name", "cat/big"}, {"zeros", (8 << 20) + 1}}}),
                   {},
                   std::string(kZipExpandedText)});
  cases.push_back({"entries over 32 MiB together", big_total, {}, std::string(kZipExpandedText)});
  cases.push_back({"65 entries", many, {}, std::string(kZipTooManyText)});
  // Written with an ASCII "X" so that zipfile sets no UTF-8 flag; the loop then swaps in the bad
  // byte.
  cases.push_back({"a name that is not UTF-8", with({text_entry("cat/cafX.txt", "x")}), {}, ""});
  // The entry says its name is UTF-8 (zipfile flags every name past ASCII),
  // but its bytes are not: "\xc3\xa9" becomes "\xc3(".
  cases.push_back({"a name flagged UTF-8 that is not", with({text_entry("cat/caf\u00e9.txt", "x")}), {}, ""});
  cases.push_back({"two pet.json",
                   with({text_entry("dog/pet.json", manifest_text("rex", "Rex", 1, "s.png"))}),
                   {},
                   std::string(kZipOneManifestText)});
  cases.push_back({"no pet.json", bj::array{sheet_entry("cat/img/sheet.png")}, {}, std::string(kZipOneManifestText)});
  // Blanks alone are not JSON, so expecting the size error also pins that the size is checked
  // before parsing.
  cases.push_back({"a pet.json of 32,001 bytes",
                   bj::array{text_entry("pet.json", std::string(32'001, ' ')), sheet_entry("img/sheet.png")},
                   {},
                   std::string(kZipManifestTooLargeText)});
  cases.push_back({"a sheet named in another case",
                   bj::array{text_entry("cat/pet.json", manifest_text("tabby", "Tabby", 1, "img/sheet.png")),
                             sheet_entry("cat/img/Sheet.png")},
                   {},
                   std::string(kZipMissingSheetText)});
  // The folder's 200 characters, a slash and the 44 of the sheet's name join to 245. No such sheet
  // is in the ZIP, so the path check must come before the lookup.
  cases.push_back({"a sheet path too long with its folder",
                   bj::array{text_entry(long_folder + "/pet.json",
                                        manifest_text("tabby", "Tabby", 1, std::string(40, 's') + ".png"))},
                   {},
                   std::string(kUnsafeSpritePathText)});
  // The sheet is absent here too: the manifest's own rules are applied before it is searched for.
  cases.push_back({"a manifest that breaks its rules",
                   bj::array{text_entry("pet.json", manifest_text("-tabby", "Tabby", 1, "s.png"))},
                   {},
                   std::string(kBadPetIdText)});
  // Nine bytes declared as ten. The checksum matches, so only comparing lengths can reveal it.
  cases.push_back({"data shorter than declared, its CRC-32 right",
                   with({text_entry("cat/short", "123456789")}),
                   {{"declare", bj::object{{"cat/short", 10}}}},
                   std::string(kZipIntegrityText)});
  // The real 40 MiB would break both size limits, but the declared 100 bytes pass them. The
  // expected integrity error means the lie is caught while unpacking.
  cases.push_back({"a bomb declaring 100 bytes",
                   with({bj::object{{"name", "cat/bomb"}, {"zeros", 40 << 20}}}),
                   {{"declare", bj::object{{"cat/bomb", 100}}}},
                   std::string(kZipIntegrityText)});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = zip(c.entries, c.patch);
    if (c.name == "a name that is not UTF-8") {
      // "cafX" in both headers becomes "caf" + 0xE9 (é in Latin-1).
      for (std::size_t at = bytes.find("cat/cafX"); at != std::string::npos; at = bytes.find("cat/cafX", at)) {
        // "cat/caf" is seven bytes, so `at + 7` is the X. The swap keeps the length, so the ZIP's
        // offsets stay right, and it breaks the match, so searching again from the same `at` moves
        // on.
        bytes[at + 7] = '\xe9';
      }
      c.error = std::string(kZipNameEncodingText);
    }
    if (c.name == "a name flagged UTF-8 that is not") {
      for (std::size_t at = bytes.find("cat/caf\xc3\xa9"); at != std::string::npos;
           at = bytes.find("cat/caf\xc3\xa9", at)) {
        // Offset 7 is 0xC3 and 8 is 0xA9. "(" cannot continue a UTF-8 sequence, which makes the
        // lead byte invalid.
        bytes[at + 8] = '(';
      }
      c.error = std::string(kZipNameEncodingText);
    }
    auto imported = import_pet_zip(bytes);
    // Ends the whole test at the first ZIP that is accepted, since there is no error to read then;
    // the trace above names the case.
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().text, c.error);
  }
}

TEST_F(PetZip, ReaderFailuresKeepTheReadersWords) {
  // The wording belongs to the ZIP reader, so only the kind and the word "CRC" are pinned.
  auto bad_crc = import_pet_zip(zip(good_entries(), {{"bad_crc", bj::array{"cat/img/sheet.png"}}}));
  ASSERT_FALSE(bad_crc.has_value());
  EXPECT_EQ(bad_crc.error().kind, PetLibraryErrorKind::File);
  EXPECT_NE(bad_crc.error().text.find("CRC"), std::string::npos) << bad_crc.error().text;

  // Only the prefix is fixed here; what follows it is the reader's own reason.
  auto not_zip = import_pet_zip("this is not a ZIP file at all");
  ASSERT_FALSE(not_zip.has_value());
  EXPECT_EQ(not_zip.error().kind, PetLibraryErrorKind::Zip);
  EXPECT_TRUE(not_zip.error().text.starts_with("Invalid pet ZIP: ")) << not_zip.error().text;

  // One byte over the limit, and not a ZIP either: the size error shows that the length is checked
  // before the bytes are read as a ZIP.
  auto too_large = import_pet_zip(std::string(kMaxZipBytes + 1, 'z'));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().text, kZipTooLargeText);
}

}  // namespace
}  // namespace brackmoor::pets
