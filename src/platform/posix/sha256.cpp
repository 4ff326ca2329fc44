#include "platform/sha256.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <mutex>
#include <string>

#include "platform/fatal_error.hpp"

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
void resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (function == nullptr)
    fatal_error(std::string("SHA-256 function ") + name + " is missing from " + CRYPTO_LIBRARY);
}

/// Loads the library once; it stays loaded for the life of the process (it is never dlclosed).
/// A library that cannot be loaded is a broken installation, like one that fails to link at start.
const Crypto& crypto() {
  static Crypto functions{};
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    void* library = dlopen(CRYPTO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = dlerror();
      fatal_error(std::string("SHA-256 library could not be loaded: ") +
                  (reason != nullptr ? reason : CRYPTO_LIBRARY));
    }
    resolve(library, "EVP_MD_CTX_new", functions.md_ctx_new);
    resolve(library, "EVP_MD_CTX_free", functions.md_ctx_free);
    resolve(library, "EVP_sha256", functions.sha256);
    resolve(library, "EVP_DigestInit_ex", functions.digest_init);
    resolve(library, "EVP_DigestUpdate", functions.digest_update);
    resolve(library, "EVP_DigestFinal_ex", functions.digest_final);
  });
  return functions;
}

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { crypto().md_ctx_free(context); }
};

}  // namespace

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context;
};

// A failing SHA-256 of the system's crypto library is a broken installation, not a request error.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  const Crypto& lib = crypto();
  impl_->context.reset(lib.md_ctx_new());
  if (!impl_->context || lib.digest_init(impl_->context.get(), lib.sha256(), nullptr) != 1) {
    fatal_error("SHA-256 digest could not be initialised");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> chunk) {
  if (crypto().digest_update(impl_->context.get(), chunk.data(), chunk.size()) != 1) {
    fatal_error("SHA-256 digest update failed");
  }
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int size = 0;
  if (crypto().digest_final(impl_->context.get(), digest.data(), &size) != 1 || size != DIGEST_SIZE) {
    fatal_error("SHA-256 digest could not be finished");
  }
  return digest;
}

}  // namespace morvane::platform
