/*
 * Checks hashing, key derivation and authenticated encryption against known answers, against
 * OpenSSL's plain EVP calls and against each other. The one-shot functions and the prepared
 * objects, HmacSha256 and SealingKey, must give interchangeable results, so one often serves as
 * the reference for the other. Because the prepared objects are reused and shared, several tests
 * repeat the work in changing order, after failures and from many threads. The last tests cover
 * randomness, above all that no nonce is drawn twice, even across a fork.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kivo::crypto {
namespace {

// Turns each pair of digits into one byte, so "0b0c" gives 11 and 12. A lone digit at the end is
// ignored.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Copies the fixed-size hash into a vector so that it can be compared with what hex returns.
Bytes bytes(const Hash32& h) { return {h.begin(), h.end()}; }

// The nonce is stored in the clear at the front of a sealed value, which must hold at least that
// many bytes.
Bytes nonce_of(const Bytes& sealed) { return {sealed.begin(), sealed.begin() + kNonceSize}; }

// Fills the key with consecutive bytes, so key_from(3) starts 3, 4, 5. Different starting values
// give different keys without storing any; the cast wraps past 255.
Key32 key_from(std::uint8_t first) {
    Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

// Published vectors (RFC 4231, RFC 5869 cut to 32 bytes, RFC 7914's PBKDF2-SHA256): stored keys
// and hashes depend on these being the standard constructions.
TEST(CoreCrypto, KnownAnswers) {
    const Bytes ikm(22, 0x0b);
    struct Case {
        const char* name;
        Bytes got;
        const char* want;
    };
    // The same "Jefe" vector goes through both HMAC forms, so a fault in one cannot hide behind
    // the other. PBKDF2 runs with 1 and 4096 iterations because a single round would not exercise
    // the chaining between rounds.
    const std::vector<Case> cases = {
        {"hmac", bytes(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"prepared hmac", bytes(HmacSha256(as_bytes("Jefe")).hash("what do ya want for nothing?")),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"hkdf with salt",
         bytes(hkdf_sha256(ikm, hex("000102030405060708090a0b0c"), "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9")),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
        {"hkdf without salt", bytes(hkdf_sha256(ikm, {}, "")),
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
        {"pbkdf2 1", bytes(pbkdf2_sha256("password", as_bytes("salt"), 1)),
         "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {"pbkdf2 4096", bytes(pbkdf2_sha256("password", as_bytes("salt"), 4096)),
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, hex(c.want)) << c.name;
}

TEST(CoreCrypto, PreparedHmacIsReusable) {
    const HmacSha256 hasher(key_from(1));
    for (std::string text : {std::string(), std::string("a"), std::string("привет"), std::string(1000, 'x')}) {
        EXPECT_EQ(hasher.hash(text), hmac_sha256(key_from(1), as_bytes(text))) << text.size();
        // Hashing twice shows that a call leaves the prepared state as it found it; leftovers from
        // the first text would change the second result.
        EXPECT_EQ(hasher.hash(text), hasher.hash(text));
    }
    EXPECT_NE(hasher.hash("a"), HmacSha256(key_from(2)).hash("a"));
}

// The prepared hash starts from kept SHA-256 states and pads the last blocks itself: the published
// vectors (keys shorter than, and longer than a block) and the MAC of the EVP interface for every
// length around the block edges (55/56 bytes fit one padded block, 64 fills it) under keys of
// every size class.
TEST(CoreCrypto, PreparedHmacMatchesRfc4231AndTheMacInterface) {
    struct Vector {
        Bytes key;
        Bytes data;
        const char* want;
    };
    const std::string long_data =
        "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
        "hashed before being used by the HMAC algorithm.";
    // The 131-byte keys exceed the 64-byte block, so HMAC must hash them down first. The last
    // vector combines such a key with data spanning several blocks.
    const std::vector<Vector> vectors = {
        {Bytes(20, 0x0b),
         {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {hex("4a656665"), hex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {Bytes(131, 0xaa),
         Bytes(as_bytes("Test Using Larger Than Block-Size Key - Hash Key First").begin(),
               as_bytes("Test Using Larger Than Block-Size Key - Hash Key First").end()),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Bytes(131, 0xaa), Bytes(long_data.begin(), long_data.end()),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(bytes(HmacSha256(v.key).hash(v.data)), hex(v.want)) << v.want;
        EXPECT_EQ(bytes(hmac_sha256(v.key, v.data)), hex(v.want)) << v.want;
    }

    Bytes message(200);
    // A varying pattern (7, 38, 69 and so on, modulo 256) makes a skipped or swapped byte change
    // the hash, which a constant fill might not.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // Sizes 63, 64 and 65 straddle the block: up to 64 the key is padded with zeros, above that it
    // is hashed first. Size 0 covers an empty key.
    for (std::size_t key_size : {0, 1, 32, 63, 64, 65, 131}) {
        Bytes key(key_size);
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xf0 - i);
        const HmacSha256 prepared(key);
        // One prepared object hashes all 201 prefixes, so this also shows that each call restarts
        // from the kept state. The range passes the padding edge at 55/56 bytes and again one
        // block later at 119/120.
        for (std::size_t n = 0; n <= message.size(); ++n) {
            // A view of the first n bytes; nothing is copied, so message must not change size
            // during the loop.
            const std::span<const std::uint8_t> data(message.data(), n);
            ASSERT_EQ(prepared.hash(data), hmac_sha256(key, data)) << "key " << key_size << ", length " << n;
        }
    }
}

// Sealed by an independent implementation (RFC 8439 key and nonce): the layout is nonce | ciphertext | tag.
TEST(CoreCrypto, OpensWhatOthersSealed) {
    const Key32 key = key_from(0x80);
    struct Case {
        const char* sealed;
        std::string aad;
        std::string plain;
    };
    // The first value is 40 bytes: 12 of nonce, 12 of ciphertext for the UTF-8 text and 16 of tag.
    // The second has no text and is just nonce and tag, 28 bytes. The explicit length 9 keeps the
    // zero byte in the associated data, which would otherwise end at "rooms".
    const std::vector<Case> cases = {
        {"0700000040414243444546474fc438ddd1459008c5575e79fc3b57672b53620bc85cf208838ed176",
         std::string("rooms\0key", 9), "привет"},
        {"070000004041424344454647a0784d7a4716f3feb4f64e7f4b39bf04", "", ""},
    };
    for (const auto& c : cases) {
        auto plain = open(key, as_bytes(c.aad), hex(c.sealed));
        ASSERT_TRUE(plain) << c.plain;
        EXPECT_EQ(std::string(plain->begin(), plain->end()), c.plain);
    }
}

TEST(CoreCrypto, SealRoundTripAndShape) {
    const Key32 key = key_from(3);
    // The associated data with a zero inside must be used in full, not cut at the zero as a C
    // string would be.
    for (std::string aad : {std::string(), std::string("table\0row", 9)}) {
        for (std::string text : {std::string(), std::string("привет"), std::string(5000, 'x')}) {
            auto a = seal(key, as_bytes(aad), as_bytes(text));
            auto b = seal(key, as_bytes(aad), as_bytes(text));
            ASSERT_TRUE(a && b);
            // The cipher adds no padding, so size grows by a constant and an empty text seals to
            // exactly the overhead.
            EXPECT_EQ(a->size(), text.size() + kSealOverhead);
            EXPECT_NE(*a, *b);  // fresh nonce each time
            // Goes through pointers to avoid copying; the differing values must both open to the
            // same text.
            for (const auto* sealed : {&*a, &*b}) {
                auto plain = open(key, as_bytes(aad), *sealed);
                ASSERT_TRUE(plain);
                EXPECT_EQ(std::string(plain->begin(), plain->end()), text);
            }
        }
    }
}

// A thread's cipher is re-keyed in place from one message to the next: each message must be
// sealed and opened under its own key, whatever the thread did before (a failed open included).
// What one thread seals, a fresh thread opens.
TEST(CoreCrypto, EachMessageUsesItsOwnKey) {
    const Key32 a = key_from(3), b = key_from(0x80);
    const std::string aad = "rooms";
    struct Step {
        const Key32* key;
        const char* text;
        bool tamper;  // open a broken copy in between
    };
    // The order switches keys, repeats one key in a row, seals an empty text and puts failed opens
    // in the middle, so that state left over from the previous step would show up.
    const std::vector<Step> steps = {{&a, "один", false}, {&b, "два", false},    {&b, "", true},
                                     {&a, "три", true},   {&b, "четыре", false}, {&a, "пять", false}};
    std::vector<Bytes> sealed;
    for (const auto& s : steps) {
        sealed.push_back(*seal(*s.key, as_bytes(aad), as_bytes(s.text)));
        if (s.tamper) {
            auto broken = sealed.back();
            // Flips one bit of the tag, so decryption runs through and fails at the final check.
            broken.back() ^= 0x01;
            EXPECT_FALSE(open(*s.key, as_bytes(aad), broken));
        }
        // The published message opens between ours: a decrypt after an encrypt under another key.
        const std::string known_aad("rooms\0key", 9);
        auto known = open(b, as_bytes(known_aad),
                          hex("0700000040414243444546474fc438ddd1459008c5575e79fc3b57672b53620bc85cf208838ed176"));
        ASSERT_TRUE(known);
        EXPECT_EQ(std::string(known->begin(), known->end()), "привет");
    }
    // A new thread has used no cipher yet, so it cannot depend on state left by the sealing
    // thread.
    std::thread([&] {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // Each value is tried with the wrong key first, so every successful open here directly
            // follows a failed one.
            const Key32& other = steps[i].key == &a ? b : a;
            EXPECT_FALSE(open(other, as_bytes(aad), sealed[i])) << i;
            auto plain = open(*steps[i].key, as_bytes(aad), sealed[i]);
            ASSERT_TRUE(plain) << i;
            EXPECT_EQ(std::string(plain->begin(), plain->end()), steps[i].text);
        }
    }).join();
}

TEST(CoreCrypto, TamperingIsDetected) {
    const Key32 key = key_from(3);
    const std::string aad = "rooms";
    const auto sealed = *seal(key, as_bytes(aad), as_bytes("секрет"));
    // Walks through nonce, ciphertext and tag: a change to any single byte must be refused.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        auto broken = sealed;
        broken[i] ^= 0x01;
        EXPECT_FALSE(open(key, as_bytes(aad), broken)) << "byte " << i;
    }
    EXPECT_FALSE(open(key_from(4), as_bytes(aad), sealed));
    // Associated data is authenticated though not stored, so a value sealed for "rooms" cannot be
    // opened as one of "room_state". Leaving it out fails as well.
    EXPECT_FALSE(open(key, as_bytes("room_state"), sealed));
    EXPECT_FALSE(open(key, {}, sealed));
    EXPECT_FALSE(open(key, {}, Bytes{}));
    // One byte short of nonce plus tag. Such input must be turned down before any lengths are
    // subtracted from its size.
    EXPECT_FALSE(open(key, {}, Bytes(kSealOverhead - 1)));
}

// A prepared key keeps its contexts keyed and sets only the nonce per value: what it seals and
// opens must be exactly what seal() and open() do, a broken value must fail without spoiling the
// context for the next, and threads sharing the key must each get a sound context.
TEST(CoreCrypto, SealingKeyIsTheSameCipherAsTheFreeFunctions) {
    const Key32 published = key_from(0x80);
    const SealingKey prepared(published);
    const std::string known_aad("rooms\0key", 9);
    const Bytes known = hex("0700000040414243444546474fc438ddd1459008c5575e79fc3b57672b53620bc85cf208838ed176");
    auto opened = prepared.open(as_bytes(known_aad), known);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "привет");

    const SealingKey other(key_from(3));
    for (std::string aad : {std::string(), std::string("table\0row", 9)}) {
        for (std::string text : {std::string(), std::string("привет"), std::string(5000, 'x')}) {
            auto mine = prepared.seal(as_bytes(aad), as_bytes(text));
            auto theirs = seal(published, as_bytes(aad), as_bytes(text));
            ASSERT_TRUE(mine && theirs);
            EXPECT_EQ(mine->size(), text.size() + kSealOverhead);
            // Values from both sealers are opened by both openers, so all four pairings must
            // agree.
            for (const auto* sealed : {&*mine, &*theirs}) {
                auto a = prepared.open(as_bytes(aad), *sealed);
                auto b = open(published, as_bytes(aad), *sealed);
                ASSERT_TRUE(a && b);
                EXPECT_EQ(*a, *b);
                EXPECT_EQ(std::string(a->begin(), a->end()), text);
                EXPECT_FALSE(other.open(as_bytes(aad), *sealed));
                EXPECT_FALSE(prepared.open(as_bytes("other"), *sealed));
            }
            // The step grows with the size to bound the work: a 28-byte value has every byte
            // tried, while a 5028-byte one is sampled every 126 bytes, about 40 places.
            for (std::size_t i = 0; i < mine->size(); i += 1 + mine->size() / 40) {
                auto broken = *mine;
                broken[i] ^= 0x01;
                EXPECT_FALSE(prepared.open(as_bytes(aad), broken)) << "byte " << i;
                // Opens an intact value right after each failure, which would break if the failed
                // open left the kept context half used.
                EXPECT_TRUE(prepared.open(as_bytes(aad), *theirs)) << "after byte " << i;
            }
        }
    }
    EXPECT_FALSE(prepared.open({}, Bytes(kSealOverhead - 1)));

    // Sized before the threads start, so they write to separate elements and the vector never
    // reallocates under them.
    std::vector<Bytes> sealed(400);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread takes every fourth index, thread 1 doing 1, 5, 9 and so on, so no two
            // write the same slot.
            for (std::size_t i = t; i < sealed.size(); i += 4) {
                const std::string text = "value " + std::to_string(i);
                sealed[i] = *prepared.seal(as_bytes("rows"), as_bytes(text));
                auto back = prepared.open(as_bytes("rows"), sealed[i]);
                // Failures are counted in an atomic and asserted once after the join, instead of
                // from inside the workers.
                if (!back || std::string(back->begin(), back->end()) != text) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        // Opened again with the free function, which does not use the shared prepared key, so an
        // error made alike in sealing and opening would still be noticed.
        auto plain = open(published, as_bytes("rows"), sealed[i]);
        ASSERT_TRUE(plain) << i;
        EXPECT_EQ(std::string(plain->begin(), plain->end()), "value " + std::to_string(i));
    }
}

// Values are stored sealed: what the prepared key seals must open with ChaCha20-Poly1305 as
// plain EVP calls do it (a fresh context, the tag through the control interface), and the reverse.
std::optional<Bytes> reference_seal(const Key32& key, const Bytes& nonce, const std::string& aad,
                                    const std::string& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Starts as the nonce and is then grown, which leaves room for the ciphertext and the tag
    // behind it.
    Bytes out(nonce);
    out.resize(kNonceSize + plain.size() + kTagSize);
    int len = 0;
    // The order is fixed by the AEAD interface: key and nonce, then associated data (an update
    // with no output buffer), then the text, then the final call, and only after that can the tag
    // be read. The chain stops at the first failing call, and the context is freed either way.
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
                    EVP_EncryptUpdate(ctx, nullptr, &len, as_bytes(aad).data(), static_cast<int>(aad.size())) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data() + kNonceSize, &len, as_bytes(plain).data(),
                                      static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out.data() + kNonceSize + plain.size(), &len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + kNonceSize + plain.size()) ==
                        1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? std::optional(out) : std::nullopt;
}

std::optional<std::string> reference_open(const Key32& key, const std::string& aad, const Bytes& sealed) {
    // Must come before the subtraction below, which would wrap to a huge unsigned length for short
    // input.
    if (sealed.size() < kSealOverhead) return std::nullopt;
    const std::size_t n = sealed.size() - kSealOverhead;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(n, '\0');
    // Copied out because the control call takes a pointer to non-const data, while sealed is
    // const.
    Bytes tag(sealed.end() - kTagSize, sealed.end());
    int len = 0;
    // The expected tag has to be set before the final call, since that is where it is compared. On
    // a mismatch the result is empty, and the text already decrypted into out is dropped.
    const bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), sealed.data()) == 1 &&
                    EVP_DecryptUpdate(ctx, nullptr, &len, as_bytes(aad).data(), static_cast<int>(aad.size())) == 1 &&
                    EVP_DecryptUpdate(ctx, reinterpret_cast<std::uint8_t*>(out.data()), &len,
                                      sealed.data() + kNonceSize, static_cast<int>(n)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx, reinterpret_cast<std::uint8_t*>(out.data()) + n, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? std::optional(out) : std::nullopt;
}

TEST(CoreCrypto, SealedValuesAreThePlainEvpCipher) {
    const Key32 key = key_from(0x40);
    const SealingKey prepared(key);
    const std::vector<std::string> aads = {std::string(), std::string("event_chain\0row key", 19)};
    for (const auto& aad : aads) {
        // ChaCha20 produces its key stream in 64-byte blocks, so 63, 64 and 65 test the edge; 0
        // seals nothing but the tag, and 4096 covers many blocks.
        for (std::size_t n : {0, 1, 63, 64, 65, 300, 4096}) {
            std::string plain(n, '\0');
            for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>('a' + i % 26);
            const std::string what = "aad " + std::to_string(aad.size()) + ", length " + std::to_string(n);
            for (const auto& mine :
                 {prepared.seal(as_bytes(aad), as_bytes(plain)), seal(key, as_bytes(aad), as_bytes(plain))}) {
                ASSERT_TRUE(mine) << what;
                // An empty result from the reference also fails here, because an empty optional
                // never equals a string.
                EXPECT_EQ(reference_open(key, aad, *mine), plain) << what;
                // Sealed again by the reference under the same nonce: the very same bytes.
                EXPECT_EQ(reference_seal(key, nonce_of(*mine), aad, plain), mine) << what;
            }
            // A nonce fixed by the test makes the reference's output repeatable and shows that
            // opening takes the nonce from the value, not from the pool.
            const Bytes nonce = hex("0102030405060708090a0b0c");
            const auto theirs = reference_seal(key, nonce, aad, plain);
            ASSERT_TRUE(theirs) << what;
            for (const auto& opened : {prepared.open(as_bytes(aad), *theirs), open(key, as_bytes(aad), *theirs)}) {
                ASSERT_TRUE(opened) << what;
                EXPECT_EQ(std::string(opened->begin(), opened->end()), plain) << what;
            }
            auto broken = *theirs;
            broken[kNonceSize + n] ^= 0x80;  // the tag's first byte
            EXPECT_FALSE(prepared.open(as_bytes(aad), broken)) << what;
            // The reference must also refuse a changed associated text. Were it ignored when
            // sealing, both sides could still agree on the plain text.
            EXPECT_FALSE(reference_open(key, aad + "x", *prepared.seal(as_bytes(aad), as_bytes(plain)))) << what;
        }
    }
}

TEST(CoreCrypto, RandomBytesDiffer) {
    Key32 a{};
    Key32 b{};
    random_bytes(a);
    random_bytes(b);
    // Two random 32-byte keys are equal by chance once in 2^256, so a match means the generator
    // did not fill them.
    EXPECT_NE(a, b);
    EXPECT_NE(a, Key32{});
    wipe(a);
    EXPECT_EQ(a, Key32{});
}

// One prepared key hashed from several threads at once gives each the plain HMAC.
TEST(CoreCrypto, PreparedHmacIsRightFromManyThreads) {
    const HmacSha256 hasher(key_from(2));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Lengths run from 2 to 71 bytes, so threads cross the one-block and two-block
                // cases at different moments. The thread number in front keeps their inputs apart,
                // so a mixed-up state gives a wrong hash.
                const std::string text = std::to_string(t) + ":" + std::string(static_cast<std::size_t>(i % 70), 'q');
                if (hasher.hash(text) != hmac_sha256(key_from(2), as_bytes(text))) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Nonces come from a per-thread pool: never repeated, across pool refills and threads.
TEST(CoreCrypto, NoncesNeverRepeat) {
    const Key32 key = key_from(5);
    // Created with its final size, so the references the threads capture stay valid and each
    // thread appends only to its own list.
    std::vector<std::vector<Bytes>> per_thread(4);
    std::vector<std::thread> threads;
    for (auto& out : per_thread)
        threads.emplace_back([&key, &out] {
            // The same key and text every time leave the nonce as the only input that varies.
            for (int i = 0; i < 2000; ++i) out.push_back(nonce_of(*seal(key, {}, as_bytes("x"))));
        });
    for (auto& t : threads) t.join();
    std::set<Bytes> seen;
    // Insertion reports false for a value already present, so a repeat within one thread or
    // between two is caught; four threads of 2000 should leave 8000 distinct nonces.
    for (const auto& list : per_thread)
        for (const auto& n : list) EXPECT_TRUE(seen.insert(n).second);
    EXPECT_EQ(seen.size(), 8000U);
}

#ifndef _WIN32
// A forked child draws other nonces than its parent goes on to draw.
TEST(CoreCryptoDeathTest, AForkedChildDoesNotReuseItsParentsNonces) {
    const Key32 key = key_from(6);
    (void)seal(key, {}, as_bytes("fills this thread's pool"));
    // The child's memory is its own after the fork, so its nonce has to come back through a pipe.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Exits with 0 only if the whole nonce was written. _Exit ends the child without running the
    // exit handlers it inherited from the test program.
    auto child = [&] {
        Bytes n = nonce_of(*seal(key, {}, as_bytes("child")));
        std::_Exit(::write(pipe_fds[1], n.data(), n.size()) == static_cast<ssize_t>(n.size()) ? 0 : 1);
    };
    // Returns after the child has ended, so the nonce is already waiting in the pipe when the
    // parent reads.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    Bytes from_child(kNonceSize);
    ASSERT_EQ(::read(pipe_fds[0], from_child.data(), from_child.size()), static_cast<ssize_t>(kNonceSize));
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // Parent and child both start with the pool filled before the fork. If the child kept drawing
    // from its copy, its first nonce would equal this one, and a nonce used twice under one key
    // breaks ChaCha20-Poly1305.
    EXPECT_NE(from_child, nonce_of(*seal(key, {}, as_bytes("parent"))));
}
#endif

}  // namespace
}  // namespace kivo::crypto
