#pragma once
// Random bytes straight from the operating system's secure generator, with
// no library to set up first: a cryptographic library's first draw loads its
// configuration and providers, several milliseconds of every short-lived
// `zavd` that needs an identifier.

#include <cstddef>

namespace platform {

// Fills `size` bytes at `out`; false when the system generator failed.
bool fill_random(void* out, std::size_t size);

}  // namespace platform
