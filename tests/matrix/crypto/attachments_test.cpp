// Encrypted attachments: round trip, and every tampering refused before plaintext is handed out.
#include <functional>

#include <gtest/gtest.h>

#include "matrix/core/base64.h"
#include "matrix/crypto/attachments.h"

namespace {

using mx::crypto::AttachmentDecryptor;
using mx::crypto::decrypt_attachment;
using mx::crypto::encrypt_attachment;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The plaintext goes through one encryption and two decryptions: in one call, and piece by piece.
// Both must give back the same bytes, so a caller may choose either path.
TEST(Attachments, RoundTripWholeAndStreamed) {
    auto plain = bytes("a picture of a cat, more or less");
    auto enc = encrypt_attachment(plain);
    ASSERT_TRUE(enc);
    EXPECT_NE(enc->ciphertext, plain);
    EXPECT_EQ(enc->file["v"], "v2");
    EXPECT_EQ(enc->file["key"]["alg"], "A256CTR");
    auto iv = mx::base64_decode(enc->file["iv"].get<std::string>());
    ASSERT_TRUE(iv);
    EXPECT_EQ(iv->size(), 16u);
    // Byte 8 opens the low half of the 16-byte IV, the half where AES-CTR counts blocks. Starting
    // it at zero keeps the count from carrying into the first eight bytes.
    EXPECT_EQ((*iv)[8], 0);

    auto whole = decrypt_attachment(enc->file, enc->ciphertext);
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(std::vector<std::uint8_t>(whole->bytes().begin(), whole->bytes().end()), plain);

    auto d = AttachmentDecryptor::create(enc->file);
    ASSERT_TRUE(d);
    std::vector<std::uint8_t> streamed;
    std::span<const std::uint8_t> ct(enc->ciphertext);
    // Pieces of 5 do not line up with the 16-byte AES block. The 32 bytes give six pieces of 5 and
    // a last one of 2, and the piece from 15 to 19 crosses a block edge, so the keystream position
    // must survive between calls.
    for (std::size_t i = 0; i < ct.size(); i += 5) {
        auto part = d->update(ct.subspan(i, std::min<std::size_t>(5, ct.size() - i)));
        ASSERT_TRUE(part);
        streamed.insert(streamed.end(), part->bytes().begin(), part->bytes().end());
    }
    EXPECT_TRUE(d->finish());
    EXPECT_EQ(streamed, plain);
}

TEST(Attachments, TamperedFilesAreRefused) {
    auto enc = *encrypt_attachment(bytes("document body"));
    auto flipped = enc.ciphertext;
    // In CTR mode a flipped ciphertext bit just flips the same plaintext bit and decryption itself
    // does not fail, so the hash is what reveals the change.
    flipped[3] ^= 0x01;
    auto r = decrypt_attachment(enc.file, flipped);
    ASSERT_FALSE(r);
    EXPECT_EQ(mx::crypto_error_of(r.error()), mx::CryptoError::HashMismatch);

    auto d = AttachmentDecryptor::create(enc.file);
    // While streaming, the hash is not complete yet, so update accepts the altered bytes and
    // finish reports the mismatch. A caller must not rely on streamed plaintext until finish has
    // succeeded.
    ASSERT_TRUE(d->update(flipped));
    auto f = d->finish();
    ASSERT_FALSE(f);
    EXPECT_EQ(mx::crypto_error_of(f.error()), mx::CryptoError::HashMismatch);

    // Descriptions a peer could send that we must not act on.
    struct Row {
        const char* name;
        std::function<void(mx::crypto::json&)> edit;
    } rows[] = {
        {"version", [](auto& f) { f["v"] = "v1"; }},
        {"algorithm", [](auto& f) { f["key"]["alg"] = "A128CTR"; }},
        {"key type", [](auto& f) { f["key"]["kty"] = "RSA"; }},
        {"no decrypt op", [](auto& f) { f["key"]["key_ops"] = {"encrypt"}; }},
        {"short key", [](auto& f) { f["key"]["k"] = "AAAA"; }},
        {"short iv", [](auto& f) { f["iv"] = "AAAA"; }},
        {"no hash", [](auto& f) { f.erase("hashes"); }},
        {"hash wrong type", [](auto& f) { f["hashes"]["sha256"] = 5; }},
        {"key not object", [](auto& f) { f["key"] = "x"; }},
    };
    for (const auto& row : rows) {
        // The edit works on a fresh copy and the ciphertext stays genuine, so a refusal comes from
        // that row's one change to the description.
        auto file = enc.file;
        row.edit(file);
        EXPECT_FALSE(decrypt_attachment(file, enc.ciphertext)) << row.name;
    }
}

}  // namespace
