/*
 * Runs build_update_runtime against real folders and freshly generated keys, and checks what it
 * returns, what it leaves on disk and which error it reports. The fixture gives each test an
 * Ed25519 key, its PEM text and a payload folder, and leaves the profile folder for the call to
 * create. descriptor_with_version supplies a descriptor that passes, which the refusal tests then
 * spoil in one or two places. The key tests keep that descriptor and vary the PEM text instead.
 */
#include "updates/update_runtime.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Four runs of the sixteen lower-case hex digits make 64 characters, the text form of a SHA-256
// value, which is the rule the family is checked by.
const std::string kRuntimeFamily = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
using testing::kDigest;
// Whatever is wrong with a key, the caller is expected to see this one error.
const UpdateError kBadKey = UpdateError::invalid_metadata("invalid pinned Ed25519 SPKI key");

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// BIO_get_mem_data hands back a pointer into the BIO's own buffer, so the text has to be copied
// into pem before BIO_free releases it.
std::string public_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// The null cipher and passphrase arguments leave the key unencrypted, so a refusal cannot come
// from a missing password.
std::string private_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// A "PUBLIC KEY" block holding an Ed25519 SubjectPublicKeyInfo with the given
// raw key bytes, built by hand so that keys OpenSSL would never generate can
// be tried.
std::string ed25519_spki_pem(const std::array<unsigned char, 32>& raw) {
  // The explicit length of 12 is needed because the last header byte is zero, and construction
  // from the bare literal would stop there.
  std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  der.append(reinterpret_cast<const char*>(raw.data()), raw.size());
  // Twelve header bytes and 32 key bytes make 44, so this is 4 * (46 / 3) = 60 characters, plus
  // one for the NUL that EVP_EncodeBlock appends.
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                     reinterpret_cast<const unsigned char*>(der.data()),
                                     static_cast<int>(der.size()));
  // The returned length leaves out the NUL, so 60 characters remain, few enough for a single PEM
  // line of 64.
  base64.resize(static_cast<std::size_t>(length));
  return "-----BEGIN PUBLIC KEY-----\n" + base64 + "\n-----END PUBLIC KEY-----\n";
}

// baseline_agent and its entry in baseline_files belong together: while the agent is named, its
// entry must be marked executable or the descriptor is refused.
RuntimeDescriptor descriptor_with_version(const std::string& version) {
  RuntimeDescriptor d;
  d.baseline_version = version;
  d.runtime_family = kRuntimeFamily;
  d.host_protocol = 3;
  d.data_schema = 9;
  d.platform = "linux";
  d.architecture = "x64";
  d.baseline_agent = "agent/engine";
  d.baseline_files = {{"agent/engine", {kDigest, 10, true}},
                      {"frontend/index.html", {kDigest, 20, false}}};
  return d;
}

class BuildUpdateRuntime : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so no test goes on with a null key_.
  void SetUp() override {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(key_);
    pem_ = public_pem(key_.get());
    // Only the payload side is made. The home folder stays absent, so a test can tell whether the
    // call created the profile.
    fs::create_directories(dir_ / "runtime" / "payload");
  }
  fs::path profile() const { return dir_ / "home" / "data"; }
  fs::path payload() const { return dir_ / "runtime" / "payload"; }

  TempDir dir_;
  Pkey key_;
  std::string pem_;
};

// Versions below 0.7.2 use the plain native folder, and from 0.7.2 on the family is part of the
// name. The 0.10.0 case needs a numeric comparison: as text it sorts before 0.7.2 and would get
// the plain name.
TEST_F(BuildUpdateRuntime, NamesTheStorageFolderByBaselineVersion) {
  struct Case {
    std::string version;
    std::string storage_name;
  };
  for (const Case& c : {Case{"0.7.1", "native"}, Case{"0.7.2", "native-" + kRuntimeFamily},
                        Case{"0.10.0", "native-" + kRuntimeFamily}}) {
    const RuntimeDescriptor descriptor = descriptor_with_version(c.version);
    const auto runtime = build_update_runtime(profile(), payload(), descriptor, pem_);
    ASSERT_TRUE(runtime.has_value()) << update_error_message(runtime.error());
    EXPECT_EQ(runtime->data_folder, profile());
    EXPECT_EQ(runtime->update_storage_folder, profile() / "code-updates" / c.storage_name);
    EXPECT_EQ(runtime->payload_folder, payload());
    EXPECT_EQ(runtime->descriptor, descriptor);
    // length goes in as the buffer size and comes back as the number of bytes written. Comparing
    // with these raw bytes shows that trust_key holds the decoded key, not its PEM text.
    std::array<unsigned char, 32> raw{};
    std::size_t length = raw.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length), 1);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), runtime->trust_key.begin()));
    // The first pass shows that the folder gets created; the later passes find it in place and
    // must still succeed.
    EXPECT_TRUE(fs::is_directory(profile()));
    // The storage folder is only named here.
    EXPECT_FALSE(fs::exists(profile() / "code-updates"));
  }
}

