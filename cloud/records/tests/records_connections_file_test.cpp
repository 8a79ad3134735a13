/*
 * Follows a list of connections through its stored form: to JSON text, through a
 * CredentialProtection into an envelope, and back. Most tests use FakeProtection, which makes the
 * text visible and lets a test choose the failures; others use the engine's protection, and the
 * EnvelopePeer tests exchange files with a Python program under the same key. The last test reads
 * plain text through parse_cloud_connections, with no protection involved.
 */
#include "cloud/records/connections_file.h"
#include "cloud/records/links_file.h"
#include "cloud/records/tests/support/records_test_support.h"
#include "common/crypto/crypto.h"
#include "common/testing/source_file.h"
#include "services/credentials/tests/support/credential_test_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brackmoor::cloud {
namespace {

namespace st = services::testing;
using Bytes = std::vector<std::uint8_t>;

// Its four bytes are also the difference between text and envelope size that the limit tests
// reckon with.
constexpr std::string_view kFakeMagic = "FAKE";

Bytes bytes_of_text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A protection that seals by putting "FAKE" before the text and opens by
// taking it off, recording what it was given; its answers can be replaced.
class FakeProtection final : public CredentialProtection {
 public:
  // The defaults describe a working protection; a test changes only what it wants to fail.
  bool available = true;
  std::string label = "OS-protected";
  // When set, returned by protect after the call has been recorded.
  std::optional<CloudError> protect_error;
  std::optional<CloudError> unprotect_error;
  /// Replaces what unprotect opens to.
  std::optional<std::string> opens_to;

  // The recording members are mutable because the interface's functions are const and the code
  // under test gets the fake as a const reference.
  mutable int protects = 0;
  mutable int unprotects = 0;
  mutable std::string sealed_text;
  // Address of the caller's own plaintext, so a test can ask later whether that memory was wiped;
  // sealed_text is a separate copy that keeps the content.
  mutable const void* sealed_buffer = nullptr;
  mutable const void* opened_buffer = nullptr;

