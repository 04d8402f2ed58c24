// Pure rules of the event actions: poll contents and the file name offered when saving media.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <QFile>

#include "backend/media_download.h"
#include "backend/polls.h"

using namespace kivo::backend;

// The expected value is the whole serialized string, so the order of the members counts as well as
// their values. Ids come from the position, a1 for the first answer and a2 for the second, and the
// fallback text numbers the same answers from 1 in the same order.
TEST(PollContent, AnswersGetPositionalIdsAndTheFallbackListsThemByNumber) {
    auto content = poll_start_content("Когда?", {"Утром", "Вечером"}, 3, PollKind::Disclosed);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->dump(),
              R"({"org.matrix.msc3381.poll.start":{"question":{"org.matrix.msc1767.text":"Когда?"},)"
              R"("kind":"org.matrix.msc3381.poll.disclosed","max_selections":3,"answers":[)"
              R"({"id":"a1","org.matrix.msc1767.text":"Утром"},{"id":"a2","org.matrix.msc1767.text":"Вечером"}]},)"
              R"("org.matrix.msc1767.text":"Когда?\n1. Утром\n2. Вечером"})");
}

TEST(PollContent, AnswerCountsAndMaxSelections) {
    // For a refused row the loop leaves before it reads sent, so the 0 there has no meaning.
    struct Case {
        std::size_t answers;
        std::uint64_t max_selections;
        const char* error;  // nullptr: accepted
        std::uint64_t sent;
    };
    // The counts 0 and 21 stand just outside the accepted range and 1 and 20 just inside it. The
    // selection limit is not cut down to the number of answers: 3 for two answers is sent as 3. A
    // limit of 0 or of 2^53 and more is sent as 1, while 2^53 - 1, the last integer up to which a
    // double holds every integer exactly, goes out unchanged.
    const Case cases[] = {
        {0, 1, "NotEnoughValues", 0},
        {1, 1, nullptr, 1},
        {20, 1, nullptr, 1},
        {21, 1, "TooManyValues", 0},
        {2, 0, nullptr, 1},
        {2, 3, nullptr, 3},
        {2, (std::uint64_t{1} << 53) - 1, nullptr, (std::uint64_t{1} << 53) - 1},
        {2, std::uint64_t{1} << 53, nullptr, 1},
        {2, UINT64_MAX, nullptr, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> answers;
        for (std::size_t i = 0; i < c.answers; ++i) answers.push_back("ответ " + std::to_string(i + 1));
        auto content = poll_start_content("?", answers, c.max_selections, PollKind::Undisclosed);
        // All rows fail on the same source lines, so the trace is what tells which row it was.
        SCOPED_TRACE(std::to_string(c.answers) + " answers, max " + std::to_string(c.max_selections));
        if (c.error) {
            // Stops the test before error() is read from a result that holds a value.
            ASSERT_FALSE(content);
            EXPECT_EQ(content.error().display(), c.error);
            continue;
        }
        ASSERT_TRUE(content);
        const auto& start = (*content)["org.matrix.msc3381.poll.start"];
        EXPECT_EQ(start["max_selections"].get<std::uint64_t>(), c.sent);
        EXPECT_EQ(start["answers"].size(), c.answers);
        // The last id equals the count, a20 for twenty answers, which catches numbering from 0 as
        // well as skipped positions.
        EXPECT_EQ(start["answers"].back()["id"], "a" + std::to_string(c.answers));
    }
}

// Both kinds of event point to the poll through m.relates_to. A response without a choice still
// carries an empty answers array, and the end event carries an empty object, so the member is
// there in either case.
TEST(PollContent, ResponseAndEndReferToTheStart) {
    EXPECT_EQ(poll_response_content("$start", {"a1", "a3"}).dump(),
              R"({"org.matrix.msc3381.poll.response":{"answers":["a1","a3"]},)"
              R"("m.relates_to":{"rel_type":"m.reference","event_id":"$start"}})");
    EXPECT_EQ(poll_response_content("$start", {}).dump(),
              R"({"org.matrix.msc3381.poll.response":{"answers":[]},)"
              R"("m.relates_to":{"rel_type":"m.reference","event_id":"$start"}})");
    EXPECT_EQ(poll_end_content("$start", "Голосование завершено: Когда?").dump(),
              R"({"org.matrix.msc3381.poll.end":{},"org.matrix.msc1767.text":"Голосование завершено: Когда?",)"
              R"("m.relates_to":{"rel_type":"m.reference","event_id":"$start"}})");
}

TEST(SuggestedFileName, OnlyTheLastComponentWithoutControlsOrLeadingDots) {
    // Slash and backslash both separate, even mixed in one name. Leading dots and spaces go as one
    // run, so " . .profile" becomes "profile". From an escape sequence just the control byte is
    // dropped and the printable "[31m" stays. When nothing is left the result is an empty string,
    // which a caller has to expect.
    const std::pair<std::string, std::string> cases[] = {
        {"отчёт 2026.pdf", "отчёт 2026.pdf"},
        {"../../.ssh/authorized_keys", "authorized_keys"},
        {"C:\\Users\\Public\\evil.exe", "evil.exe"},
        {"mixed/..\\up.txt", "up.txt"},
        {".bashrc", "bashrc"},
        {" . .profile", "profile"},
        {"..", ""},
        {"folder/", ""},
        {"", ""},
        {"a\nb\tc\x1b[31m.txt", "abc[31m.txt"},
        {"del\x7f\u0085.txt", "del.txt"},            // DEL and NEL (C1)
        {"invoice\u202Efdp.exe", "invoicefdp.exe"},  // right-to-left override
        {"\u2066name\u2069.png", "name.png"},        // isolates
        {"bad\xff.bin", "bad\uFFFD.bin"},            // invalid byte shown as U+FFFD
        {"file.tar.gz", "file.tar.gz"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(suggested_file_name(in), out) << in;
}

// Names Windows treats as something else than a plain file: devices, streams, dropped endings and
// invisible characters that hide the real extension.
TEST(SuggestedFileName, NothingWindowsReadsSpecially) {
    // A device name is matched in any letter case against the part before the dot, with spaces at
    // its end ignored: "prn .txt" gets the underscore, "COM10.txt" and "console.log" do not.
    // Reserved characters become one underscore apiece, while dots and spaces at the end are cut.
    // "CON" followed by a zero-width space must give "_CON", so the invisible character has to go
    // before the device check; the other way round the name would pass and then turn into CON.
    const std::pair<std::string, std::string> cases[] = {
        {"CON", "_CON"},
        {"nul", "_nul"},
        {"aux.pdf", "_aux.pdf"},
        {"Com1", "_Com1"},
        {"LPT9.doc", "_LPT9.doc"},
        {"prn .txt", "_prn .txt"},
        {"COM\u00B9.txt", "_COM\u00B9.txt"},
        {"COM0", "COM0"},
        {"COM10.txt", "COM10.txt"},
        {"console.log", "console.log"},
        {"nullable.h", "nullable.h"},
        {"report.pdf:evil.exe", "report.pdf_evil.exe"},
        {"a<b>c\"d|e?f*g.txt", "a_b_c_d_e_f_g.txt"},
        {"evil.exe.", "evil.exe"},
        {"evil.exe . .", "evil.exe"},
        {"photo\u200B.jpg.exe", "photo.jpg.exe"},
        {"photo.jpg\u2060.exe", "photo.jpg.exe"},
        {"\uFEFFreadme.txt", "readme.txt"},
        {"CON\u200B", "_CON"},
        {"...", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(suggested_file_name(in), out) << in;
}

// A file that could not be written says why in Russian: a real "no space" from the system, as a
// write onto /dev/full gives it, is the full disk; any other failure is told as a failed write.
#ifdef __linux__
TEST(MediaSave, AWriteRefusedForSpaceTellsTheDiskIsFull) {
    // Linux answers a write to this device with ENOSPC, so the system's own error text is had
    // without filling a disk.
    QFile full("/dev/full");
    // Unbuffered makes the write reach the device at once. With Qt's buffer the byte would be
    // taken as written and the failure would show up later, at the flush.
    ASSERT_TRUE(full.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) << full.errorString().toStdString();
    ASSERT_EQ(full.write("x", 1), -1);
    // The context lies over the system's text, so the cause has to be recognised beneath it.
    const kivo::Error no_space = kivo::Error(full.errorString().toStdString()).context("save media");
    // The path is there to be named and nothing is written to it. The messages show its last
    // component without the directory.
    const std::filesystem::path target = std::filesystem::temp_directory_path() / "снимок.png";
    const struct {
        kivo::Error cause;
        std::string text;
    } cases[] = {
        {no_space, "на диске нет места для файла «снимок.png»"},
        {kivo::Error("Permission denied").context("save media"), "не удалось записать файл «снимок.png»"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_write_error(c.cause, target).display(), c.text) << c.cause.display();
}
#endif
