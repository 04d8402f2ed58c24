/*
 * Moves secrets out of ordinary buffers into wiping storage, and compares them through
 * constant_time_equal.
 */
#include "matrix/core/secret.h"

#include <openssl/crypto.h>

#include "matrix/core/random.h"

namespace mx {

void detail::cleanse(void* p, std::size_t n) noexcept {
    if (p && n) OPENSSL_cleanse(p, n);
}

SecretBytes SecretBytes::take(std::vector<std::uint8_t>& bytes) {
    SecretBytes out(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    // Wipes the capacity, not the size, so bytes beyond the current end go too. It must run before
    // shrink_to_fit(), which may free the buffer through an allocator that does not wipe.
    detail::cleanse(bytes.data(), bytes.capacity());
    bytes.clear();
    bytes.shrink_to_fit();
    return out;
}

void SecretBytes::cleanse_and_release() {
    detail::cleanse(v_.data(), v_.capacity());
    // Swapping with an empty temporary frees the buffer; clear() on the vector would keep it.
    Storage().swap(v_);
}

bool operator==(const SecretBytes& a, const SecretBytes& b) { return constant_time_equal(a.bytes(), b.bytes()); }

SecretString SecretString::take(std::string& s) {
    SecretString out(s);
    detail::cleanse(s.data(), s.capacity());
    s.clear();
    s.shrink_to_fit();
    return out;
}

bool operator==(const SecretString& a, const SecretString& b) { return constant_time_equal(a.view(), b.view()); }

}  // namespace mx