TEST_F(BuildUpdateRuntime, StorageFolderHelperMatches) {
  EXPECT_EQ(update_storage_folder("/p", descriptor_with_version("0.7.1")),
            fs::path("/p/code-updates/native"));
  EXPECT_EQ(update_storage_folder("/p", descriptor_with_version("0.7.2")),
            fs::path("/p/code-updates/native-" + kRuntimeFamily));
}

TEST_F(BuildUpdateRuntime, RefusesKeysThatAreNotAValidEd25519PublicKey) {
  // An X25519 public key is also 32 raw bytes, so its length does not tell it from an Ed25519 key;
  // the algorithm identifier does.
  Pkey x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  Pkey p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(x25519 && p256);
  std::array<unsigned char, 32> identity{};
  identity[0] = 1;  // the neutral point: a small-order key OpenSSL accepts
  std::string relabelled = pem_;
  relabelled.replace(relabelled.find("PUBLIC KEY"), 10, "RSA PUBLIC KEY");

  std::array<unsigned char, 32> raw{};
  std::size_t length = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length), 1);
  // This is the control for the small-order case: a real key wrapped by the same helper is
  // accepted, so a refusal there comes from the key bytes and not from the hand-built wrapping.
  ASSERT_TRUE(decode_update_trust_key(ed25519_spki_pem(raw)).has_value());

  const std::vector<std::pair<std::string, std::string>> keys = {
      {"empty", ""},
      {"garbage", "not a key"},
      {"truncated", pem_.substr(0, pem_.size() / 2)},
      {"private key", private_pem(key_.get())},
      {"other label", relabelled},
      {"x25519", public_pem(x25519.get())},
      {"p-256", public_pem(p256.get())},
      {"small order", ed25519_spki_pem(identity)},
  };
  for (const auto& [name, pem] : keys) {
    const auto runtime =
        build_update_runtime(profile(), payload(), descriptor_with_version("1.0.0"), pem);
    // Must be fatal, because the lines below read error(), which is only meaningful when the
    // result holds no value.
    ASSERT_FALSE(runtime.has_value()) << name;
    EXPECT_EQ(runtime.error(), kBadKey) << name;
    EXPECT_EQ(update_error_message(runtime.error()),
              "invalid update metadata: invalid pinned Ed25519 SPKI key");
  }
  // The key is checked before anything is written, so after all the refusals the profile folder
  // still does not exist.
  EXPECT_FALSE(fs::exists(profile()));
}

// The unused path parameter gives these functions the signature of Case::error, which they share
// with errors that name a folder.
UpdateError bad_digest(const fs::path&) {
  return UpdateError::invalid_metadata("invalid SHA-256 value");
}
UpdateError bad_version(const fs::path&) {
  return UpdateError::invalid_metadata("version must be strict numeric semver");
}
UpdateError incompatible(const fs::path&) { return UpdateError::incompatible(); }
// The message names the exact path at fault, which may be a parent of the requested folder. A
// folder that is simply missing is expected as io_errno(ENOENT) instead.
UpdateError not_a_real_folder(const fs::path& where) {
  return UpdateError::invalid_metadata("runtime root contains a non-directory or reparse point: " +
                                       where.string());
}

