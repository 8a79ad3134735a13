#include "services/vault/secret_memory.h"

#include "common/crypto/crypto.h"

#include <boost/json/memory_resource.hpp>

#include <string.h>

#include <new>

namespace brackmoor::services {

namespace {

class ZeroingResource final : public boost::json::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes);
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    // explicit_bzero is kept by the compiler and runs at memset's speed: every
    // block of a decrypted vault passes here.
    ::explicit_bzero(block, bytes);
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(block, bytes);
    } else {
      ::operator delete(block, bytes, std::align_val_t(alignment));
    }
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

boost::json::storage_ptr secret_storage() noexcept {
  // Never destroyed: values made from it may outlive every static.
  static ZeroingResource* const resource = new ZeroingResource();
  return boost::json::storage_ptr(resource);
}

SecretText::~SecretText() { common::crypto::wipe_string(text_); }

}  // namespace brackmoor::services
