/*
 * Hashes a byte string with OpenSSL's one-shot digest call and spells the digest in lower-case
 * hexadecimal.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <array>

namespace ledora {

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first: the byte 0x3a gives '3' and then 'a'.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0f]);
    }
    return out;
}

}  // namespace ledora
