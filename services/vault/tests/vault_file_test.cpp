/*
 * Tests how a vault is kept on disk: a small JSON wrapper whose encrypted member holds a sealed
 * document of entries. Opening checks the file and its wrapper and keeps the encrypted text in the
 * vault's state; decrypting works on that text, and a store replaces file and text together.
 * Failures therefore show either at opening or at decryption, and digests taken before and after
 * show that a refusal leaves the file alone. The fixture's helpers hold the state lock around both
 * decrypting and storing.
 */
#include "services/vault/vault_file.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "services/credentials/tests/support/credential_test_support.h"
#include "services/storage/private_storage.h"
#include "services/vault/tests/support/vault_test_support.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace brackmoor::services {
namespace {

namespace fs = std::filesystem;
using testing::VaultFolder;

class VaultFile : public ::testing::Test {
 protected:
  // Opens without a legacy key. A failure is recorded but does not stop the test, so callers check
  // the returned handle for null before using it.
  SecretsVaultHandle open(CredentialKeyHandle key) {
    auto vault = open_secrets_vault(folder.data(), std::move(key), std::nullopt);
    EXPECT_TRUE(vault.has_value()) << vault.error().text();
    return vault ? *vault : nullptr;
  }
  // The lock stays held for the whole call because the text passed in belongs to the locked state.
  // The const_cast is there because taking the lock needs a non-const vault.
  common::Result<bj::array> decrypt(const SecretsVault& vault) {
    auto held = const_cast<SecretsVault&>(vault).state().lock();
    return decrypt_vault(vault, held->text);
  }
  // Passes the state's text by way of the held lock, so the store can update it in the same
  // critical section that writes the file.
  common::Status store(SecretsVault& vault, const bj::array& entries) {
    auto held = vault.state().lock();
    return store_vault_file(vault, held->text, entries);
  }

