/*
 * Frees what OpenSSL keeps for the calling thread, and no other.
 */
#include "common/crypto/crypto.h"

#include <openssl/crypto.h>

namespace brackmoor::common::crypto {

void release_thread_state() noexcept { OPENSSL_thread_stop(); }

}  // namespace brackmoor::common::crypto
