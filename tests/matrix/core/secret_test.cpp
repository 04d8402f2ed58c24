/*
 * Pins down at compile time that secret holders cannot be printed, then checks at run time that
 * taking or moving a secret empties its source and that a hand-driven clock stands still between
 * calls. The tests share no state, so their order is free.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "matrix/core/clock.h"
#include "matrix/core/secret.h"

namespace mx {
namespace {

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
    os << v;
};

// An output operator or fmt formatter added for either type stops the build here, before a secret
// can reach a log.
static_assert(!Streamable<SecretBytes>);
static_assert(!Streamable<SecretString>);
static_assert(!fmt::is_formattable<SecretBytes>::value);
static_assert(!fmt::is_formattable<SecretString>::value);

TEST(Secret, TakeWipesTheSource) {
    std::string token = "syt_secret_token_value_long_enough_to_allocate";
    auto s = SecretString::take(token);
    EXPECT_EQ(s.view(), "syt_secret_token_value_long_enough_to_allocate");
    EXPECT_TRUE(token.empty());

    std::vector<std::uint8_t> key = {1, 2, 3};
    auto b = SecretBytes::take(key);
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(b.size(), 3u);
}

TEST(Secret, MovesAndComparisons) {
    SecretString a("short");
    SecretString b = std::move(a);
    EXPECT_EQ(b.view(), "short");
    EXPECT_TRUE(a.empty());  // NOLINT: moved-from is defined as empty
    EXPECT_EQ(b, SecretString("short"));
    EXPECT_FALSE(b == SecretString("shorter"));

    SecretBytes x(std::vector<std::uint8_t>{1, 2, 3});
    // The copy must own its bytes: if both shared a buffer, turning y's 3 into 4 would leave them
    // equal.
    SecretBytes y = x;
    EXPECT_EQ(x, y);
    y.mutable_bytes()[2] = 4;
    EXPECT_FALSE(x == y);
    y.clear();
    EXPECT_TRUE(y.empty());
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
    FakeClock clock(1000, 50);
    EXPECT_EQ(clock.now_ms(), 1000);
    EXPECT_EQ(clock.steady_ms(), 50);
    clock.advance(250);
    EXPECT_EQ(clock.now_ms(), 1250);
    EXPECT_EQ(clock.steady_ms(), 300);
    clock.set_now_ms(5);  // wall clock may jump back; the steady one never does
    EXPECT_EQ(clock.now_ms(), 5);
    EXPECT_EQ(clock.steady_ms(), 300);
    const Clock& sys = SystemClock::instance();
    // In milliseconds this is September 2020, so a machine set earlier fails.
    EXPECT_GT(sys.now_ms(), 1'600'000'000'000);
    EXPECT_LE(sys.steady_ms(), sys.steady_ms());
}

}  // namespace
}  // namespace mx
