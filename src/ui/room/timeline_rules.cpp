/*
 * Works out from content records alone how timeline rows look and react: sender runs, media sizes,
 * one-line summaries, link handling, poll votes and receipt lines. The functions keep no state
 * between calls and leave their inputs unchanged, so a result depends on the arguments alone. Rows
 * are expected oldest first, and both row scans go through `message_of` to tell messages from
 * other kinds. For polls, `next_poll_choices` turns a click into a set of answers, and
 * `poll_tally` takes a set of that form to count it in place of the user's reported votes.
 */
#include "ui/room/timeline_rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include <QUrl>

#include "content/permalink.h"
#include "core/outside_text.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "media/link_policy.h"

namespace kivo::ui::room {

namespace {

// Null for a row of another kind, so callers must test the result before use. The entry still
// belongs to the row.
const content::MessageEntry* message_of(const content::TimelineEntry& row) {
    const auto* m = std::get_if<content::TimelineEntry::Message>(&row.kind);
    return m != nullptr ? m->entry.get() : nullptr;
}

// Runs of Unicode white space become one blank; none at either end.
std::string squeeze_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = kivo::utf8::next(text, i);
        if (kivo::unicode::is_white_space(c)) {
            // The blank is owed, not written: it goes out only before a later visible character,
            // and only if something came before. So "  a \n b " gives "a b".
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out.append(text.substr(start, i - start));
    }
    return out;
}

// A zero divisor gives NaN instead of infinity, which `smaller` then passes over.
float ratio(float a, float b) { return b == 0 ? NAN : a / b; }

// The smaller of two quotients; a quotient that is not a number gives way to the other.
float smaller(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}

}  // namespace

// Row `i` is compared with the nearest older row that is not hidden, so hidden rows don't split a
// run. The first row, an index past the end, a row that is no message and a row after a
// non-message all start a group.
bool starts_message_group(const std::vector<content::TimelineEntry>& rows, std::size_t i) {
    if (i == 0 || i >= rows.size()) return true;
    const auto* current = message_of(rows[i]);
    if (current == nullptr) return true;
    std::size_t j = i;
    while (j > 0 && std::holds_alternative<content::TimelineEntry::Hidden>(rows[j - 1].kind)) --j;
    if (j == 0) return true;
    const auto* previous = message_of(rows[j - 1]);
    if (previous == nullptr || previous->sender_id != current->sender_id) return true;
    // A message stamped earlier than the one before it counts as no gap and stays in the run. A
    // gap of exactly `kGroupGapMs` does too.
    const auto gap = current->timestamp > previous->timestamp ? current->timestamp - previous->timestamp : 0;
    return gap > kGroupGapMs;
}

DisplaySize media_display_size(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height, bool sticker) {
    const bool known = width && height && *width != 0 && *height != 0;
    if (sticker) {
        if (!known) return {152, 152, 0};
        const auto w = static_cast<float>(*width);
        const auto h = static_cast<float>(*height);
        // Stickers are scaled up as well as down until one side reaches 152: 512×256 gives
        // min(0.297, 0.594), so 152×76.
        const float s = smaller(ratio(152, w), ratio(152, h));
        return {w * s, h * s, 0};
    }
    if (!known) return {380, 220, 12};
    const auto w = static_cast<float>(*width);
    const auto h = static_cast<float>(*height);
    // The cap of 1 keeps small pictures from being enlarged: 1900×600 gives min(0.2, 0.5), so
    // 380×120.
    const float s = std::min(smaller(ratio(380, w), ratio(300, h)), 1.0F);
    // The minimums apply to each side separately, so the result can lose the picture's
    // proportions: 1900×100 scales to 380×20 and becomes 380×80.
    return {std::max(w * s, 120.0F), std::max(h * s, 80.0F), 12};
}

