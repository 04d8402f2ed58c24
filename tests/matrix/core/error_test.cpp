/*
 * Checks how errors are built, described and classified. An error carries a typed payload that
 * accessors such as kind_of, http_of and uia_of read back, and that must survive added context.
 * Most cases go through error_from_http_response, which turns status, reason, body and an optional
 * retry header into one error whose kind tells the caller what to do next. The rest check which
 * errors count as worth retrying, and that each constructor function sets the matching kind and
 * detail.
 */
#include <gtest/gtest.h>

#include "matrix/core/error.h"

namespace mx {
namespace {

TEST(MxError, HttpLeafTextAndPayloadSurviveContext) {
    // The values are the status, error code, message, retry delay and soft logout flag. The
    // displayed text is put together from the first three.
    auto e = http_error(HttpFailure{403, "M_FORBIDDEN", "Invalid password", std::nullopt, false});
    EXPECT_EQ(e.display(), "Invalid password (M_FORBIDDEN, HTTP 403)");
    // Each context goes in front of the earlier ones, so the last one added is read first:
    // "session: log in: ...".
    auto wrapped = e.context("log in").context("session");
    EXPECT_EQ(wrapped.display(), "session: log in: Invalid password (M_FORBIDDEN, HTTP 403)");
    // Kind and payload are read through both layers of context, so callers can add context freely
    // without breaking code that checks the error.
    EXPECT_EQ(kind_of(wrapped), ErrorKind::Http);
    ASSERT_NE(http_of(wrapped), nullptr);
    EXPECT_EQ(http_of(wrapped)->errcode, "M_FORBIDDEN");
    // An accessor for a payload the error does not have returns null, so test the pointer before
    // using it.
    EXPECT_EQ(uia_of(wrapped), nullptr);
}

TEST(MxError, FromHttpResponse) {
    struct Case {
        std::string name;
        int status;
        std::string reason, body;
        std::optional<std::string> retry_header;
        ErrorKind kind;
        std::string errcode, text;
        // The delay is in milliseconds, while the header gives seconds: " 3 " becomes 3000 after
        // trimming. When both are present the body wins, so 2500 is kept although the header says
        // 9. A header that is not a number gives no delay and no failure.
        std::optional<std::int64_t> retry_after;
        bool soft_logout = false;
        bool transient = false;
    };
    // If the body is empty, is not JSON or has no errcode, the code becomes M_UNKNOWN and the HTTP
    // reason is used as the message. A 404 becomes NotFound only together with M_NOT_FOUND; with
    // M_UNRECOGNIZED it stays a plain Http error. Statuses 429, 502 and 504 are transient, but 500
    // is not, so it is not retried as a passing fault.
    const std::vector<Case> cases = {
        {"matrix error",
         403,
         "Forbidden",
         R"({"errcode":"M_FORBIDDEN","error":"Invalid password"})",
         {},
         ErrorKind::Http,
         "M_FORBIDDEN",
         "Invalid password (M_FORBIDDEN, HTTP 403)",
         {}},
        {"not json",
         502,
         "Bad Gateway",
         "<html>oops</html>",
         {},
         ErrorKind::Http,
         "M_UNKNOWN",
         "Bad Gateway (M_UNKNOWN, HTTP 502)",
         {},
         false,
         true},
        {"json without errcode",
         500,
         "Internal Server Error",
         R"({"x":1})",
         {},
         ErrorKind::Http,
         "M_UNKNOWN",
         "Internal Server Error (M_UNKNOWN, HTTP 500)",
         {}},
        {"rate limited, body", 429, "Too Many Requests",
         R"({"errcode":"M_LIMIT_EXCEEDED","error":"Slow down","retry_after_ms":2500})", "9", ErrorKind::Http,
         "M_LIMIT_EXCEEDED", "Slow down (M_LIMIT_EXCEEDED, HTTP 429)", 2500, false, true},
        {"rate limited, header", 429, "Too Many Requests", R"({"errcode":"M_LIMIT_EXCEEDED","error":"Slow"})", " 3 ",
         ErrorKind::Http, "M_LIMIT_EXCEEDED", "Slow (M_LIMIT_EXCEEDED, HTTP 429)", 3000, false, true},
        {"bad header ignored",
         429,
         "Too Many Requests",
         "",
         "soon",
         ErrorKind::Http,
         "M_UNKNOWN",
         "Too Many Requests (M_UNKNOWN, HTTP 429)",
         {},
         false,
         true},
        {"soft logout",
         401,
         "Unauthorized",
         R"({"errcode":"M_UNKNOWN_TOKEN","error":"Token expired","soft_logout":true})",
         {},
         ErrorKind::Http,
         "M_UNKNOWN_TOKEN",
         "Token expired (M_UNKNOWN_TOKEN, HTTP 401)",
         {},
         true},
        {"not found",
         404,
         "Not Found",
         R"({"errcode":"M_NOT_FOUND","error":"Event not found"})",
         {},
         ErrorKind::NotFound,
         "M_NOT_FOUND",
         "Event not found (M_NOT_FOUND, HTTP 404)",
         {}},
        {"404 other errcode",
         404,
         "Not Found",
         R"({"errcode":"M_UNRECOGNIZED","error":"No"})",
         {},
         ErrorKind::Http,
         "M_UNRECOGNIZED",
         "No (M_UNRECOGNIZED, HTTP 404)",
         {}},
        {"gateway timeout",
         504,
         "Gateway Timeout",
         "",
         {},
         ErrorKind::Http,
         "M_UNKNOWN",
         "Gateway Timeout (M_UNKNOWN, HTTP 504)",
         {},
         false,
         true},
        {"server error not transient",
         500,
         "Internal Server Error",
         "",
         {},
         ErrorKind::Http,
         "M_UNKNOWN",
         "Internal Server Error (M_UNKNOWN, HTTP 500)",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> header;
        // The view borrows from the row, which outlives the call. When it is left empty, the
        // function sees no header at all.
        if (c.retry_header) header = *c.retry_header;
        auto e = error_from_http_response(c.status, c.reason, c.body, header);
        EXPECT_EQ(kind_of(e), c.kind);
        // The HTTP payload is expected for NotFound as well, so the status and code stay readable
        // whatever the kind.
        ASSERT_NE(http_of(e), nullptr);
        EXPECT_EQ(http_of(e)->status, c.status);
        EXPECT_EQ(http_of(e)->errcode, c.errcode);
        EXPECT_EQ(http_of(e)->retry_after, c.retry_after);
        EXPECT_EQ(http_of(e)->soft_logout, c.soft_logout);
        EXPECT_EQ(e.display(), c.text);
        EXPECT_EQ(is_transient(e), c.transient);
    }
}

TEST(MxError, UiaChallenge) {
    // A 401 whose body lists flows is a request for more authentication steps, not a failed call.
    // There is no errcode here, so the flows alone must decide the kind.
    const std::string body = R"({"flows":[{"stages":["m.login.recaptcha","m.login.password"]},
        {"stages":["m.login.password"]}],"params":{"m.login.terms":{}},"session":"xyz",
        "completed":["m.login.recaptcha"]})";
    auto e = error_from_http_response(401, "Unauthorized", body);
    EXPECT_EQ(kind_of(e), ErrorKind::UiaRequired);
    // The pointer refers to data inside the error, so e has to stay alive as long as uia and flow
    // are used.
    const UiaInfo* uia = uia_of(e);
    ASSERT_NE(uia, nullptr);
    EXPECT_EQ(uia->session, "xyz");
    ASSERT_EQ(uia->flows.size(), 2u);
    // The argument lists the stages the client can perform. The first flow also needs recaptcha,
    // so it is passed over and the second is chosen. If no flow fits, as with m.login.sso below,
    // the result is null.
    const UiaFlow* flow = uia->pick_flow({"m.login.password"});
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->stages, std::vector<std::string>{"m.login.password"});
    EXPECT_EQ(uia->pick_flow({"m.login.sso"}), nullptr);
    // The first flow has recaptcha and password. The server reports recaptcha as completed, so
    // only password is left.
    EXPECT_EQ(uia->remaining(uia->flows[0]), std::vector<std::string>{"m.login.password"});

    // A wrong password answers with flows and M_FORBIDDEN: still a UIA answer, with the errcode kept.
    auto wrong = error_from_http_response(
        401, "Unauthorized", R"({"errcode":"M_FORBIDDEN","error":"Invalid password","flows":[],"session":"xyz"})");
    // The flows array is empty here, so it is the presence of the member that counts, not its
    // length.
    EXPECT_EQ(kind_of(wrong), ErrorKind::UiaRequired);
    EXPECT_EQ(http_of(wrong)->errcode, "M_FORBIDDEN");
}

