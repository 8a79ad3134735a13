#include "engine/link/parsed_line_memory.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

namespace brackmoor::engine {

namespace {

// What the plain operator new gives, and so a string's room.
constexpr std::size_t kBlockAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
static_assert(kBlockAlignment >= alignof(std::max_align_t));

class ParsedLineResource final : public boost::json::memory_resource {
 public:
  explicit ParsedLineResource(std::shared_ptr<ParsedLineMemory> memory) : memory_(std::move(memory)) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override { return memory_->allocate(bytes, alignment); }
  void do_deallocate(void* room, std::size_t bytes, std::size_t alignment) override {
    memory_->deallocate(room, bytes, alignment);
  }
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  std::shared_ptr<ParsedLineMemory> memory_;
};

}  // namespace

ParsedLineMemory::ParsedLineMemory(std::size_t large_min, std::size_t budget, std::function<void()> on_first_kept)
    // A kept block must be heap room that stays put when its string moves,
    // never a string's own short buffer.
    : large_min_(std::max(large_min, sizeof(std::string))),
      on_first_kept_(std::move(on_first_kept)),
      kept_(large_min_, budget) {}

boost::json::storage_ptr ParsedLineMemory::storage(std::shared_ptr<ParsedLineMemory> memory) {
  return boost::json::make_shared_resource<ParsedLineResource>(std::move(memory));
}

std::size_t ParsedLineMemory::blocks_in_use() const { return in_use_.lock()->size(); }

void* ParsedLineMemory::allocate(std::size_t bytes, std::size_t alignment) {
  // Boost.JSON (1.81) frees a key string that a failed parse leaves on its
  // stack with the default alignment, though it took it with alignof(char).
  // So the alignment never decides how a block is taken or given back: every
  // block is aligned for any fundamental type (a small one by the plain
  // operator new, a large one as a string's room), the size alone tells the
  // two kinds apart, and nothing asks for more.
  if (alignment > kBlockAlignment) throw std::bad_alloc();
  if (bytes < large_min_) return ::operator new(bytes);
  std::string block = kept_.take();
  if (block.capacity() < bytes) {
    // The roomiest kept block is too small: keep it for a smaller line.
    // An eighth more than asked lets a slightly longer next line fit.
    if (kept_.give_back(std::move(block)) && on_first_kept_) on_first_kept_();
    block = std::string();
    block.reserve(bytes + bytes / 8);
  }
  void* room = block.data();
  in_use_.lock()->emplace(room, std::move(block));
  return room;
}

void ParsedLineMemory::deallocate(void* room, std::size_t bytes, std::size_t /*alignment*/) {
  if (bytes < large_min_) {
    ::operator delete(room);
    return;
  }
  std::string block;
  {
    auto in_use = in_use_.lock();
    auto found = in_use->find(room);
    if (found == in_use->end()) return;  // never handed out here
    block = std::move(found->second);
    in_use->erase(found);
  }
  if (kept_.give_back(std::move(block)) && on_first_kept_) on_first_kept_();
}

}  // namespace brackmoor::engine
