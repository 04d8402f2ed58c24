#pragma once
// Polls with the unstable poll events: the start goes through the send queue (echo at once); a vote
// and the end are sent directly and succeed only once the server took them. Client thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/result_task.h"
#include "matrix/client/timeline.h"

namespace kivo::backend {

enum class PollKind { Disclosed, Undisclosed };

inline constexpr std::size_t kMaxPollAnswers = 20;

// The poll start content: answers "a1", "a2"... in order, "max_selections" at least 1 (also for
// values beyond the protocol's integers), and the question with numbered answers as fallback text.
// "NotEnoughValues" without answers, "TooManyValues" with more than 20.
Result<nlohmann::ordered_json> poll_start_content(const std::string& question, const std::vector<std::string>& answers,
                                                  std::uint64_t max_selections, PollKind kind);
nlohmann::ordered_json poll_response_content(const std::string& poll_event_id,
                                             const std::vector<std::string>& answer_ids);
nlohmann::ordered_json poll_end_content(const std::string& poll_event_id, const std::string& end_text);

QCoro::Task<Result<void>> send_poll(std::shared_ptr<mx::Timeline> timeline, std::string question,
                                    std::vector<std::string> answers, std::uint64_t max_selections, PollKind kind);
// The poll start must be sent already: a transaction id is refused as an identifier error.
QCoro::Task<Result<void>> vote_poll(std::shared_ptr<mx::Timeline> timeline, std::string poll_event_id,
                                    std::vector<std::string> answer_ids);
QCoro::Task<Result<void>> end_poll(std::shared_ptr<mx::Timeline> timeline, std::string poll_event_id,
                                   std::string end_text);

}  // namespace kivo::backend
