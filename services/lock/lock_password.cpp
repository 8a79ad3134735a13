/*
 * Checks the app lock's password by deriving its scrypt hash on the blocking pool and comparing
 * that with the stored one. verify_lock_password leads: it tests the back-off, copies the
 * password, decodes the salt, awaits the derivation and, on a mismatch, raises the counters and
 * saves the record. It holds a reference to the caller's record across that wait, so the record
 * lock must be held throughout. Buffers with password or hash bytes are wiped as soon as they have
 * served.
 */
#include "services/lock/lock_password.h"

#include "common/async/offload.h"
#include "common/errors/internal_failure.h"
#include "common/text/hex.h"
#include "common/text/text.h"

#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace brackmoor::services {

namespace crypto = common::crypto;

namespace {

// scrypt's settings. One derivation needs 128 · r · N bytes (32 MiB); the
// limit leaves room for OpenSSL's own bookkeeping above that.
constexpr std::uint64_t kScryptN = std::uint64_t{1} << 15;
// The record stores none of these settings, so after a change to N, r or p the correct password
// would no longer match a hash saved earlier.
constexpr std::uint32_t kScryptR = 8;
constexpr std::uint32_t kScryptP = 1;
// Twice the 128 · 8 · 32,768 = 33,554,432 bytes that a derivation needs. OpenSSL refuses to derive
// above this limit, so raising N or r means raising it as well.
constexpr std::uint64_t kScryptMaxMemory = 64ULL * 1024 * 1024;

constexpr std::int64_t kFirstBackoffMs = 1'000;
// The largest shift gives 1,000 << 5 = 32,000 ms, which kMaxBackoffMs then cuts to 30,000.
constexpr std::uint32_t kMaxBackoffShift = 5;
constexpr std::int64_t kMaxBackoffMs = 30'000;

// Hexadecimal digits of either case, two per byte.
std::optional<crypto::SecretBytes> decode_hex(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(digits.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = common::text::hex_value(digits[2 * i]);
    const int low = common::text::hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) {
      // The digits before the bad one are already decoded, so they are wiped before the vector
      // frees its memory.
      crypto::secure_zero(bytes.data(), bytes.size());
      return std::nullopt;
    }
    // For the digits "4f" this is 4 · 16 + 15 = 79.
    bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return crypto::SecretBytes(std::move(bytes));
}

// One deleter serves both OpenSSL handles through its overloads, so each early return in the
// derivation frees what was created up to then.
struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* context) const noexcept { EVP_KDF_CTX_free(context); }
};

// Signed overflow is undefined, so the limit is tested before adding; kMax - b and kMin - b cannot
// overflow for the sign of b tested beside them.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

}  // namespace

bool is_valid_lock_password(std::string_view password) {
  // Counted in UTF-16 units, not bytes or characters: an emoji outside the basic plane counts as
  // two, so four of them reach the minimum of 8.
  const std::size_t units = common::text::count_utf16_units(password);
  return units >= kMinLockPasswordUnits && units <= kMaxLockPasswordUnits;
}

std::int64_t lock_backoff_ms(std::uint32_t failed_attempts) {
  // Zero is handled apart because 0 - 1 would wrap to the largest unsigned value. Three failures
  // give shift 2 and 4,000 ms; six or more give 30,000 ms. The cap also keeps the shift below the
  // width of the type.
  const std::uint32_t shift = std::min(failed_attempts == 0 ? 0 : failed_attempts - 1, kMaxBackoffShift);
  return std::min(kFirstBackoffMs << shift, kMaxBackoffMs);
}

std::string try_again_text(std::uint64_t remaining_ms) {
  // Rounds up through the remainder: 1,000 ms gives 1 second and 1,001 ms gives 2. Adding 999
  // first could overflow near the top of the range.
  const std::uint64_t seconds = remaining_ms / 1000 + (remaining_ms % 1000 != 0 ? 1 : 0);
  return fmt::format("Try again in {} seconds.", seconds);
}

