// Secure random bytes from the kernel (getrandom).
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace veltrin::random {

// Fills `out` with secure random bytes. Never fails: getrandom only blocks
// until the kernel pool is ready, and a failure there aborts the process.
void Fill(std::span<unsigned char> out);

// n secure random bytes.
std::string Bytes(size_t n);

// n random bytes as 2n lower-case hexadecimal characters; used for the
// unique parts of transient file names and for identifiers.
std::string Hex(size_t n);

// 26 characters of the RFC 4648 base32 alphabet ("A"-"Z", "2"-"7") carrying
// 128 random bits: the unpadded base32 text of 16 random bytes.
std::string Base32ID();

}  // namespace veltrin::random
