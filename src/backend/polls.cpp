/*
 * Builds the contents of the three poll events and sends them. Each sending coroutine first makes
 * its content with the matching builder, then hands it over: a start through the timeline's own
 * send, a vote or an end through send_direct, which checks the poll's event id before anything
 * leaves. Votes and ends point back at the start through the same relation, and votes name answers
 * by the ids that the start content gave them.
 */
#include "backend/polls.h"

#include "matrix/core/ids.h"

namespace kivo::backend {

namespace {

using json = nlohmann::ordered_json;

// 2^53 - 1 = 9007199254740991, the largest integer Matrix allows in event JSON.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

json reference_to(const std::string& event_id) { return json{{"rel_type", "m.reference"}, {"event_id", event_id}}; }

QCoro::Task<Result<void>> send_direct(std::shared_ptr<mx::Timeline> timeline, std::string poll_event_id,
                                      std::string type, json content) {
    // The parsed id serves only as a check: the caller has already written the string into the
    // content, so a malformed id ends here with the parse error and no request.
    auto id = mx::EventId::parse(poll_event_id);
    if (!id) co_return std::unexpected(id.error());
    auto sent = co_await timeline->room()->send_raw(std::move(type), std::move(content));
    if (!sent) co_return std::unexpected(sent.error());
    co_return Result<void>{};
}

}  // namespace

Result<json> poll_start_content(const std::string& question, const std::vector<std::string>& answers,
                                std::uint64_t max_selections, PollKind kind) {
    if (answers.empty()) return fail("NotEnoughValues");
    if (answers.size() > kMaxPollAnswers) return fail("TooManyValues");
    // Zero and anything above the limit become 1 instead of failing the poll; 9007199254740991
    // itself still passes.
    if (max_selections == 0 || max_selections > kMaxSafeInteger) max_selections = 1;
    json list = json::array();
    std::string fallback = question;
    // Ids and numbering count from 1: "Lunch?" with Soup and Rice gives the ids a1 and a2, and the
    // fallback lines "Lunch?", "1. Soup" and "2. Rice".
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        list.push_back(json{{"id", "a" + n}, {"org.matrix.msc1767.text", answers[i]}});
        fallback += "\n" + n + ". " + answers[i];
    }
    json poll = json::object();
    poll["question"] = json{{"org.matrix.msc1767.text", question}};
    poll["kind"] = kind == PollKind::Disclosed ? "org.matrix.msc3381.poll.disclosed"
                                               : "org.matrix.msc3381.poll.undisclosed";
    poll["max_selections"] = max_selections;
    poll["answers"] = std::move(list);
    json content = json::object();
    content["org.matrix.msc3381.poll.start"] = std::move(poll);
    content["org.matrix.msc1767.text"] = std::move(fallback);
    return content;
}

json poll_response_content(const std::string& poll_event_id, const std::vector<std::string>& answer_ids) {
    json content = json::object();
    // Without any ids this is still an "answers" array, just an empty one.
    content["org.matrix.msc3381.poll.response"] = json{{"answers", answer_ids}};
    content["m.relates_to"] = reference_to(poll_event_id);
    return content;
}

json poll_end_content(const std::string& poll_event_id, const std::string& end_text) {
    json content = json::object();
    content["org.matrix.msc3381.poll.end"] = json::object();
    content["org.matrix.msc1767.text"] = end_text;
    content["m.relates_to"] = reference_to(poll_event_id);
    return content;
}

QCoro::Task<Result<void>> send_poll(std::shared_ptr<mx::Timeline> timeline, std::string question,
                                    std::vector<std::string> answers, std::uint64_t max_selections, PollKind kind) {
    auto content = poll_start_content(question, answers, max_selections, kind);
    if (!content) co_return std::unexpected(content.error());
    std::string type = "org.matrix.msc3381.poll.start";
    // Success here means queued, not delivered; a later refusal by the server comes through
    // watch_send_refusals.
    auto queued = co_await timeline->send(std::move(type), std::move(*content));
    if (!queued) co_return std::unexpected(queued.error());
    co_return Result<void>{};
}

QCoro::Task<Result<void>> vote_poll(std::shared_ptr<mx::Timeline> timeline, std::string poll_event_id,
                                    std::vector<std::string> answer_ids) {
    // Must run before the id is moved into send_direct below; in the other order the relation
    // would be built from a moved-from string.
    auto content = poll_response_content(poll_event_id, answer_ids);
    // Named first: a temporary inside a co_await is what g++ 12 destroys twice.
    std::string type = "org.matrix.msc3381.poll.response";
    auto task = send_direct(std::move(timeline), std::move(poll_event_id), std::move(type), std::move(content));
    co_return co_await std::move(task);
}

QCoro::Task<Result<void>> end_poll(std::shared_ptr<mx::Timeline> timeline, std::string poll_event_id,
                                   std::string end_text) {
    auto content = poll_end_content(poll_event_id, end_text);
    std::string type = "org.matrix.msc3381.poll.end";
    auto task = send_direct(std::move(timeline), std::move(poll_event_id), std::move(type), std::move(content));
    co_return co_await std::move(task);
}

}  // namespace kivo::backend