  bool is_available() const override { return available; }
  std::string_view storage_label() const override { return label; }
  std::expected<Bytes, CloudError> protect(std::span<const std::uint8_t> plaintext) const override {
    // Counted ahead of the failure below, so a refused sealing counts too and a count of 0 means
    // that protect was not called at all.
    ++protects;
    sealed_text.assign(plaintext.begin(), plaintext.end());
    sealed_buffer = plaintext.data();
    if (protect_error) return std::unexpected(*protect_error);
    Bytes out = bytes_of_text(kFakeMagic);
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return out;
  }
  std::expected<std::string, CloudError> unprotect(std::span<const std::uint8_t> stored) const override {
    ++unprotects;
    if (unprotect_error) return std::unexpected(*unprotect_error);
    std::string text;
    // A chosen text takes the place of the stored bytes, which are then not even checked for the
    // magic.
    if (opens_to) {
      text = *opens_to;
    } else {
      const std::string all(stored.begin(), stored.end());
      if (!all.starts_with(kFakeMagic)) return std::unexpected(CloudError(CloudErrorKind::ConnectionsUnreadable));
      text = all.substr(kFakeMagic.size());
    }
    // A text too long for the string's inner buffer keeps its heap address when it is moved into
    // the result, so this stays the address the caller holds. For a short text it would not.
    opened_buffer = text.data();
    return text;
  }
};

CloudConfig connection(std::string id, CloudKind kind) {
  CloudConfig config;
  config.id = std::move(id);
  config.type = kind;
  // Reads config.id, since the parameter `id` has been moved from above.
  config.name = "Name of " + config.id;
  config.token = "token-" + config.id + "-0123456789";
  // Ends in a two-byte UTF-8 character, which the stored text must carry raw and not as an escape.
  config.password = "pw\xc3\xa9";
  config.host = "h.example";
  config.username = "user";
  config.port = 2222;
  config.secure = false;
  config.fingerprint = "SHA256:" + std::string(43, 'A');
  return config;
}

std::expected<std::vector<CloudConfig>, CloudError> load(const CredentialProtection& protection, const Bytes& stored) {
  // Wraps the bytes as a span because the parameter is optional: std::nullopt stands for "no
  // file", which differs from a file with no bytes.
  return connections_from_envelope(protection, std::span<const std::uint8_t>(stored));
}

std::expected<std::vector<CloudConfig>, CloudError> load_text(FakeProtection& fake, std::string text) {
  // Stays set on the fake, so later loads with it open to this text as well until it is replaced.
  fake.opens_to = std::move(text);
  return load(fake, bytes_of_text("FAKE"));
}

// Only for an outcome that failed: calling error() on an std::expected that holds a value is
// undefined. The `auto` parameter lets it serve both the loading and the sealing results.
CloudErrorKind failure_kind(const auto& outcome) { return outcome.error().kind(); }

TEST(ConnectionsFile, IsTheSealedCompactArrayOfConnectionsInListOrder) {
  FakeProtection fake;
  const std::vector<CloudConfig> list{connection("b", CloudKind::Sftp), connection("a", CloudKind::Box)};
  auto envelope = connections_to_envelope(fake, list);
  ASSERT_TRUE(envelope.has_value());
  // The "b" entry comes before "a" because the list order is kept, not sorted. The literal leaves
  // its raw parts around the password since a raw string would not turn \xc3\xa9 into bytes.
  EXPECT_EQ(fake.sealed_text, R"([{"id":"b","type":"sftp","name":"Name of b","root":"","token":"token-b-0123456789",)"
                              R"("password":"pw)"
                              "\xc3\xa9"
                              R"(","host":"h.example","username":"user","port":2222,"secure":false,)"
                              R"("fingerprint":"SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},)"
                              R"({"id":"a","type":"box","name":"Name of a","root":"","token":"token-a-0123456789",)"
                              R"("password":"pw)"
                              "\xc3\xa9"
                              R"(","host":"h.example","username":"user","port":2222,"secure":false,)"
                              R"("fingerprint":"SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}])");
  auto read = load(fake, *envelope);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, list);
  // An empty list is still sealed, as the two characters [] after the magic.
  EXPECT_EQ(connections_to_envelope(fake, {}).value(), bytes_of_text("FAKE[]"));
}

TEST(ConnectionsFile, RoundTripsThroughTheEngineProtection) {
  // The three arguments are the current key, a test for the locked app, and a source for the
  // legacy key. That source fails here, which must not matter for an envelope of the current form.
  const auto protection = new_engine_credential_protection(
      st::make_key(3), [] { return false; },
      [] { return common::Result<common::crypto::SecretBytes>(std::unexpected(common::CoreError::service("none"))); });
  const std::vector<CloudConfig> list{connection("x", CloudKind::Ftp), connection("y", CloudKind::Gdrive)};
  auto envelope = connections_to_envelope(*protection, list);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(std::string(envelope->begin(), envelope->begin() + 4), "QMX2");
  auto read = load(*protection, *envelope);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, list);
}

TEST(ConnectionsFile, WithoutAFileThereAreNoConnections) {
  FakeProtection fake;
  auto read = connections_from_envelope(fake, std::nullopt);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
  // With no file there is nothing to open, so the protection must not be asked to.
  EXPECT_EQ(fake.unprotects, 0);
}

