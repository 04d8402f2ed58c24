// Random and mutated message HTML through the reader and the renderer: nothing may crash or hang, and
// every result must be valid UTF-8 with ordered runs on character boundaries. KIVO_FUZZ_ROUNDS sets a
// longer run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "content/body_render.h"
#include "content/html_reader.h"
#include "core/utf8.h"

using namespace kivo::content;

namespace {

// Many pieces are deliberately incomplete, such as an href or start attribute with its quote still
// open, or the cut escape "%4", so random joining yields both whole and broken markup. "\xFF",
// "\xC3" and "\xE2\x82" are not complete UTF-8 characters, which means the input may be invalid
// while the result must still be valid.
const std::vector<std::string> kPieces = {"<b>",
                                          "</b>",
                                          "<i>",
                                          "</i>",
                                          "<p>",
                                          "</p>",
                                          "<ul>",
                                          "<ol start=\"",
                                          "\">",
                                          "<li>",
                                          "</li>",
                                          "</ul>",
                                          "</ol>",
                                          "<pre>",
                                          "</pre>",
                                          "<code>",
                                          "</code>",
                                          "<a href=\"",
                                          "https://matrix.to/#/",
                                          "@me:example.org",
                                          "%4",
                                          "%40",
                                          "<span data-mx-spoiler data-mx-color=\"#",
                                          "<font color='",
                                          "'>",
                                          "<br>",
                                          "<hr/>",
                                          "<img alt=\"",
                                          "<mx-reply>",
                                          "</mx-reply>",
                                          "&amp;",
                                          "&#x1F600;",
                                          "&#",
                                          "&",
                                          ";",
                                          "<",
                                          ">",
                                          "\"",
                                          "'",
                                          "\n",
                                          " ",
                                          "```",
                                          "`",
                                          "www.",
                                          "http://",
                                          "\xD0\xBF\xD1\x80\xD0\xB8",
                                          "\xF0\x9F\x98\x80",
                                          "\xFF",
                                          "\xC3",
                                          "\xE2\x82",
                                          "x.org",
                                          "@",
                                          ":",
                                          "(",
                                          "\xC2\xBB",
                                          "<blockquote>",
                                          "<h1>",
                                          "</h1>",
                                          "<div>",
                                          "<table>",
                                          "<!--",
                                          "-->"};

// A failed ASSERT leaves only this function, not the test that called it, so the caller has to
// look for a fatal failure itself. The input is printed with each failure, which is enough to
// repeat the case.
void check(const RenderedBody& body, const std::string& input) {
    ASSERT_TRUE(kivo::utf8::is_valid(body.text)) << input;
    for (const auto& b : body.code_blocks) ASSERT_TRUE(kivo::utf8::is_valid(b)) << input;
    // Holds the end of the previous run. Runs may touch but not overlap or go backwards: 0-2
    // followed by 2-5 passes, 0-3 followed by 2-5 fails. Empty runs are refused as well.
    std::uint64_t last = 0;
    for (const auto& r : body.runs) {
        ASSERT_LT(r.start, r.end) << input;
        ASSERT_LE(r.end, body.text.size()) << input;
        ASSERT_GE(r.start, last) << input;
        // Offsets count bytes, so a run ending at 1 inside a two-byte letter would split it. The
        // checks above come first because they keep both offsets within the text.
        ASSERT_TRUE(kivo::utf8::is_boundary(body.text, r.start) && kivo::utf8::is_boundary(body.text, r.end)) << input;
        if (r.style.link) {
            ASSERT_TRUE(kivo::utf8::is_valid(r.style.link->view())) << input;
        }
        last = r.end;
    }
}

}  // namespace

// Half of the rounds build new input from the pieces; the others change the input of the round
// before, so damage can pile up over many rounds.
TEST(ContentFuzz, RandomAndMutatedHtmlIsReadSafely) {
    int rounds = 20000;
    // Text that is not a number is read as 0 and raised to 1 round. The upper limit of 2^30 keeps
    // the value within an int.
    if (const char* env = std::getenv("KIVO_FUZZ_ROUNDS"))
        rounds = static_cast<int>(std::clamp(std::strtol(env, nullptr, 10), 1L, 1L << 30));
    // With a fixed seed the sequence is the same in each run, so a failing round comes back, and a
    // longer run begins with the rounds of a shorter one.
    std::mt19937 rng(1234);
    std::string previous = "<p>Hello <b>world</b> <a href=\"https://matrix.to/#/@me:example.org\">me</a></p>";
    for (int round = 0; round < rounds; ++round) {
        std::string input;
        if (rng() % 2) {
            const int n = 1 + static_cast<int>(rng() % 40);
            for (int k = 0; k < n; ++k) input += kPieces[rng() % kPieces.size()];
        } else {
            input = previous;
            const int edits = 1 + static_cast<int>(rng() % 4);
            // Erasing can leave the string empty, and rng() % 0 would be undefined, so the loop
            // stops there.
            for (int k = 0; k < edits && !input.empty(); ++k) {
                const std::size_t at = rng() % input.size();
                // One edit overwrites a byte with any value, zero included; one removes up to four
                // bytes, where erase stops at the end of the string by itself; one inserts a whole
                // piece.
                switch (rng() % 3) {
                    case 0: input[at] = static_cast<char>(rng() % 256); break;
                    case 1: input.erase(at, 1 + rng() % 4); break;
                    default: input.insert(at, kPieces[rng() % kPieces.size()]); break;
                }
            }
            // Insertions would otherwise let a chain of changed inputs grow without limit. The cut
            // is made by bytes and may split a character.
            if (input.size() > 4000) input.resize(4000);
        }
        check(render_html_body(input, input, "@me:example.org"), input);
        check(render_html_body(input, std::nullopt, "@Me:Example.org"), input);
        // Without this the loop would go on after a failure and report further rounds.
        if (::testing::Test::HasFatalFailure()) return;
        // Moved only now, since both checks above still read the input.
        previous = std::move(input);
    }
}
