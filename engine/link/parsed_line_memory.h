// Memory for the trees parsed from large desktop lines.
//
// A 16 MiB line parses into a 16 MiB string, and fresh pages cost a fault
// each (dear on virtual machines). The allocator hands freed large blocks
// back to the system early, so without help every large line would fault
// its tree in anew. Trees of large lines therefore draw their large blocks
// from a store that keeps them when the tree is freed: bounded in bytes,
// and let go when the link has been quiet (the link's sweeper asks).
// Small blocks go to the ordinary allocator.
#pragma once

#include "common/async/guarded.h"
#include "engine/link/retained_buffers.h"

#include <boost/json/storage_ptr.hpp>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace brackmoor::engine {

class ParsedLineMemory {
 public:
  /// Blocks of at least `large_min` bytes are kept, together at most
  /// `budget` bytes; `on_first_kept` runs when it starts keeping.
  ParsedLineMemory(std::size_t large_min, std::size_t budget, std::function<void()> on_first_kept);
  ParsedLineMemory(const ParsedLineMemory&) = delete;
  ParsedLineMemory& operator=(const ParsedLineMemory&) = delete;

  /// A storage for parsed trees that draws on `memory`; the trees keep it
  /// alive as long as they live.
  static boost::json::storage_ptr storage(std::shared_ptr<ParsedLineMemory> memory);

  /// Blocks are aligned as the plain operator new aligns; a larger
  /// alignment is refused with std::bad_alloc. A block is given back by its
  /// address and size; the alignment given then is not relied on.
  void* allocate(std::size_t bytes, std::size_t alignment);
  void deallocate(void* room, std::size_t bytes, std::size_t alignment);

  /// The kept blocks (for the quiet-time release and for tests).
  RetainedBuffers& kept() { return kept_; }
  /// Large blocks handed out and not yet given back.
  std::size_t blocks_in_use() const;

 private:
  const std::size_t large_min_;
  std::function<void()> on_first_kept_;
  RetainedBuffers kept_;
  // A large block is a string's room; its address finds the string again.
  mutable common::async::Guarded<std::unordered_map<const void*, std::string>> in_use_;
};

}  // namespace brackmoor::engine