// Units step by 1000, not 1024, and the last one is "ГБ", however large the value: 1 500 000 gives
// "1,5 МБ".
std::string format_file_size(std::uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + " байт";
    auto value = static_cast<double>(bytes) / 1000;
    const char* unit = "КБ";
    if (value >= 1000) {
        value /= 1000;
        unit = "МБ";
        if (value >= 1000) {
            value /= 1000;
            unit = "ГБ";
        }
    }
    // printf rounds the exact binary value, halves to even, in the C locale.
    std::array<char, 64> buf{};
    // 1250 bytes is exactly 1.25 and prints as "1.2", the even neighbour.
    std::snprintf(buf.data(), buf.size(), "%.1f", value);
    std::string text(buf.data());
    std::replace(text.begin(), text.end(), '.', ',');
    return text + " " + unit;
}

std::string message_summary_text(const content::MessageContent& content) {
    using C = content::MessageContent;
    const auto squeezed = [](const content::SharedBody& body) {
        return body ? squeeze_white_space(body->text) : std::string();
    };
    // A caption that is present wins even when it is empty; the word stands in only for an absent
    // one.
    const auto or_word = [](const std::optional<content::SharedString>& caption, const char* word) {
        return caption ? caption->str() : std::string(word);
    };
    return std::visit(
        [&](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, C::Text> || std::is_same_v<K, C::Notice>) {
                return squeezed(k.body);
            } else if constexpr (std::is_same_v<K, C::Emote>) {
                return "* " + squeezed(k.body);
            } else if constexpr (std::is_same_v<K, C::Image>) {
                // The sticker test comes first, so a sticker shows its name and its caption is
                // ignored.
                if (k.media.is_sticker) return "Стикер · " + k.media.name.str();
                return or_word(k.media.caption, "Фото");
            } else if constexpr (std::is_same_v<K, C::Video>) {
                return or_word(k.media.caption, "Видео");
            } else if constexpr (std::is_same_v<K, C::File>) {
                return k.file.caption ? k.file.caption->str() : "📎 " + k.file.name.str();
            } else if constexpr (std::is_same_v<K, C::Audio>) {
                return or_word(k.audio.caption, "Аудио");
            } else if constexpr (std::is_same_v<K, C::Location>) {
                return "📍 Геопозиция";
            } else if constexpr (std::is_same_v<K, C::Poll>) {
                return "📊 " + k.poll.question;
            } else if constexpr (std::is_same_v<K, C::Redacted>) {
                return "Сообщение удалено";
            } else if constexpr (std::is_same_v<K, C::Undecryptable>) {
                return "🔒 Зашифрованное сообщение";
            } else {
                // Takes each kind not named above, so a new kind without a `text` member stops the
                // build here until it gets its own branch.
                return k.text.str();
            }
        },
        content.kind);
}

// "@anna:server" gives "anna". Without a colon `find` returns npos and the whole id is kept, less
// its leading "@" signs.
std::string reader_fallback_name(std::string_view user_id) {
    auto name = user_id.substr(0, user_id.find(':'));
    while (!name.empty() && name.front() == '@') name.remove_prefix(1);
    return std::string(name);
}

// The first link in run order that the media policy accepts wins, returned as written in the
// message. Permalinks and mentions are passed over, not treated as the end of the search.
std::optional<std::string> preview_link(const content::RenderedBody& body) {
    for (const auto& run : body.runs) {
        if (!run.style.link || run.style.permalink || run.style.own_mention || run.style.bare_user_id) continue;
        if (media::parse_previewable_url(run.style.link->view())) return run.style.link->str();
    }
    return std::nullopt;
}