  VaultFolder folder;
  // A fixed key, so a vault opened a second time in the same test can decrypt what the first one
  // stored.
  CredentialKeyHandle key = testing::make_key(1);
};

TEST_F(VaultFile, WithoutAFileOpensEmptyAndTheFirstStoreWritesACompactPrivateWrapper) {
  auto vault = open(key);
  ASSERT_TRUE(vault);
  // An absent file is not an error: the state has no text, and decrypting gives an empty array.
  EXPECT_FALSE(vault->state().lock()->text.has_value());
  EXPECT_EQ(decrypt(*vault).value(), bj::array());
  // Neither opening nor reading creates the directory; it first appears with a store.
  EXPECT_FALSE(fs::exists(folder.file().parent_path()));

  ASSERT_TRUE(store(*vault, bj::array()).has_value());
  EXPECT_EQ(common::os::testing::mode_of(folder.file().parent_path()), 0700u);
  EXPECT_EQ(common::os::testing::mode_of(folder.file()), 0600u);
  const std::string written = common::os::testing::read_plain(folder.file());
  const bj::value wrapper = boost::json::parse(written);
  // Serializing the parsed wrapper again must give the same bytes, which rules out extra
  // whitespace or a trailing newline.
  EXPECT_EQ(common::json::to_string(wrapper), written);
  ASSERT_EQ(wrapper.as_object().size(), 2u);
  EXPECT_EQ(wrapper.at("schema"), 1);
  // The text in memory must equal the one just written, or the next read would work on old
  // content.
  EXPECT_EQ(vault->state().lock()->text, std::string(wrapper.at("encrypted").as_string()));
  const auto envelope = common::text::base64_decode(wrapper.at("encrypted").as_string()).value();
  EXPECT_EQ(unprotect_value(*key, envelope, std::nullopt).value(), R"({"schema":1,"entries":[]})");
  EXPECT_EQ(decrypt(*vault).value(), bj::array());

  // A reopened vault reads what was stored.
  bj::array entries;
  entries.push_back(testing::stored_entry("e1", "p1", "prod"));
  ASSERT_TRUE(store(*vault, entries).has_value());
  EXPECT_EQ(decrypt(*open(key)).value(), entries);
}

TEST_F(VaultFile, HostileFilesAreRefusedAtOpeningAndLeftAsTheyAre) {
  // The link's target has its own path, so the file behind the link is sound and the link itself
  // is the sole reason for refusal.
  const auto other = folder.data() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string open_error;
    std::string probe_error;
  };
  const std::string sealed = testing::wrapper_text(protect_value(*key, testing::bytes_of("{}")).value());
  // Six characters do not fill groups of four, so two padding signs are absent.
  const std::string unpadded = R"({"schema":1,"encrypted":"YWJjZA"})";
  // With two padding signs the last character before them carries four unused bits. B has the
  // value 1, so one of those bits is set, and a strict decoder refuses it.
  const std::string bad_bits = R"({"schema":1,"encrypted":"YWJjZB=="})";
  const std::string invalid_format(kInvalidVaultFormatText), invalid_probe(kInvalidVaultProbeText);
  const std::string refused(kInvalidPrivateFileText);
  // The cases run from what is refused before its content matters (link, FIFO, folder, size),
  // through text that does not parse, to JSON of the wrong shape. The first group gives the same
  // message from opening and probing; the others have one for each.
  const std::vector<Case> cases = {
      {"a link to a sound wrapper",
       [&] {
         common::os::testing::write_plain(other, sealed);
         fs::create_directories(folder.file().parent_path());
         fs::create_symlink(other, folder.file());
       },
       refused, refused},
      {"a FIFO",
       [&] {
         fs::create_directories(folder.file().parent_path());
         // A failed ASSERT here returns from the lambda alone, not from the test body.
         ASSERT_EQ(::mkfifo(folder.file().c_str(), 0600), 0);
       },
       refused, refused},
      {"a folder", [&] { fs::create_directories(folder.file()); }, refused, refused},
      {"8,000,001 bytes", [&] { folder.plant(std::string(kVaultFileLimit + 1, ' ')); }, refused, refused},
      {"not JSON", [&] { folder.plant("{\"schema\":1,"); }, std::string(kVaultUnreadableText),
       std::string(kVaultProbeUnreadableText)},
      {"schema 2", [&] { folder.plant(R"({"schema":2,"encrypted":"YWJj"})"); }, invalid_format, invalid_probe},
      {"schema 1.0", [&] { folder.plant(R"({"schema":1.0,"encrypted":"YWJj"})"); }, invalid_format, invalid_probe},
      {"schema as text", [&] { folder.plant(R"({"schema":"1","encrypted":"YWJj"})"); }, invalid_format, invalid_probe},
      {"no encrypted text", [&] { folder.plant(R"({"schema":1})"); }, invalid_format, invalid_probe},
      {"encrypted as a number", [&] { folder.plant(R"({"schema":1,"encrypted":5})"); }, invalid_format, invalid_probe},
      {"Base64 without its padding", [&] { folder.plant(unpadded); }, invalid_format, invalid_probe},
      {"Base64 with stray low bits", [&] { folder.plant(bad_bits); }, invalid_format, invalid_probe},
      {"an array", [&] { folder.plant("[1]"); }, invalid_format, invalid_probe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted, whether link, FIFO, folder or file; otherwise
    // creating the next one could fail on an existing path.
    fs::remove_all(folder.file().parent_path());
    fs::remove(other);
    c.plant();
    // symlink_status does not follow links, so a digest is taken of a regular file and nothing
    // else. Reading the FIFO here could block. The empty string means that no digest was taken.
    const auto before = fs::is_regular_file(fs::symlink_status(folder.file())) ? folder.digest() : std::string();
    const auto opened = open_secrets_vault(folder.data(), key, std::nullopt);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), c.open_error);
    const auto probed = probe_vault_legacy_form(folder.file());
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error().text(), c.probe_error);
    if (!before.empty()) {
      EXPECT_EQ(folder.digest(), before);
    }
    // Looks at the path itself without following it, so a link that was deleted would be noticed
    // even though its target still exists.
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder.file())));
  }
}

TEST_F(VaultFile, ContentThatDoesNotDecryptOrCheckIsRefusedWholeAndTheFileKept) {
  bj::array many;
  // One more than the 500 entries a vault may hold, with distinct ids and tags so that the count
  // is the fault being tested.
  for (int i = 0; i < 501; ++i)
    many.push_back(testing::stored_entry("e" + std::to_string(i), "p1", "t" + std::to_string(i)));
  // This entry and the two after it start from a sound one and break a single rule each, so a
  // refusal can be traced to that rule.
  bj::object long_host = testing::stored_entry("e1", "p1", "t");
  long_host["host"] = std::string(2049, 'h');
  bj::object null_password = testing::stored_entry("e1", "p1", "t");
  null_password["password"] = nullptr;
  bj::object bad_port = testing::stored_entry("e1", "p1", "t");
  bad_port["port"] = 0;
  const std::string content(kInvalidVaultContentText), not_unlocked(kVaultNotUnlockedText);
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string error;
  };
  // Copies the plaintext into the returned closure, since the argument is gone by the time the
  // loop calls it.
  const auto sealed = [&](std::string plaintext) {
    return [this, plaintext] { folder.plant_sealed(*key, plaintext); };
  };
  const std::vector<Case> cases = {
      {"a flipped ciphertext byte",
       [&] {
         auto envelope = protect_value(*key, testing::bytes_of(R"({"schema":1,"entries":[]})")).value();
         // One flipped bit must make decryption itself fail, giving the not-unlocked text, rather
         // than yield altered plaintext that is then judged as content.
         envelope[kEnvelopeOverhead + 3] ^= 0x01;
         folder.plant(testing::wrapper_text(envelope));
       },
       not_unlocked},
      {"another master key", [&] { folder.plant_sealed(*testing::make_key(9), R"({"schema":1,"entries":[]})"); },
       not_unlocked},
      {"a legacy value without the legacy key",
       [&] { folder.plant(testing::wrapper_text(testing::legacy_value(*testing::make_key(5), "{}"))); }, not_unlocked},
      {"a document that is not JSON", sealed("{\"schema\":1"), content},
      {"schema 1.0 inside", sealed(R"({"schema":1.0,"entries":[]})"), content},
      {"no entries", sealed(R"({"schema":1})"), content},
      {"an entry that is no object", sealed(R"({"schema":1,"entries":[5]})"), content},
      {"501 entries", sealed(testing::document_text(many)), content},
      {"a host of 2,049 characters", sealed(testing::document_text(bj::array{long_host})), content},
      {"a null password", sealed(testing::document_text(bj::array{null_password})), content},
      {"an entry the validator refuses", sealed(testing::document_text(bj::array{bad_port})), content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const std::string before = folder.digest();
    auto vault = open(key);
    // Opening succeeds in every case here because the wrapper is well formed; key and content are
    // first tried by decrypt.
    ASSERT_TRUE(vault);
    const auto read = decrypt(*vault);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), c.error);
    EXPECT_EQ(folder.digest(), before);
  }
}