TEST(ConnectionsFile, AnUnavailableOrBasicTextProtectionAsksForTheKeyring) {
  FakeProtection unavailable;
  unavailable.available = false;
  FakeProtection basic;
  // This protection reports itself available; its label alone has to make it refused.
  basic.label = "basic_text";
  for (FakeProtection* fake : {&unavailable, &basic}) {
    // Refused even without a file, so the protection is checked before the absence of a file is
    // turned into an empty list.
    EXPECT_EQ(failure_kind(connections_from_envelope(*fake, std::nullopt)), CloudErrorKind::KeyringLocked);
    EXPECT_EQ(failure_kind(load(*fake, bytes_of_text("FAKE[]"))), CloudErrorKind::KeyringLocked);
    EXPECT_EQ(failure_kind(connections_to_envelope(*fake, {connection("a", CloudKind::Ftp)})),
              CloudErrorKind::KeyringLocked);
    // The refusal has to come before any attempt to seal or open.
    EXPECT_EQ(fake->protects + fake->unprotects, 0);
  }
  // The engine's protection is unavailable while the app is locked.
  const auto locked = new_engine_credential_protection(
      st::make_key(3), [] { return true; },
      [] { return common::Result<common::crypto::SecretBytes>(std::unexpected(common::CoreError::service("none"))); });
  EXPECT_EQ(failure_kind(connections_to_envelope(*locked, {})), CloudErrorKind::KeyringLocked);
  // The four bytes hold no content, yet the answer is KeyringLocked and not ConnectionsUnreadable:
  // the lock is reported ahead of any complaint about the envelope.
  EXPECT_EQ(failure_kind(load(*locked, bytes_of_text("QMX2"))), CloudErrorKind::KeyringLocked);
}

TEST(ConnectionsFile, StoredConnectionsTakeTheDefaultsOfMissingMembers) {
  FakeProtection fake;
  auto read =
      load_text(fake, R"([{"type":"sftp","name":"n","unknown":[{"a":1}]},{"type":"ftp","name":"m","secure":false}])");
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  // The first entry leaves "secure" out and gets true; the second writes false and keeps it.
  EXPECT_TRUE((*read)[0].secure);
  EXPECT_EQ((*read)[0].port, 0);
  EXPECT_EQ((*read)[0].id, "");
  EXPECT_FALSE((*read)[1].secure);
}

TEST(ConnectionsFile, AnyTextThatIsNotAnArrayOfConnectionsIsUnreadable) {
  // The outer array and the object are two levels, so 126 brackets make 128, the deepest text that
  // loads; 127 make 129.
  const std::string deepest =
      R"([{"type":"ftp","name":"n","x":)" + std::string(126, '[') + std::string(126, ']') + "}]";
  const std::string too_deep =
      R"([{"type":"ftp","name":"n","x":)" + std::string(127, '[') + std::string(127, ']') + "}]";
  FakeProtection fake;
  // Proves that nesting and the unknown member "x" are accepted as such, so that too_deep below
  // fails for its one extra level.
  ASSERT_TRUE(load_text(fake, deepest).has_value());
  // One bad element refuses the whole list, even after a good one. A member named twice is refused
  // too, also inside an unknown member, unlike in links.json, where the last value counts. The
  // empty text is unreadable, while a missing file means an empty list.
  const std::string refused[] = {
      too_deep,
      R"([{"name":"n"}])",
      R"([{"type":"ftp"}])",
      R"([{"type":"ftp","name":"n"},{"type":"webdav","name":"n"}])",
      R"([{"type":"ftp","name":"a","name":"b"}])",
      R"([{"type":"ftp","name":"n","x":{"k":1,"k":2}}])",
      R"([{"type":"ftp","name":"n","port":70000}])",
      R"({"type":"ftp","name":"n"})",
      R"([{"type":"ftp","name":"n"},"x"])",
      R"([{"type":"ftp","name":"n"}] [])",
      R"([{"type":"ftp","name":"n"})",
      "[{\"type\":\"ftp\",\"name\":\"\xff\"}]",
      "",
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(failure_kind(load_text(fake, text)), CloudErrorKind::ConnectionsUnreadable) << text;
  }
}

TEST(ConnectionsFile, TheProtectionsOwnReasonForNotOpeningIsNotPassedOn) {
  FakeProtection fake;
  fake.unprotect_error = CloudError(CloudErrorKind::AppLocked);
  // AppLocked from unprotect arrives as ConnectionsUnreadable. Failures of protect are treated
  // differently and pass through unchanged.
  EXPECT_EQ(failure_kind(load(fake, bytes_of_text("FAKE[]"))), CloudErrorKind::ConnectionsUnreadable);
}

