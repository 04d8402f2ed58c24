// Timeline: read receipts and the fully-read marker.
#include "matrix/client/client.h"
#include "matrix/client/timeline.h"
#include "matrix/core/json.h"

namespace mx {

using http::Endpoint;
using http::Request;

namespace {
// The result is used both as a body key in mark_as_read and as a path segment in
// send_read_receipt, so the strings must stay the receipt type names of the Matrix protocol.
const char* receipt_name(ReceiptType t) {
    switch (t) {
        case ReceiptType::Read: return "m.read";
        case ReceiptType::ReadPrivate: return "m.read.private";
        case ReceiptType::FullyRead: return "m.fully_read";
    }
    // Reached only for a value outside the enumerators; with no default case, the compiler can
    // warn when a new one is not handled.
    return "m.read";
}
}  // namespace

// Moves the fully-read marker, and for Read or ReadPrivate that receipt too, to the window's last
// event in one request. Yields true once the request has succeeded, false when there was nothing
// to do.
QCoro::Task<kivo::Result<bool>> Timeline::mark_as_read(ReceiptType type) {
    auto self = shared_from_this();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    if (window_.empty()) co_return false;
    // Copied before the first co_await, since the window may change while this coroutine is
    // suspended.
    const std::string latest = get_string(window_.back().event, "event_id").value_or("");
    const std::string own = client->account_context().own_user_id;
    std::optional<std::string> fully_read;
    if (auto fr = room_->account_data("m.fully_read")) fully_read = get_string(*fr, "event_id");
    std::optional<std::string> receipt;
    if (const RoomCacheRecord* rec = client->event_cache().record(room_->room_id())) {
        if (type == ReceiptType::ReadPrivate) receipt = rec->own_private_receipt;
        else if (auto it = rec->receipts.find(own); it != rec->receipts.end()) receipt = it->second.event_id;
    }
    bool marked = room_->info()->is_marked_unread;
    // An absent optional differs from any string, so an unknown receipt counts as one to move.
    // With fully_read and latest both $b but the receipt at $a, the request still goes out.
    bool receipt_moves = type != ReceiptType::FullyRead && receipt != latest;
    if (!marked && fully_read == latest && !receipt_moves) co_return false;
    if (marked) {
        auto cleared = co_await room_->set_unread_flag(false);
        if (!cleared) co_return std::unexpected(cleared.error());
    }
    json body = json::object();
    body["m.fully_read"] = latest;
    if (type != ReceiptType::FullyRead) body[receipt_name(type)] = latest;
    auto request = Request::post(Endpoint::client_v3({"rooms", room_->room_id(), "read_markers"}), std::move(body));
    auto reply = co_await client->http().send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("mark as read"));
    co_return true;
}

// Works on the given event, which need not be the window's last. Each type is first compared with
// its own stored position: an exact match yields false without a request, while any other event,
// even an older one, is sent.
QCoro::Task<kivo::Result<bool>> Timeline::send_read_receipt(ReceiptType type, EventId event) {
    auto self = shared_from_this();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    const std::string own = client->account_context().own_user_id;
    if (const RoomCacheRecord* rec = client->event_cache().record(room_->room_id())) {
        if (type == ReceiptType::ReadPrivate && rec->own_private_receipt == event.str()) co_return false;
        if (type == ReceiptType::Read)
            if (auto it = rec->receipts.find(own); it != rec->receipts.end() && it->second.event_id == event.str())
                co_return false;
    }
    if (type == ReceiptType::FullyRead)
        if (auto fr = room_->account_data("m.fully_read"); fr && get_string(*fr, "event_id") == event.str())
            co_return false;
    auto request = Request::post(
        Endpoint::client_v3({"rooms", room_->room_id(), "receipt", receipt_name(type), event.str()}), json::object());
    auto reply = co_await client->http().send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("read receipt"));
    co_return true;
}

}  // namespace mx
