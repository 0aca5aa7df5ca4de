/*
 * Wraps an OpenSSL EVP digest context set to MD5 behind a private State. The constructor
 * initialises it, update feeds bytes, and finalize writes the 16-byte digest once and marks the
 * state finished. After that, both update and finalize throw. The static of runs all three steps
 * on one range.
 */
#include "devices/Md5Context.h"

#include <openssl/evp.h>

#include "foundation/QVException.h"

namespace talvo {

struct Md5Context::State {
    EVP_MD_CTX* context = nullptr;
    bool finished = false;
};

Md5Context::Md5Context() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_md5(), nullptr) != 1) {
        // The destructor does not run when the constructor throws, so a context created before a
        // failed init has to be freed here.
        EVP_MD_CTX_free(state_->context);
        QV_THROW(QVInternalException("MD5 digest could not be initialised."));
    }
}

Md5Context::~Md5Context() {
    EVP_MD_CTX_free(state_->context);
}

void Md5Context::update(const void* data, std::size_t size) {
    if (state_->finished) {
        QV_THROW(QVInternalException("MD5 digest updated after it was finalised."));
    }
    if (size > 0 && EVP_DigestUpdate(state_->context, data, size) != 1) {
        QV_THROW(QVInternalException("MD5 digest update failed."));
    }
}

Md5Context::Digest Md5Context::finalize() {
    Digest digest{};
    unsigned int length = 0;
    if (state_->finished || EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 ||
        length != digest.size()) {
        QV_THROW(QVInternalException("MD5 digest could not be finalised."));
    }
    state_->finished = true;
    return digest;
}

Md5Context::Digest Md5Context::of(const void* data, std::size_t size) {
    Md5Context context;
    context.update(data, size);
    return context.finalize();
}

}  // namespace talvo