TEST(ConnectionsFile, ReadsAnEnvelopeAndATextOfUpTo16MiB) {
  FakeProtection fake;
  Bytes envelope = bytes_of_text("FAKE[]");
  // Padded with spaces, because white space after the array is valid JSON: the envelope reaches
  // exactly the limit and still opens to an empty list.
  envelope.resize(kCloudRecordFileLimit, ' ');
  EXPECT_TRUE(load(fake, envelope).value().empty());
  envelope.push_back(' ');
  EXPECT_EQ(failure_kind(load(fake, envelope)), CloudErrorKind::ConnectionsUnreadable);
  // Still 1 from the load at the limit, so the envelope that is one byte longer was refused
  // without being opened.
  EXPECT_EQ(fake.unprotects, 1);

  std::string text = "[]";
  // The text has a limit of its own. The stored bytes are just four here, so only the size of the
  // opened text can cause the refusal below.
  text.resize(kCloudRecordFileLimit, ' ');
  EXPECT_TRUE(load_text(fake, text).value().empty());
  text += ' ';
  EXPECT_EQ(failure_kind(load_text(fake, text)), CloudErrorKind::ConnectionsUnreadable);
}

TEST(ConnectionsFile, WritesATextAndAnEnvelopeOfUpTo16MiB) {
  FakeProtection fake;
  CloudConfig big = connection("a", CloudKind::Ftp);
  big.name.clear();
  // The length of the text with an empty name. Each 'n' adds exactly one byte, as it needs no
  // escape, so a name of limit - base letters gives a text of exactly the limit.
  const std::size_t base = connections_to_envelope(fake, {big}).value().size() - kFakeMagic.size();

  // A text of 16 MiB is sealed; its envelope, 4 bytes longer, is not stored.
  big.name.assign(kCloudRecordFileLimit - base, 'n');
  EXPECT_EQ(failure_kind(connections_to_envelope(fake, {big})), CloudErrorKind::SecureStorageFailed);
  // Shows that the full text did reach the protection, so the refusal came from the 16,777,220
  // bytes of the envelope.
  EXPECT_EQ(fake.sealed_text.size(), kCloudRecordFileLimit);

  // Four letters fewer make up for the magic, and the envelope lands exactly on the limit.
  big.name.resize(big.name.size() - kFakeMagic.size());
  auto at_limit = connections_to_envelope(fake, {big});
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), kCloudRecordFileLimit);

  // A text one byte over is never handed to the protection.
  big.name.assign(kCloudRecordFileLimit - base + 1, 'n');
  const int before = fake.protects;
  EXPECT_EQ(failure_kind(connections_to_envelope(fake, {big})), CloudErrorKind::SecureStorageFailed);
  // An unchanged count separates this refusal from the earlier one with the same error, which came
  // after sealing.
  EXPECT_EQ(fake.protects, before);
}

TEST(ConnectionsFile, ASealingFailureIsReturnedAsItIs) {
  // Two different kinds are tried, so a fixed answer for every sealing failure would not pass.
  for (CloudErrorKind kind : {CloudErrorKind::AppLocked, CloudErrorKind::SecureStorageFailed}) {
    FakeProtection fake;
    fake.protect_error = CloudError(kind);
    EXPECT_EQ(failure_kind(connections_to_envelope(fake, {connection("a", CloudKind::Ftp)})), kind);
  }
}

