// The Secrets vault against the work it cannot avoid: save_vault_entry of a
// new entry into a vault of 499 entries (about 300 KB of document: decrypt,
// check every entry, seal, replace the file) beside OpenSSL's AES-256-GCM
// open and seal of the same document plus write_private_file of the same
// wrapper; and redact_with_entry over a 1 MiB JSON value of strings and
// member names beside one memmem pass per secret form over the same bytes.
// Files go to a scratch folder under the working folder.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-goal: save into 499 entries beside seal, open and write | BM_SaveVaultEntry | BM_SealOpenAndWrite | ratio <= 2
// bench-goal: redaction of 1 MiB beside memmem per form | BM_RedactWithEntry | BM_MemmemPerForm | ratio <= 3
#include "bench/scratch_folder.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "services/credentials/protected_value.h"
#include "services/storage/private_storage.h"
#include "services/vault/vault_file.h"
#include "services/vault/vault_redaction.h"
#include "services/vault/vault_service.h"

#include <boost/json/parse.hpp>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace bj = boost::json;
namespace services = brackmoor::services;

constexpr int kStoredEntries = 499;
constexpr std::size_t kRedactedBytes = 1 << 20;
constexpr const char* kUser = "deploy-bot";
constexpr const char* kPassword = "Tr0ub4dor&3 horse";

services::CredentialKeyHandle bench_key() {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return services::new_credential_key(brackmoor::common::crypto::SecretBytes(std::move(bytes))).value();
}

/// A stored entry of about 600 bytes of document.
bj::object stored_entry(int i) {
  bj::object entry;
  entry["id"] = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
  entry["projectId"] = "project-" + std::to_string(i % 7);
  entry["tag"] = "tag " + std::to_string(i);
  entry["type"] = i % 2 ? "sftp" : "https";
  entry["host"] = "host-" + std::to_string(i) + ".example.com";
  entry["port"] = i % 2 ? 22 : 443;
  entry["basePath"] = "/srv/app/" + std::to_string(i) + "/";
  entry["username"] = "user" + std::to_string(i);
  entry["password"] = "password-" + std::to_string(i) + "-" + std::string(24, 'p');
  entry["authType"] = i % 2 ? "password" : "basic";
  entry["actions"] = "Deploy releases and read logs; purpose note " + std::to_string(i) + " " + std::string(280, 'a');
  entry["hostFingerprint"] = "";
  entry["createdAt"] = "2026-01-01T00:00:00.000Z";
  entry["updatedAt"] = "2026-01-01T00:00:00.000Z";
  return entry;
}

/// A data folder whose vault holds kStoredEntries entries.
struct StoredVault {
  StoredVault() : folder("vault-bench-"), key(bench_key()) {
    vault = services::open_secrets_vault(folder.path(), key, std::nullopt).value();
    bj::array entries;
    for (int i = 0; i < kStoredEntries; ++i) entries.push_back(stored_entry(i));
    auto held = vault->state().lock();
    if (!services::store_vault_file(*vault, held->text, entries)) throw std::runtime_error("store failed");
    bj::object document;
    document["schema"] = 1;
    document["entries"] = entries;
    document_text = brackmoor::common::json::to_string(document);
  }

  brackmoor::bench::ScratchFolder folder;
  services::CredentialKeyHandle key;
  services::SecretsVaultHandle vault;
  std::string document_text;
};

void BM_SaveVaultEntry(benchmark::State& state) {
  StoredVault stored;
  const bj::value input =
      boost::json::parse(R"({"tag":"bench","type":"https","host":"https://api.example.com:8443/v1/","username":"u",)"
                         R"("password":"bench-secret","actions":"measured"})");
  const std::optional<std::string> of_499 = stored.vault->state().lock()->text;
  for (auto _ : state) {
    auto saved = services::save_vault_entry(*stored.vault, "project-1", input);
    if (!saved) throw std::runtime_error(saved.error().text());
    // The vault reads its text from memory: putting back the 499 entries
    // readies the next round without a second write of the file.
    state.PauseTiming();
    stored.vault->state().lock()->text = of_499;
    state.ResumeTiming();
  }
  state.counters["document_bytes"] = static_cast<double>(stored.document_text.size());
}
BENCHMARK(BM_SaveVaultEntry)->Unit(benchmark::kMillisecond)->UseRealTime();

/// AES-256-GCM through EVP: the envelope's layout, done here without the vault's code.
std::vector<unsigned char> seal(const std::vector<std::uint8_t>& key, const std::string& plaintext) {
  std::vector<unsigned char> out(32 + plaintext.size());
  std::memcpy(out.data(), "QMX2", 4);
  for (int i = 0; i < 12; ++i) out[4 + i] = static_cast<unsigned char>(i);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data() + 4);
  EVP_EncryptUpdate(ctx, out.data() + 32, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + 32 + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string open(const std::vector<std::uint8_t>& key, const std::vector<unsigned char>& envelope) {
  std::string out(envelope.size() - 32, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), envelope.data() + 4);
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, envelope.data() + 32,
                    static_cast<int>(envelope.size() - 32));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(envelope.data() + 16));
  const bool ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("open failed");
  return out;
}

void BM_SealOpenAndWrite(benchmark::State& state) {
  StoredVault stored;
  const std::vector<std::uint8_t> key(stored.key->bytes().begin(), stored.key->bytes().end());
  const auto envelope = seal(key, stored.document_text);
  const std::filesystem::path path = stored.folder.path() / "floor" / "secrets.v1.enc.json";
  for (auto _ : state) {
    const std::string plaintext = open(key, envelope);
    const auto sealed = seal(key, plaintext);
    const std::string wrapper = R"({"schema":1,"encrypted":")" + brackmoor::common::text::base64_encode(sealed) + "\"}";
    if (!services::write_private_file(path, wrapper)) throw std::runtime_error("write failed");
  }
}
BENCHMARK(BM_SealOpenAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

bj::object redaction_entry() {
  bj::object entry;
  entry["username"] = kUser;
  entry["password"] = kPassword;
  return entry;
}

/// A 1 MiB value of strings and member names, a few of them echoing the secret.
bj::value redacted_value() {
  std::mt19937 random(7);
  bj::object value;
  std::size_t bytes = 0;
  int i = 0;
  while (bytes < kRedactedBytes) {
    std::string text(180 + random() % 80, 'x');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    if (i % 97 == 0) text.replace(20, std::strlen(kPassword), kPassword);
    std::string key = "member-" + std::to_string(i++);
    bytes += key.size() + text.size();
    value[key] = bj::array{bj::value(text)};
  }
  return value;
}

void BM_RedactWithEntry(benchmark::State& state) {
  const bj::value value = redacted_value();
  const bj::value entry = redaction_entry();
  for (auto _ : state) {
    bj::value redacted = services::redact_with_entry(value, entry);
    benchmark::DoNotOptimize(redacted);
  }
}
BENCHMARK(BM_RedactWithEntry)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemmemPerForm(benchmark::State& state) {
  const bj::value value = redacted_value();
  std::string bytes;
  for (const auto& member : value.as_object()) {
    bytes += member.key();
    bytes += member.value().as_array()[0].as_string();
  }
  const services::SecretForms forms = services::secret_forms(redaction_entry());
  for (auto _ : state) {
    std::size_t found = 0;
    for (const std::string& form : forms.list()) {
      const char* at = bytes.data();
      const char* const end = bytes.data() + bytes.size();
      while (const void* hit = ::memmem(at, static_cast<std::size_t>(end - at), form.data(), form.size())) {
        ++found;
        at = static_cast<const char*>(hit) + form.size();
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_MemmemPerForm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