TEST_F(VaultFile, StoredEntriesAreReturnedAsStoredEvenWhereTheValidatorWouldRewriteThem) {
  bj::object capitals = testing::stored_entry("e1", "p1", "t");
  // The file is planted directly, so the capitals and the unknown member reach the reader
  // unchanged. Checking entries on a read must not replace them with a normalized copy.
  capitals["host"] = "H.Example";
  capitals["extra"] = true;
  folder.plant_sealed(*key, testing::document_text(bj::array{capitals}));
  EXPECT_EQ(decrypt(*open(key)).value(), bj::array{capitals});
}

TEST_F(VaultFile, WithoutAMasterKeyNothingIsReadOrWritten) {
  folder.plant_sealed(*key, testing::document_text(bj::array()));
  const std::string before = folder.digest();
  // Opening works without a master key; reading and storing then both report the locked keyring.
  // The planted document is empty, so an error here also shows that a locked vault is not mistaken
  // for an empty one.
  auto vault = open(testing::absent_key());
  ASSERT_TRUE(vault);
  EXPECT_EQ(decrypt(*vault).error().text(), kVaultKeyringLockedText);
  EXPECT_EQ(store(*vault, bj::array()).error().text(), kVaultKeyringLockedText);
  EXPECT_EQ(folder.digest(), before);
}

TEST_F(VaultFile, TheLegacyFormIsProbedAndReadWithTheLegacyKey) {
  const auto legacy_key = testing::make_key(5);
  const std::string document = testing::document_text(bj::array{testing::stored_entry("e1", "p1", "t")});
  folder.plant(testing::wrapper_text(testing::legacy_value(*legacy_key, document)));
  // The probe gets a path and no key, so it must tell the form from the envelope's leading bytes.
  EXPECT_EQ(probe_vault_legacy_form(folder.file()).value(), true);
  // Both keys are supplied. The master key cannot open this value, so a successful read shows that
  // the legacy key was used.
  auto vault = open_secrets_vault(folder.data(), key, common::crypto::SecretBytes(legacy_key->bytes()));
  ASSERT_TRUE(vault.has_value());
  EXPECT_EQ(decrypt(**vault).value(), boost::json::parse(document).at("entries").as_array());

  struct Probe {
    std::vector<std::uint8_t> envelope;
    bool legacy;
  };
  // An envelope counts as legacy unless it starts with the four bytes QMX2. Three matching bytes,
  // or none at all, are too short for that marker and so count as legacy.
  for (const Probe& p : {Probe{{'Q', 'M', 'X'}, true}, Probe{{}, true}, Probe{{'Q', 'M', 'X', '2', 0}, false},
                         Probe{{'v', '1', '0', 1, 2, 3}, true}}) {
    folder.plant(testing::wrapper_text(p.envelope));
    EXPECT_EQ(probe_vault_legacy_form(folder.file()).value(), p.legacy) << p.envelope.size();
  }
  // A file that does not exist gives false, not an error.
  EXPECT_EQ(probe_vault_legacy_form(folder.data() / "none.json").value(), false);

  const auto raw = folder.data() / "connections.enc";
  EXPECT_EQ(probe_envelope_file_legacy_form(raw).value(), false);
  // This file holds the envelope's bytes directly, with no JSON or Base64 around them, and the
  // same marker rule applies.
  for (const auto& [bytes, legacy] :
       {std::pair<std::string, bool>{"QMX2abc", false}, {"QMX", true}, {"v10abc", true}}) {
    common::os::testing::write_plain(raw, bytes);
    EXPECT_EQ(probe_envelope_file_legacy_form(raw).value(), legacy) << bytes;
  }
  // The path must be free before a link can be made there. The link points to a regular file and
  // is still refused.
  fs::remove(raw);
  fs::create_symlink(folder.file(), raw);
  EXPECT_EQ(probe_envelope_file_legacy_form(raw).error().text(), kInvalidPrivateFileText);
}

