/*
 * Supplies memory for parsed JSON, reusing large blocks between lines. Small or over-aligned
 * requests go to operator new; the others are served from the buffers of strings, which wait in
 * in_use_ until they are freed and are then offered back to kept_. The resource holds a shared
 * pointer to the memory, so the memory outlives the JSON values that use it.
 */
#include "engine/parsed_line_memory.h"

#include <cstddef>
#include <new>
#include <utility>

namespace brackmoor::engine {

namespace {

class ParsedLineResource final : public boost::json::memory_resource {
 public:
  explicit ParsedLineResource(std::shared_ptr<ParsedLineMemory> memory) : memory_(std::move(memory)) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override { return memory_->allocate(bytes, alignment); }
  void do_deallocate(void* room, std::size_t bytes, std::size_t alignment) override {
    memory_->deallocate(room, bytes, alignment);
  }
  // Only the same resource counts as equal, even when two of them share one memory.
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  std::shared_ptr<ParsedLineMemory> memory_;
};

}  // namespace

ParsedLineMemory::ParsedLineMemory(std::size_t large_min, std::size_t budget, std::function<void()> on_first_kept)
    : large_min_(large_min), on_first_kept_(std::move(on_first_kept)), kept_(large_min, budget) {}

boost::json::storage_ptr ParsedLineMemory::storage(std::shared_ptr<ParsedLineMemory> memory) {
  return boost::json::make_shared_resource<ParsedLineResource>(std::move(memory));
}

std::size_t ParsedLineMemory::blocks_in_use() const { return in_use_.lock()->size(); }

void* ParsedLineMemory::allocate(std::size_t bytes, std::size_t alignment) {
  // A string's room is aligned for any fundamental type, no more.
  if (bytes < large_min_ || alignment > alignof(std::max_align_t)) {
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  std::string block = kept_.take();
  if (block.capacity() < bytes) {
    // The roomiest kept block is too small: keep it for a smaller line.
    // An eighth more than asked lets a slightly longer next line fit.
    if (kept_.give_back(std::move(block)) && on_first_kept_) on_first_kept_();
    block = std::string();
    // A request for 8000 bytes reserves 9000.
    block.reserve(bytes + bytes / 8);
  }
  void* room = block.data();
  // The address stays valid as the key because moving a heap-allocated string hands over its
  // buffer; characters stored inline would move to another address.
  in_use_.lock()->emplace(room, std::move(block));
  return room;
}

void ParsedLineMemory::deallocate(void* room, std::size_t bytes, std::size_t alignment) {
  // This must be the same test as in allocate(), since it alone tells which of the two sources the
  // room came from.
  if (bytes < large_min_ || alignment > alignof(std::max_align_t)) {
    ::operator delete(room, bytes, std::align_val_t(alignment));
    return;
  }
  std::string block;
  {
    // The lock covers only the lookup, so it is already released when the block is given back and
    // the callback runs.
    auto in_use = in_use_.lock();
    auto found = in_use->find(room);
    if (found == in_use->end()) return;  // never handed out here
    block = std::move(found->second);
    in_use->erase(found);
  }
  if (kept_.give_back(std::move(block)) && on_first_kept_) on_first_kept_();
}

}  // namespace brackmoor::engine
