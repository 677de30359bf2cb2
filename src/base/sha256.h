#pragma once
// A streaming SHA-256 (FIPS 180-4) over OpenSSL's libcrypto.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace qiv {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  std::array<uint8_t, 32> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest of a file's contents; none when it cannot be read.
std::optional<std::array<uint8_t, 32>> sha256_of_file(const std::filesystem::path& path);

}  // namespace qiv
