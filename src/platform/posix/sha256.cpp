#include "platform/sha256.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace morvane::platform {

namespace {

#define MORVANE_STRINGIFY_(x) #x
#define MORVANE_STRINGIFY(x) MORVANE_STRINGIFY_(x)
/// The crypto library of the ABI built against. It is loaded at the first digest, not at start:
/// an idle service then keeps none of its pages resident.
constexpr const char* CRYPTO_LIBRARY = "libcrypto.so." MORVANE_STRINGIFY(OPENSSL_SHLIB_VERSION);
#undef MORVANE_STRINGIFY
#undef MORVANE_STRINGIFY_

/// The library's digest functions, with the types of the header built against.
struct Crypto {
  decltype(&EVP_MD_CTX_new) md_ctx_new;
  decltype(&EVP_MD_CTX_free) md_ctx_free;
  decltype(&EVP_sha256) sha256;
  decltype(&EVP_DigestInit_ex) digest_init;
  decltype(&EVP_DigestUpdate) digest_update;
  decltype(&EVP_DigestFinal_ex) digest_final;
};

template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

std::expected<Crypto, std::string> load_crypto() {
  void* library = dlopen(CRYPTO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    return std::unexpected(std::string("SHA-256 library could not be loaded: ") +
                           (reason != nullptr ? reason : CRYPTO_LIBRARY));
  }
  Crypto functions{};
  const char* missing = !resolve(library, "EVP_MD_CTX_new", functions.md_ctx_new)        ? "EVP_MD_CTX_new"
                        : !resolve(library, "EVP_MD_CTX_free", functions.md_ctx_free)    ? "EVP_MD_CTX_free"
                        : !resolve(library, "EVP_sha256", functions.sha256)              ? "EVP_sha256"
                        : !resolve(library, "EVP_DigestInit_ex", functions.digest_init)  ? "EVP_DigestInit_ex"
                        : !resolve(library, "EVP_DigestUpdate", functions.digest_update) ? "EVP_DigestUpdate"
                        : !resolve(library, "EVP_DigestFinal_ex", functions.digest_final)
                            ? "EVP_DigestFinal_ex"
                            : nullptr;
  if (missing != nullptr) {
    dlclose(library);
    return std::unexpected(std::string("SHA-256 function ") + missing + " is missing from " + CRYPTO_LIBRARY);
  }
  return functions;
}

/// The library's functions, loaded at the first call that finds them; it stays loaded for the
/// life of the process (it is never dlclosed). A failed load (the library missing, or memory
/// refused while mapping it) is tried again by the next call.
std::expected<const Crypto*, std::string> crypto() {
  static std::mutex loading;
  static std::optional<Crypto> loaded;
  const std::lock_guard lock(loading);
  if (!loaded) {
    auto functions = load_crypto();
    if (!functions) {
      return std::unexpected(std::move(functions.error()));
    }
    loaded = *functions;
  }
  return &*loaded;
}

struct ContextDeleter {
  decltype(&EVP_MD_CTX_free) md_ctx_free;
  void operator()(EVP_MD_CTX* context) const noexcept { md_ctx_free(context); }
};

}  // namespace

struct Sha256::Impl {
  const Crypto* lib;
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context;
};

Sha256::Sha256(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

std::expected<Sha256, std::string> Sha256::create() {
  const auto lib = crypto();
  if (!lib) {
    return std::unexpected(std::move(lib.error()));
  }
  auto impl = std::make_unique<Impl>(*lib, std::unique_ptr<EVP_MD_CTX, ContextDeleter>(
                                               (*lib)->md_ctx_new(), ContextDeleter{(*lib)->md_ctx_free}));
  if (!impl->context || (*lib)->digest_init(impl->context.get(), (*lib)->sha256(), nullptr) != 1) {
    return std::unexpected(std::string("SHA-256 digest could not be initialised"));
  }
  return Sha256(std::move(impl));
}

std::expected<void, std::string> Sha256::update(std::span<const std::byte> chunk) {
  if (impl_->lib->digest_update(impl_->context.get(), chunk.data(), chunk.size()) != 1) {
    return std::unexpected(std::string("SHA-256 digest update failed"));
  }
  return {};
}

std::expected<Sha256::Digest, std::string> Sha256::finish() {
  Digest digest{};
  unsigned int size = 0;
  if (impl_->lib->digest_final(impl_->context.get(), digest.data(), &size) != 1 || size != DIGEST_SIZE) {
    return std::unexpected(std::string("SHA-256 digest could not be finished"));
  }
  return digest;
}

}  // namespace morvane::platform
