#include "zav_core/crypto.hpp"

#include "platform/random.hpp"
#include "zav_core/encoding.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace zav_core::crypto {

std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // An empty view may carry a null pointer; hand the library a real one.
  const char* data = bytes.empty() ? "" : bytes.data();
  if (EVP_Digest(data, bytes.size(), out, &size, EVP_sha256(), nullptr) != 1 || size != 32) {
    // Only a broken library fails here, and a token checked against a wrong
    // digest would be worse than stopping.
    std::abort();
  }
  return encoding::hex(std::string_view(reinterpret_cast<const char*>(out), size));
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
  // Every byte is looked at and the differences only gathered, so the time
  // does not tell where the first one is; volatile keeps the compiler from
  // ending the loop early.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace zav_core::crypto