TEST(ConnectionsFile, TheDecryptedTextIsWipedWhenReadAndWhenWritten) {
  testing::WipeRecorder recorder;
  FakeProtection fake;
  const std::vector<CloudConfig> list{connection("a", CloudKind::Sftp)};
  auto envelope = connections_to_envelope(fake, list);
  ASSERT_TRUE(envelope.has_value());
  // The buffer is the one that connections_to_envelope handed over; the fake's copy in sealed_text
  // merely supplies its length.
  EXPECT_TRUE(recorder.wiped(fake.sealed_buffer, fake.sealed_text.size()));

  ASSERT_TRUE(load(fake, *envelope).has_value());
  // The opened text equals the sealed one, so the same length applies.
  EXPECT_TRUE(recorder.wiped(fake.opened_buffer, fake.sealed_text.size()));

  // A text that does not read is wiped as well.
  recorder.clear();
  // The trailing comma and the wrong bracket make the parse fail after the password has been read.
  // The recorder is cleared first so that wipes from the successful load do not count for this
  // one.
  ASSERT_FALSE(load_text(fake, R"([{"type":"ftp","name":"n","password":"a-long-secret-password",]])").has_value());
  // The text is longer than 40 bytes; checking this much of its start is enough to see that the
  // failing path wipes.
  EXPECT_TRUE(recorder.wiped(fake.opened_buffer, 40));
}

TEST(ConnectionsFile, ALegacyFileOpensOnlyWithTheLegacyKey) {
  const auto legacy_key = st::make_key(90);
  // Sealed under the key made from 90, while both protections below have the key made from 3 as
  // their current one. Only the legacy source can supply the matching key.
  const Bytes legacy = st::legacy_value(*legacy_key, R"([{"type":"dropbox","name":"old","token":"t"}])");
  const auto with_legacy = new_engine_credential_protection(
      st::make_key(3), [] { return false; },
      [] { return common::Result<common::crypto::SecretBytes>(common::crypto::SecretBytes(st::key_bytes(90))); });
  auto read = load(*with_legacy, legacy);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().token, "t");
  const auto without = new_engine_credential_protection(
      st::make_key(3), [] { return false; },
      [] { return common::Result<common::crypto::SecretBytes>(std::unexpected(common::CoreError::service("none"))); });
  // The same bytes and the same current key; a failing legacy source alone turns the file
  // unreadable.
  EXPECT_EQ(failure_kind(load(*without, legacy)), CloudErrorKind::ConnectionsUnreadable);
}

// ---- python3-cryptography's AES-GCM on the other side of the envelope.

std::string peer_quote(std::string_view text) {
  std::string out = "'";
  // Nothing is special to the shell between single quotes except the quote itself, so that one
  // closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Gives each test a temporary folder of its own for exchanging files with the Python peer. A test
// calls run() and then looks at unavailable_ before judging the result.
class EnvelopePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "cloud-envelope-XXXXXX").string();
    // mkdtemp replaces the six X in place, which is why it gets the string's own buffer and
    // folder_ is set only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Runs the peer on `input`; its output, or none with the reason recorded.
  std::optional<Bytes> run(std::string_view command, const Bytes& input) {
    const auto in = folder_ / "in";
    const auto out = folder_ / "out";
    // The stream is a temporary, closed at the end of this statement, so the input is completely
    // written before the peer starts.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    const auto script = common::testing::source_file("cloud/records/tests/data/envelope_peer.py");
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    // A shell splits this line, so the paths are quoted. The key is the one protection() uses,
    // written as hex digits.
    const std::string line = python + " " + peer_quote(script.string()) + " " + std::string(command) + " " +
                             common::crypto::to_hex(st::key_bytes(3)) + " " + peer_quote(in.string()) + " " +
                             peer_quote(out.string());
    const int status = std::system(line.c_str());
    // std::system returns a wait status, not the exit code; a peer ended by a signal counts as -1
    // and so as a failure.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // 127 is the shell's code for a command it cannot find. Exit code 3 is likewise taken as a
    // peer that cannot run here, which skips the test; other non-zero codes make it fail.
    if (code == 3 || code == 127) unavailable_ = true;
    if (code != 0) return std::nullopt;
    std::ifstream file(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  std::shared_ptr<const EngineCredentialProtection> protection() const {
    // Uses the same key number as run(), without which neither side could open what the other
    // sealed.
    return new_engine_credential_protection(
        st::make_key(3), [] { return false; },
        [] {
          return common::Result<common::crypto::SecretBytes>(std::unexpected(common::CoreError::service("none")));
        });
  }

  std::filesystem::path folder_;
  bool unavailable_ = false;
};

TEST_F(EnvelopePeer, AFileSealedByThePeerLoads) {
  const std::string text = R"([{"id":"p","type":"onedrive","name":"Peer","token":"tk"}])";
  auto sealed = run("seal", bytes_of_text(text));
  // Must stand before the assertion: `sealed` is empty both when the peer is unavailable and when
  // it failed, and only the flag tells the two apart.
  if (unavailable_) GTEST_SKIP() << "python3 with the cryptography module is needed";
  ASSERT_TRUE(sealed.has_value());
  auto read = load(*protection(), *sealed);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().type, CloudKind::Onedrive);
  EXPECT_EQ(read->front().token, "tk");
}