// The expected order is key, family, version, platform and architecture, files, agent, profile,
// payload. A case called "A before B" breaks both, and getting A's error proves the order; the
// remaining cases break one thing.
TEST_F(BuildUpdateRuntime, ChecksRunInTheirOrderAndTheFirstFailureWins) {
  struct Case {
    std::string name;
    bool bad_key;
    // Lambdas without captures convert to these plain pointers, so the case's folder has to be
    // passed in as an argument.
    void (*change)(RuntimeDescriptor&, const fs::path& dir);
    UpdateError (*error)(const fs::path& dir);
  };
  const std::vector<Case> cases = {
      {"key before family", true,
       [](RuntimeDescriptor& d, const fs::path&) { d.runtime_family = "x"; },
       [](const fs::path&) { return kBadKey; }},
      {"short family", false,
       [](RuntimeDescriptor& d, const fs::path&) { d.runtime_family = "abc"; }, bad_digest},
      {"family before version", false,
       [](RuntimeDescriptor& d, const fs::path&) {
         // The length is right but g is not a hex digit, so this fails on content where the short
         // family fails on length.
         d.runtime_family = std::string(64, 'g');
         d.baseline_version = "1.2";
       },
       bad_digest},
      {"version before platform", false,
       [](RuntimeDescriptor& d, const fs::path&) {
         d.baseline_version = "1.2";
         d.platform = "windows";
       },
       bad_version},
      {"windows", false, [](RuntimeDescriptor& d, const fs::path&) { d.platform = "windows"; },
       incompatible},
      {"architecture", false, [](RuntimeDescriptor& d, const fs::path&) { d.architecture = "x86"; },
       incompatible},
      {"platform before files", false,
       [](RuntimeDescriptor& d, const fs::path&) {
         d.architecture = "arm64";
         d.baseline_files.emplace("bad/x", FileRecord{kDigest, 1, false});
       },
       incompatible},
      {"files before agent", false,
       [](RuntimeDescriptor& d, const fs::path&) {
         // The path bad/x is refused although its digest and size are well formed. The agent named
         // next has no entry at all, yet the path error must come first.
         d.baseline_files.emplace("bad/x", FileRecord{kDigest, 1, false});
         d.baseline_agent = "elsewhere";
       },
       [](const fs::path&) {
         return UpdateError::invalid_metadata("unsafe/colliding inventory path: bad/x");
       }},
      {"agent before profile", false,
       [](RuntimeDescriptor& d, const fs::path& dir) {
         d.baseline_files["agent/engine"].executable = false;
         // A regular file at home makes home/data impossible to create, a second fault that must
         // stay hidden behind the agent error.
         testing::write_file(dir / "home", "a file where a folder belongs");
       },
       [](const fs::path&) {
         return UpdateError::invalid_metadata("baseline agent is not marked executable");
       }},
      {"profile before payload", false,
       [](RuntimeDescriptor&, const fs::path& dir) {
         // The profile path is home/data, but the expected error names home, the parent that is
         // not a folder.
         testing::write_file(dir / "home", "a file where a folder belongs");
         fs::remove_all(dir / "runtime" / "payload");
       },
       [](const fs::path& dir) { return not_a_real_folder(dir / "home"); }},
      {"missing payload", false,
       [](RuntimeDescriptor&, const fs::path& dir) { fs::remove_all(dir / "runtime" / "payload"); },
       [](const fs::path&) { return UpdateError::io_errno(ENOENT); }},
      {"linked payload", false,
       [](RuntimeDescriptor&, const fs::path& dir) {
         // The link points to an existing folder, so it is the link itself that is refused, not a
         // missing target.
         fs::remove_all(dir / "runtime" / "payload");
         fs::create_directory(dir / "elsewhere");
         fs::create_directory_symlink(dir / "elsewhere", dir / "runtime" / "payload");
       },
       [](const fs::path& dir) { return not_a_real_folder(dir / "runtime" / "payload"); }},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder, because the changes delete the payload or put a file at home
    // and would spoil the cases after them.
    TempDir dir;
    fs::create_directories(dir / "runtime" / "payload");
    RuntimeDescriptor descriptor = descriptor_with_version("0.9.0");
    c.change(descriptor, dir.path());
    const auto runtime = build_update_runtime(dir / "home" / "data", dir / "runtime" / "payload",
                                              descriptor, c.bad_key ? "junk" : pem_);
    ASSERT_FALSE(runtime.has_value()) << c.name;
    EXPECT_EQ(runtime.error(), c.error(dir.path()))
        << c.name << ": " << update_error_message(runtime.error());
  }
}

TEST_F(BuildUpdateRuntime, UpperCaseFamilyIsRefused) {
  // The shell refuses the same descriptor; both must name one storage folder.
  RuntimeDescriptor descriptor = descriptor_with_version("0.8.0");
  // F is a hex digit and the length is 64, so letter case is the only thing wrong here.
  descriptor.runtime_family = std::string(64, 'F');
  const auto runtime = build_update_runtime(profile(), payload(), descriptor, pem_);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(update_error_message(runtime.error()), "invalid update metadata: invalid SHA-256 value");
}

TEST_F(BuildUpdateRuntime, ReadsADescriptorWithoutAgent) {
  RuntimeDescriptor descriptor = descriptor_with_version("0.7.2");
  descriptor.baseline_agent.reset();
  // With an agent named, this same change is refused; without one, no entry has to be executable.
  descriptor.baseline_files["agent/engine"].executable = false;
  EXPECT_TRUE(build_update_runtime(profile(), payload(), descriptor, pem_).has_value());
}

}  // namespace
}  // namespace brackmoor::updates
