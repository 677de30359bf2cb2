/*
 * Feeds bytes piecewise into an OpenSSL digest context, which the Sha256 object owns and frees.
 * The file helper uses the same class, so memory use stays fixed whatever the file's size.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <fstream>
#include <vector>

#include "base/expect.h"

namespace qiv {

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  expect(context_->ctx && EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) == 1,
         "SHA-256 must be available");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(context_->ctx, digest.data(), &len);
  return digest;
}

std::optional<std::array<uint8_t, 32>> sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 digest;
  std::vector<char> buffer(256 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // Only gcount() bytes are valid: a 300 KiB file arrives as 256 KiB, then 44 KiB.
    digest.update(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
  }
  // Reaching the end sets eofbit and failbit too, so only badbit tells a read error apart.
  if (in.bad()) return std::nullopt;
  return digest.finish();
}

}  // namespace qiv
