#pragma once
// The few cryptographic primitives the daemon needs: a content digest
// (SHA-256, from OpenSSL), secrets for tokens and identifiers (from the
// system generator itself), and a comparison for secrets that does not leak
// where they differ.
//
// All functions are safe to call from any thread. None returns an error: the
// only ways they can fail are a broken random generator or digest library,
// which the process cannot recover from, so it aborts instead.

#include <cstddef>
#include <string>
#include <string_view>

namespace zav_core::crypto {

// SHA-256 of `bytes` as 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

// `n` bytes from the operating system's cryptographically secure generator.
std::string random_bytes(std::size_t n);

// `n_bytes` random bytes as lower-case hex (2 * n_bytes characters).
std::string random_hex(std::size_t n_bytes);

// Whether `a` and `b` hold the same bytes, taking time that depends only on
// the length. Strings of different lengths are unequal at once: a secret's
// length is not treated as secret.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zav_core::crypto