LinkOpening link_opening(std::string_view href, bool from_preview) {
    const QUrl url(QString::fromUtf8(href.data(), static_cast<qsizetype>(href.size())), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return LinkOpening::Refused;
    const QString scheme = url.scheme().toLower();
    // Must come before the general web case, which would also accept these addresses. From a
    // preview card, a permalink falls through and opens as an ordinary web link.
    if (scheme == QLatin1String("https") && href.starts_with(content::kPermalinkPrefix) && !from_preview) {
        return LinkOpening::Permalink;
    }
    if (scheme == QLatin1String("https") || scheme == QLatin1String("http")) {
        // "http:page" parses with a scheme but no host, so it is refused.
        return url.host().isEmpty() ? LinkOpening::Refused : LinkOpening::System;
    }
    if (scheme == QLatin1String("mailto") && !from_preview) return LinkOpening::System;
    return LinkOpening::Refused;
}

PollVote next_poll_choices(const content::PollContent& poll, const std::optional<std::set<std::string>>& shown,
                           std::string_view own_user_id, std::string_view answer_id) {
    PollVote vote;
    // An empty set is still a choice: it means the user withdrew every vote, and the reported
    // votes are not consulted.
    if (shown) {
        vote.choices = *shown;
    } else {
        for (const auto& [answer, voters] : poll.votes) {
            if (std::find(voters.begin(), voters.end(), own_user_id) != voters.end()) vote.choices.insert(answer);
        }
    }
    const std::string answer(answer_id);
    // Clicking a chosen answer takes it back, before any limit is checked, so a full selection can
    // always be reduced.
    if (vote.choices.erase(answer) > 0) return vote;
    if (poll.max_selections < 2) {
        vote.choices = {answer};
    } else if (vote.choices.size() < poll.max_selections) {
        vote.choices.insert(answer);
    } else {
        // The choices stay as they were: with a limit of 2 and {a, b} chosen, clicking c returns
        // {a, b} with the flag set.
        vote.over_limit = true;
    }
    return vote;
}

std::map<std::string, std::vector<std::string>> poll_tally(const content::PollContent& poll,
                                                           const std::optional<std::set<std::string>>& shown,
                                                           std::string_view own_user_id) {
    auto tally = poll.votes;
    if (!shown) return tally;
    // The user's reported votes must go before the shown ones are added, or an answer in both
    // would count twice. Answers left with no voters keep their entry.
    for (auto& [answer, voters] : tally) std::erase(voters, own_user_id);
    // `tally[answer]` creates the entry when nobody had voted for that answer yet.
    for (const auto& answer : *shown) tally[answer].emplace_back(own_user_id);
    return tally;
}

std::string poll_choice_count_text(std::uint64_t count) {
    // The noun follows the last digit, except for 11: 1, 21 and 101 take "варианта", while 11 and
    // 111 take "вариантов".
    const bool singular = count % 10 == 1 && count % 100 != 11;
    return std::to_string(count) + (singular ? " варианта" : " вариантов");
}

std::string poll_status_text(const content::PollContent& poll) {
    if (poll.ended) return "Голосование завершено";
    std::string text = poll.max_selections < 2 ? std::string("Один вариант")
                                               : "Можно выбрать до " + poll_choice_count_text(poll.max_selections);
    if (!poll.disclosed) text += " · итоги после завершения";
    return text;
}

std::optional<ReceiptsRow> receipts_row(const std::vector<content::TimelineEntry>& rows) {
    // Counts down from the size and uses `i - 1`, so the unsigned index never wraps, even for an
    // empty list.
    for (std::size_t i = rows.size(); i > 0; --i) {
        const auto* m = message_of(rows[i - 1]);
        if (m == nullptr || m->send_state.kind != content::SendState::Kind::Sent) continue;
        ReceiptsRow row{i - 1, {}};
        for (const auto& r : m->readers) {
            if (r != m->sender_id) row.readers.push_back(r.str());
        }
        // The search ends at the newest sent message: if only its sender has read it, no older
        // message is tried.
        if (row.readers.empty()) return std::nullopt;
        return row;
    }
    return std::nullopt;
}

// At most three names are written and the rest counted: five names end in " и ещё 2". In a direct
// chat the names are not used. An empty list would leave the bare prefix, but `receipts_row` never
// returns a row without readers.
std::string receipt_line(const std::vector<std::string>& names, bool direct) {
    if (direct) return "Прочитано";
    std::string joined;
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
        if (i > 0) joined += ", ";
        joined += unicode::isolate_outside_text(names[i]);
    }
    if (names.size() > 3) joined += " и ещё " + std::to_string(names.size() - 3);
    return "Прочитали: " + joined;
}

}  // namespace kivo::ui::room