std::expected<crypto::SecretBytes, std::string> derive_lock_hash_blocking(crypto::SecretBytes password,
                                                                          crypto::SecretBytes salt) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
  if (!kdf) return std::unexpected(std::string(kDerivationFailedText));
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) return std::unexpected(std::string(kDerivationFailedText));

  // OSSL_PARAM keeps non-const pointers to its values, so the constants are copied into locals
  // that live until the parameters have been set.
  std::uint64_t n = kScryptN;
  std::uint32_t r = kScryptR;
  std::uint32_t p = kScryptP;
  std::uint64_t max_memory = kScryptMaxMemory;
  // OpenSSL copies the octet strings and wipes its copies when the context goes.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<std::uint8_t*>(password.bytes().data()), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.bytes().data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &max_memory),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_CTX_set_params(context.get(), params) <= 0) {
    return std::unexpected(std::string(kInvalidDerivationSettingsText));
  }
  // The context has its own copy by now, so ours need not stay in memory during the slow
  // derivation.
  password.wipe();

  // The buffer's size decides how many bytes scrypt produces, and it must match the length of the
  // stored hash for a comparison to succeed.
  std::vector<std::uint8_t> output(kLockHashBytes, 0);
  if (EVP_KDF_derive(context.get(), output.data(), output.size(), nullptr) <= 0) {
    crypto::secure_zero(output.data(), output.size());
    return std::unexpected(std::string(kDerivationFailedText));
  }
  return crypto::SecretBytes(std::move(output));
}

common::async::Task<std::expected<crypto::SecretBytes, std::string>> derive_lock_hash(common::async::BlockingPool& pool,
                                                                                      crypto::SecretBytes password,
                                                                                      crypto::SecretBytes salt) {
  // The job owns both secrets, since it may still be running after the waiting coroutine has gone.
  // It is mutable so that they can be moved on into the derivation.
  auto job = [password = std::move(password), salt = std::move(salt)]() mutable {
    return derive_lock_hash_blocking(std::move(password), std::move(salt));
  };
  std::optional<std::expected<crypto::SecretBytes, std::string>> result;
  try {
    result.emplace(co_await common::async::offload(pool, std::move(job)));
  } catch (const boost::system::system_error&) {
    // This wait was abandoned; the job's result is dropped (and wiped)
    // wherever it ends.
  } catch (...) {
    // The job threw: reported, and answered as a stopped verification.
    common::report_exception(std::current_exception());
  }
  // Empty only when one of the handlers above ran. An error returned by the derivation itself is a
  // result and passes through unchanged.
  if (!result) co_return std::unexpected(std::string(kVerificationStoppedText));
  co_return std::move(*result);
}

common::async::Task<std::expected<void, std::string>> verify_lock_password(PrivacyLock& lock, Record& record,
                                                                          std::string_view password) {
  const std::int64_t now = lock.now_ms();
  if (now < record.next_allowed_at) {
    const auto remaining = static_cast<std::uint64_t>(record.next_allowed_at) - static_cast<std::uint64_t>(now);
    co_return std::unexpected(try_again_text(remaining));
  }

  // An overlong password is never copied; the empty one matches no configured password.
  crypto::SecretBytes candidate;
  if (common::text::count_utf16_units(password) <= kMaxLockPasswordUnits) {
    // This copy is made before the function first suspends, and `password` is not read after it,
    // so the caller's text need not survive the derivation.
    candidate = crypto::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  }
  auto salt = decode_hex(record.salt);
  // A salt or stored hash that cannot be decoded ends the check without counting a failed attempt.
  if (!salt) co_return std::unexpected(std::string(kInvalidLockSaltText));

  auto derived = co_await derive_lock_hash(lock.blocking_pool(), std::move(candidate), std::move(*salt));
  if (!derived) co_return std::unexpected(std::move(derived.error()));
  auto stored = decode_hex(record.hash);
  if (!stored) {
    derived->wipe();
    co_return std::unexpected(std::string(kInvalidLockHashText));
  }
  // Takes the same time wherever the first difference lies, so timing does not tell how much of
  // the hash matched.
  const bool matches = crypto::constant_time_eq(derived->bytes(), stored->bytes());
  derived->wipe();
  stored->wipe();
  // The counters stay as they are on success; lock_unlock and lock_configure clear them in the
  // record they save.
  if (matches) co_return std::expected<void, std::string>();

  // Without this test the increment could wrap to 0 and bring the delay back to its shortest. The
  // count is then held at 20, far past the sixth failure, where the delay stops growing.
  if (record.failed_attempts < std::numeric_limits<std::uint32_t>::max()) ++record.failed_attempts;
  record.failed_attempts = std::min(record.failed_attempts, kMaxFailedAttempts);
  // The clock is read again because the derivation took time: the delay runs from the end of the
  // check, not from its start.
  record.next_allowed_at = saturating_add(lock.now_ms(), lock_backoff_ms(record.failed_attempts));
  if (auto saved = save_app_lock(lock, &record); !saved) co_return std::unexpected(std::move(saved.error()));
  co_return std::unexpected(std::string(kIncorrectPasswordText));
}

}  // namespace brackmoor::services
