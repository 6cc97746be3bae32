/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, in one call or piece by piece through
 * the context a Hasher owns. The context is initialised when the hasher is built and again by
 * Finish, so Update can follow either. File feeds the chunks of a file through a local hasher and
 * passes on the error of opening or reading, while a context that cannot be created aborts the
 * process.
 */
#include "core/sha256.hpp"

#include <cstdlib>

#include <openssl/evp.h>

#include "core/files.hpp"
#include "core/hex.hpp"

namespace veltrin::sha256 {

namespace {

// SHA-256 fetched from the provider once: the built-in EVP_sha256() makes
// every initialisation look the implementation up again under a lock.
const EVP_MD* digest() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Falls back to the built-in algorithm when the fetch gave nothing.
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
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
Hasher::~Hasher() = default;
// A moved-from hasher has a null impl_ and must be assigned to before it is used again.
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

Digest Hasher::Peek() const {
  // Finalising ends a context, so the copy is finalised and the running one can still take data.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, impl_->ctx) != 1) std::abort();
  Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy, d.data(), &n);
  EVP_MD_CTX_free(copy);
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
  auto in = files::OpenRead(path);
  if (!in) return Fail(in.error());
  Hasher h;
  auto read = files::ReadChunks(*in, [&](std::string_view piece) -> Status {
    h.Update(piece);
    return {};
  });
  if (!read) return Fail(read.error());
  return h.Finish();
}

}  // namespace veltrin::sha256