TEST(MxError, KindsAndTransience) {
    EXPECT_TRUE(is_transient(make_error(ErrorKind::Network, "connection refused")));
    EXPECT_TRUE(is_transient(make_error(ErrorKind::Timeout, "sync")));
    // A cancelled operation was stopped on purpose, so it must not be treated as something to
    // retry.
    EXPECT_FALSE(is_transient(make_error(ErrorKind::Cancelled, "shut down")));
    EXPECT_FALSE(is_transient(kivo::Error("plain error")));
    // An error made without a kind gives nullopt, so code comparing kinds can take any error and
    // simply find no match.
    EXPECT_EQ(kind_of(kivo::Error("plain error")), std::nullopt);

    auto room = wrong_room_state(RoomState::Left, "room left");
    EXPECT_EQ(kind_of(room), ErrorKind::WrongRoomState);
    // The room state is kept as data beside the message, so callers can act on it without reading
    // the text.
    EXPECT_EQ(failure_of(room)->room_state, RoomState::Left);
    auto crypto = crypto_error(CryptoError::WrongRecoveryKey, "wrong key");
    EXPECT_EQ(crypto_error_of(crypto), CryptoError::WrongRecoveryKey);
    auto id = id_error(IdError::MissingColon, "bad id");
    EXPECT_EQ(id_error_of(id), IdError::MissingColon);
    // id_error sets the Identifier kind itself; the caller passes only the detailed reason.
    EXPECT_TRUE(is_kind(id, ErrorKind::Identifier));
}

}  // namespace
}  // namespace mx
