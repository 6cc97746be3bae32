/*
 * Draws bytes from the kernel in Fill, on which the string helpers build their raw, hexadecimal
 * and base32 results.
 */
#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/base64.hpp"
#include "core/hex.hpp"

namespace veltrin::random {

void Fill(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything, so the same request is
      // repeated.
      if (errno == EINTR) continue;
      // No secure randomness means nothing secret can be made safely.
      std::perror("getrandom");
      std::abort();
    }
    // getrandom may deliver fewer bytes than asked; the next round continues after those already
    // written.
    done += static_cast<size_t>(n);
  }
}

std::string Bytes(size_t n) {
  std::string out(n, '\0');
  Fill({reinterpret_cast<unsigned char*>(out.data()), n});
  return out;
}

std::string Hex(size_t n) { return hex::Encode(Bytes(n)); }

std::string Base32ID() { return base32::Encode(Bytes(16), false); }

}  // namespace veltrin::random
