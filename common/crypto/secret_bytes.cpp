#include <atomic>
#include <utility>

#include <openssl/crypto.h>

#include "common/crypto/crypto.h"

namespace brackmoor::common::crypto {
namespace {

std::atomic<WipeObserver> g_wipe_observer{nullptr};

void notify_wiped(const std::uint8_t* data, std::size_t size) noexcept {
  if (auto observer = g_wipe_observer.load(std::memory_order_acquire)) {
    observer({data, size});
  }
}

// Zeros every byte the vector owns, including the spare capacity a shrink or
// an earlier, longer secret may have left behind, then frees it.
void wipe_vector(std::vector<std::uint8_t>& data) noexcept {
  if (data.capacity() == 0) return;
  // Growing within the capacity never reallocates, so the zeroing below covers
  // the whole allocation through constructed elements.
  data.resize(data.capacity());
  secure_zero(data.data(), data.size());
  notify_wiped(data.data(), data.size());
  std::vector<std::uint8_t>().swap(data);
}

}  // namespace

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

WipeObserver set_wipe_observer(WipeObserver observer) noexcept {
  return g_wipe_observer.exchange(observer, std::memory_order_acq_rel);
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : data_(bytes.begin(), bytes.end()) {}

// Taking the buffer itself leaves no copy behind in the source.
SecretBytes::SecretBytes(std::vector<std::uint8_t>&& bytes) : data_(std::move(bytes)) {}

// A moved vector hands over its buffer and is left empty: no copy to wipe.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe_vector(data_);
    data_.swap(other.data_);
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe_vector(data_); }

void SecretBytes::wipe() noexcept { wipe_vector(data_); }

void wipe_string(std::string& text) noexcept {
  // The short-string buffer and any heap buffer alike: resize within the
  // capacity never reallocates.
  text.resize(text.capacity());
  secure_zero(text.data(), text.size());
  notify_wiped(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  text.clear();
}

void wipe_bytes(std::span<std::uint8_t> bytes) noexcept {
  secure_zero(bytes.data(), bytes.size());
  if (!bytes.empty()) notify_wiped(bytes.data(), bytes.size());
}

}  // namespace brackmoor::common::crypto
