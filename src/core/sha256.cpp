#include "core/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <openssl/evp.h>

#include "core/hex.hpp"

namespace veltrin::sha256 {

namespace {

// SHA-256 fetched from the provider once: the built-in EVP_sha256() makes
// every initialisation look the implementation up again under a lock.
const EVP_MD* digest() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

}  // namespace

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, digest(), nullptr) != 1) std::abort();
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher() : impl_(std::make_unique<Impl>()) {}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

Digest Hasher::Finish() {
  Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &n);
  EVP_DigestInit_ex(impl_->ctx, digest(), nullptr);
  return d;
}

Digest Sum(std::string_view data) {
  Digest d{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, digest(), nullptr) != 1) std::abort();
  return d;
}

std::string ToHex(const Digest& d) {
  return hex::Encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string Hex(std::string_view data) { return ToHex(Sum(data)); }

Result<Digest> File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno("open", path));
  Hasher h;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = errors::FromErrno("read", path);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    h.Update({buf, static_cast<size_t>(n)});
  }
  ::close(fd);
  return h.Finish();
}

}  // namespace veltrin::sha256