TEST_F(EnvelopePeer, TheFileWrittenHereOpensForThePeerToItsWrittenForm) {
  CloudConfig config;
  config.id = "w";
  config.type = CloudKind::Ftp;
  config.name = "Written";
  config.password = "pw";
  config.port = 21;
  auto envelope = connections_to_envelope(*protection(), {config});
  ASSERT_TRUE(envelope.has_value());
  auto opened = run("open", *envelope);
  if (unavailable_) GTEST_SKIP() << "python3 with the cryptography module is needed";
  ASSERT_TRUE(opened.has_value());
  // Compares the opened bytes with the full text, including the members left at their defaults, so
  // the peer sees exactly the form written here.
  EXPECT_EQ(std::string(opened->begin(), opened->end()),
            R"([{"id":"w","type":"ftp","name":"Written","root":"","token":"","password":"pw","host":"",)"
            R"("username":"","port":21,"secure":true,"fingerprint":""}])");
}

TEST(ParseCloudConnections, ReadsTheArrayInOrderAndNamesWhatIsWrong) {
  // White space around the array is allowed, and the second entry has its members in another order
  // than the first.
  auto read = parse_cloud_connections(R"( [{"type":"gdrive","name":"a","id":"1"},{"name":"b","type":"ftp"}] )");
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].id, "1");
  EXPECT_EQ((*read)[0].type, CloudKind::Gdrive);
  EXPECT_EQ((*read)[1].name, "b");
  EXPECT_TRUE(parse_cloud_connections("[]").value().empty());

  struct Case {
    std::string text;
    std::string error;
  };
  // Unlike loading an envelope, which answers with one general error kind, this reader says what
  // was wrong and where the types differ.
  const std::vector<Case> cases{
      {R"([{"type":"ftp"}])", "missing field `name`"},
      {R"([{"type":"ftp","name":"n","id":"x","id":"y"}])", "duplicate field `id`"},
      {R"({"type":"ftp","name":"n"})", "invalid type: map, expected a sequence"},
      {R"([{"type":"ftp","name":"n","port":"21"}])", "invalid type: string \"21\", expected u16"},
  };
  for (const Case& c : cases) {
    auto refused = parse_cloud_connections(c.text);
    ASSERT_FALSE(refused.has_value()) << c.text;
    // Searches inside the message instead of comparing it whole, so further text around the reason
    // is allowed.
    EXPECT_NE(refused.error().message.find(c.error), std::string::npos) << refused.error().message;
  }
  // Nesting: 128 levels are read (unknown members are skipped), one more is not.
  const auto nested = [](std::size_t levels) {
    // Two levels are taken by the outer array and the object, so nested(128) adds 126 brackets.
    // `levels` must be at least 2, or the unsigned subtraction wraps around.
    return std::string(R"([{"type":"ftp","name":"n","deep":)") + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}]";
  };
  EXPECT_TRUE(parse_cloud_connections(nested(128)).has_value());
  EXPECT_FALSE(parse_cloud_connections(nested(129)).has_value());
}

}  // namespace
}  // namespace brackmoor::cloud
