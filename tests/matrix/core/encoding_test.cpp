/*
 * Checks the byte-to-text encodings: base64 in its padded, unpadded and URL forms, base58, and the
 * recovery key format built on base58. Each is tested with known values, by round trips over
 * random bytes, and with malformed input that must be refused with a specific error. The recovery
 * key tests also build raw keys by hand with exactly one property broken, so that each check in
 * the decoder is reached by itself. Constant-time comparison is tested for its result, not its
 * timing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "matrix/core/base64.h"
#include "matrix/core/random.h"
#include "matrix/core/recovery_key.h"

namespace mx {
namespace {

// Characters above 0x7F are converted modulo 256, so "\xfb" becomes 251 even where char is signed.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, FourFormsOnKnownValues) {
    struct Case {
        std::string plain, padded, unpadded, url;
    };
    // Lengths 1, 2 and 3 cover every padding case: two "=", one "=" and none. The bytes FB FF BF
    // split into the 6-bit values 62, 63, 62, 63, the only two values where the alphabets differ:
    // "+/" in standard base64 and "-_" in the URL form.
    const std::vector<Case> cases = {
        {"", "", "", ""},
        {"f", "Zg==", "Zg", "Zg"},
        {"fo", "Zm8=", "Zm8", "Zm8"},
        {"foo", "Zm9v", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_"},
        {"\xfb\xff", "+/8=", "+/8", "-_8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.padded);
        const auto in = bytes_of(c.plain);
        EXPECT_EQ(base64_encode(in), c.padded);
        EXPECT_EQ(base64_encode_unpadded(in), c.unpadded);
        EXPECT_EQ(base64_url_encode(in), c.url);
        // Peers send both padded and unpadded: the decoders take either.
        EXPECT_EQ(base64_decode(c.padded).value(), in);
        EXPECT_EQ(base64_decode(c.unpadded).value(), in);
        EXPECT_EQ(base64_url_decode(c.url).value(), in);
    }
}

TEST(Base64, RejectsMalformedInput) {
    // "Z" and "Zm9vY" leave a single character in the last group, which is 6 bits and too few for
    // a byte. "Zg=" and "Zg===" have the wrong amount of padding, and "Zg==Zg" has data after it.
    // The last entry uses the URL alphabet, which the standard decoder must not accept.
    for (std::string_view bad : {"Zg=", "Z", "Zm9vY", "Zm 9v", "Zm9v!", "Zg==Zg", "=Zg", "Zg===", "-_8"}) {
        SCOPED_TRACE(bad);
        auto r = base64_decode(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(kind_of(r.error()), ErrorKind::Json);
    }
    EXPECT_FALSE(base64_url_decode("+/8"));
}

TEST(Base64, RoundTripsRandomBytes) {
    // Lengths 0 to 69 include the empty input and every remainder modulo 3 many times over.
    for (std::size_t n = 0; n < 70; ++n) {
        const auto in = random_bytes(n);
        EXPECT_EQ(base64_decode(base64_encode_unpadded(in)).value(), in);
        EXPECT_EQ(base64_url_decode(base64_url_encode(in)).value(), in);
    }
}

TEST(Base58, KnownValues) {
    EXPECT_EQ(base58_encode(bytes_of("Hello World!")).view(), "2NEpo7TZRRrLZSi2U");
    // Base58 reads the bytes as one big number, which would lose leading zeros, so each zero byte
    // is written as a "1". The value 1 is the digit "2", giving "112".
    EXPECT_EQ(base58_encode(std::vector<std::uint8_t>{0, 0, 1}).view(), "112");
    auto back = base58_decode("2NEpo7TZRRrLZSi2U");
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::ranges::equal(back->bytes(), bytes_of("Hello World!")));
    EXPECT_FALSE(base58_decode("0OIl"));  // not in the alphabet
}

std::vector<std::uint8_t> sample_key() {
    std::vector<std::uint8_t> key(32);
    // The largest value is 31 * 7 + 3 = 220, so the cast loses nothing and all 32 bytes differ. A
    // swapped or dropped byte would therefore show up.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return key;
}

TEST(RecoveryKey, RoundTripAndShape) {
    const auto key = sample_key();
    const auto text = encode_recovery_key(key);
    // 35 bytes with this prefix are 48 base58 characters: 12 groups of 4.
    ASSERT_EQ(text.size(), 59u);
    // The first character is set by the fixed prefix bytes, not by the key.
    EXPECT_EQ(text.view().front(), 'E');
    // Spaces sit at 4, 9 and so on up to 54. Those 11 separators and the 48 characters make 59,
    // with no space at the end.
    for (std::size_t i = 4; i < text.size(); i += 5) EXPECT_EQ(text.view()[i], ' ');
    auto back = decode_recovery_key(text.view());
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->bytes().size(), 32u);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), back->bytes().begin()));

    // Whitespace anywhere is ignored, as users paste keys with line breaks.
    std::string spaced;
    for (char c : text.view())
        if (c != ' ') spaced += std::string(1, c) + "\n";
    ASSERT_TRUE(decode_recovery_key("  " + spaced + "\t"));
}

TEST(RecoveryKey, RandomKeysRoundTrip) {
    for (int i = 0; i < 50; ++i) {
        const auto key = random_bytes(32);
        auto back = decode_recovery_key(encode_recovery_key(key).view());
        ASSERT_TRUE(back);
        EXPECT_TRUE(std::equal(key.begin(), key.end(), back->bytes().begin()));
    }
}

// This skips the prefix, parity and grouping, so tests can encode keys that encode_recovery_key
// would not produce. The view is copied into a string before the temporary it points into is
// destroyed.
std::string encode_raw(std::vector<std::uint8_t> raw) { return std::string(base58_encode(raw).view()); }

TEST(RecoveryKey, RejectsDamagedKeys) {
    const auto key = sample_key();
    const std::string good(encode_recovery_key(key).view());

    std::vector<std::uint8_t> raw = {0x8B, 0x01};
    raw.insert(raw.end(), key.begin(), key.end());
    // Parity is the XOR of the prefix and key bytes, so with it appended all 35 bytes XOR to 0.
    std::uint8_t parity = 0;
    for (auto b : raw) parity ^= b;

    auto with_prefix = [&](std::uint8_t p0, std::uint8_t p1) {
        std::vector<std::uint8_t> r = raw;
        r[0] = p0;
        r[1] = p1;
        // Parity is worked out again for the changed prefix. Otherwise the key would fail on
        // parity and the prefix check would go untested.
        std::uint8_t x = 0;
        for (auto b : r) x ^= b;
        r.push_back(x);
        return encode_raw(r);
    };
    auto bad_parity = raw;
    bad_parity.push_back(parity ^ 0x01);
    auto too_long = raw;
    too_long.push_back(parity);
    // The added byte is 0, which leaves the XOR at 0, so only the length is wrong.
    too_long.push_back(0);

    std::string changed_case = good;
    for (char& c : changed_case) {
        if (c >= 'a' && c <= 'z' && c != 'l' && c != 'o') {  // 'L' and 'O' stay in the alphabet when raised
            c = static_cast<char>(c - 'a' + 'A');
            break;
        }
    }
    std::string bad_char = good;
    // "0" is not in the base58 alphabet.
    bad_char[1] = '0';

    struct Case {
        std::string name, text;
    };
    const std::vector<Case> cases = {
        {"empty", "   "},
        {"bad parity", encode_raw(bad_parity)},
        {"bad prefix byte 0", with_prefix(0x8C, 0x01)},
        {"bad prefix byte 1", with_prefix(0x8B, 0x02)},
        {"too long", encode_raw(too_long)},
        {"too short", good.substr(0, good.size() - 5)},
        {"case changed", changed_case},
        {"character outside alphabet", bad_char},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This guards the table itself: if a change above had no effect, the row would hold a
        // valid key and test nothing.
        ASSERT_NE(c.text, good);
        auto r = decode_recovery_key(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(crypto_error_of(r.error()), CryptoError::InvalidRecoveryKey);
    }
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
    EXPECT_TRUE(constant_time_equal(std::string_view("abc"), std::string_view("abc")));
    EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("abd")));
    // The shorter text is a prefix of the longer, so comparing only the common bytes would wrongly
    // report a match.
    EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("abcd")));
    EXPECT_TRUE(constant_time_equal(std::string_view(), std::string_view()));
}

}  // namespace
}  // namespace mx
