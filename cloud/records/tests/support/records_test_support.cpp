/*
 * Collects the address and size of each buffer the crypto layer reports as wiped, so tests can ask
 * whether a given range was zeroed. The observer is a plain static function, so it reaches the
 * living recorder's list through a static pointer that the constructor sets and the destructor
 * clears.
 */
#include "cloud/records/tests/support/records_test_support.h"

#include "common/crypto/crypto.h"

#include <algorithm>

namespace brackmoor::cloud::testing {

std::vector<WipeRecorder::Span>* WipeRecorder::spans_ = nullptr;

WipeRecorder::WipeRecorder() {
  own_.reserve(4096);
  spans_ = &own_;
  common::crypto::set_wipe_observer(&WipeRecorder::record);
}

WipeRecorder::~WipeRecorder() {
  common::crypto::set_wipe_observer(nullptr);
  spans_ = nullptr;
}

void WipeRecorder::record(std::span<const std::uint8_t> zeroed) noexcept {
  // Room was taken up front; a wipe past it is not recorded rather than
  // allocating inside the observer.
  if (spans_ != nullptr && spans_->size() < spans_->capacity()) spans_->push_back({zeroed.data(), zeroed.size()});
}

bool WipeRecorder::wiped(const void* at, std::size_t size) const {
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  return std::ranges::any_of(own_, [&](const Span& span) {
    const auto from = reinterpret_cast<std::uintptr_t>(span.at);
    // One wipe must cover the whole range: 64 bytes at 1000 cover 32 at 1016, since 1048 <= 1064,
    // but two adjoining wipes are not added together.
    return from <= start && start + size <= from + span.size;
  });
}

bool WipeRecorder::wiped_at_least(std::size_t size) const {
  return std::ranges::any_of(own_, [&](const Span& span) { return span.size >= size; });
}

// Clearing a vector keeps its capacity, so recording goes on without allocating.
void WipeRecorder::clear() { own_.clear(); }

}  // namespace brackmoor::cloud::testing
