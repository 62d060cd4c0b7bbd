#include "zav_core/crypto.hpp"

#include "platform/random.hpp"
#include "zav_core/encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace zav_core::crypto {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Only an allocation failure inside OpenSSL can make a one-shot digest fail.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return encoding::hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (!platform::fill_random(out.data(), n)) {
    // Handing out predictable secrets would be worse than stopping.
    std::abort();
  }
  return out;
}

std::string random_hex(std::size_t n_bytes) { return encoding::hex(random_bytes(n_bytes)); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  if (a.empty()) {
    return true;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zav_core::crypto