// The wrapper's length is 27 + 4 * ceil((32 + document) / 3): 7,999,999 is
// the longest that fits, and the next, 8,000,003, is over the limit.
TEST_F(VaultFile, TheWrapperAtItsLimitIsWrittenAndOneStepOverIsRefusedKeepingThePreviousVault) {
  auto vault = open(key);
  ASSERT_TRUE(vault);
  ASSERT_TRUE(store(*vault, bj::array{testing::stored_entry("e1", "p1", "t")}).has_value());
  const std::string before = folder.digest();
  const auto text_before = vault->state().lock()->text;

  // Builds entries whose document has exactly the requested size: it measures the document with an
  // empty pad, then fills the rest with x, which JSON does not escape and so adds one byte each.
  // The size must be at least that of the frame, or the unsigned subtraction wraps.
  const auto entries_of_document = [](std::size_t document_bytes) {
    bj::object pad;
    pad["pad"] = "";
    const std::size_t frame = testing::document_text(bj::array{pad}).size();
    pad["pad"] = std::string(document_bytes - frame, 'x');
    return bj::array{pad};
  };
  // (7,999,999 - 27) / 4 is 1,999,993 Base64 groups, or 5,999,979 bytes; less 32 of envelope that
  // leaves a document of 5,999,947. One byte more starts another group of four characters.
  const std::size_t largest_document = (7'999'999 - 27) / 4 * 3 - 32;
  ASSERT_TRUE(store(*vault, entries_of_document(largest_document)).has_value());
  EXPECT_EQ(fs::file_size(folder.file()), 7'999'999u);

  const std::string at_limit = folder.digest();
  const auto text_at_limit = vault->state().lock()->text;
  const auto over = store(*vault, entries_of_document(largest_document + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), kVaultTooLargeText);
  // After the refusal, file and in-memory text must both still be those of the store at the limit.
  EXPECT_EQ(folder.digest(), at_limit);
  EXPECT_EQ(vault->state().lock()->text, text_at_limit);
  // Shows that the store at the limit really replaced the first vault, so the equal digests above
  // are not those of a file that never changed.
  EXPECT_NE(at_limit, before);
  EXPECT_NE(text_at_limit, text_before);
}

// Every wipe of a plaintext buffer is seen here with its size.
std::vector<std::size_t> wiped_sizes;
void record_wipe(std::span<const std::uint8_t> zeroed) noexcept { wiped_sizes.push_back(zeroed.size()); }

TEST_F(VaultFile, ThePlaintextDocumentIsWipedWhenReadOrWrittenAndOnAFailedRead) {
  const std::string document = testing::document_text(bj::array{testing::stored_entry("e1", "p1", "t")});
  // A wiped buffer may be larger than the document but not smaller, so wipes of shorter buffers do
  // not count.
  const auto wiped_document = [&] {
    return std::any_of(wiped_sizes.begin(), wiped_sizes.end(), [&](std::size_t n) { return n >= document.size(); });
  };
  const auto previous = common::crypto::set_wipe_observer(record_wipe);
  auto vault = open(key);
  // Cleared after opening and again before each step, so a wipe from an earlier step cannot
  // satisfy a later check.
  wiped_sizes.clear();
  ASSERT_TRUE(store(*vault, boost::json::parse(document).at("entries").as_array()).has_value());
  EXPECT_TRUE(wiped_document());
  wiped_sizes.clear();
  ASSERT_TRUE(decrypt(*vault).has_value());
  EXPECT_TRUE(wiped_document());

  // Swaps the closing brace for a comma: the text no longer parses but keeps its length, so the
  // size check still fits. The vault is opened again below because the first one still holds its
  // old text.
  folder.plant_sealed(*key, document.substr(0, document.size() - 1) + ",");
  wiped_sizes.clear();
  EXPECT_EQ(decrypt(*open(key)).error().text(), kInvalidVaultContentText);
  EXPECT_TRUE(std::any_of(wiped_sizes.begin(), wiped_sizes.end(), [&](std::size_t n) { return n >= document.size(); }));
  common::crypto::set_wipe_observer(previous);
}

}  // namespace
}  // namespace brackmoor::services
