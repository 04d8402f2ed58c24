#pragma once
// A room handle. Many owners may hold it; after the client shut down every call fails with
// ErrorKind::Cancelled.
#include <QByteArray>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/watch.h"
#include "matrix/client/client_thread.h"
#include "matrix/client/room_data.h"
#include "matrix/client/room_info.h"
#include "matrix/core/display_name.h"
#include "matrix/core/ids.h"

namespace mx {

class Client;
class Timeline;

enum class MembershipFilter { All, Active, Joined, Invited };  // Active: joined or invited

struct RoomMember {
    std::string user_id;
    std::optional<std::string> display_name;  // usable name from the member event
    bool display_name_ambiguous = false;      // shared with another joined or invited member
    std::optional<std::string> avatar_url;
    Membership membership = Membership::Join;
    std::optional<std::int64_t> power_level;  // nullopt: a creator above every level
    bool is_creator = false;
    bool operator==(const RoomMember&) const = default;
};

class Room {
public:
    Room(std::weak_ptr<Client> client, RoomData data);

    const std::string& room_id() const { return data_.room_id; }
    std::shared_ptr<const RoomInfo> info() const { return info_; }
    kivo::WatchSubscription<std::shared_ptr<const RoomInfo>> subscribe_info() const { return info_watch_.subscribe(); }
    RoomState state() const { return info_->state; }
    std::string display_name() const { return info_->display_name.text; }
    // Synced room account data content, if any.
    std::optional<json> account_data(const std::string& type) const;
    // Users typing now, our own user excluded.
    const std::vector<std::string>& typing_users() const { return data_.typing; }

    // Server reads.
    QCoro::Task<kivo::Result<json>> fetch_full_state();
    // nullopt on 404 M_NOT_FOUND; other failures are errors.
    QCoro::Task<kivo::Result<std::optional<json>>> fetch_state_content(std::string type, std::string state_key = "");
    QCoro::Task<kivo::Result<std::optional<json>>> fetch_account_data(std::string type);

    // Members in user-id byte order. The first call after start loads the full list from the
    // server when lazy loading left the known list short of the summary's counts.
    QCoro::Task<kivo::Result<std::vector<RoomMember>>> members(MembershipFilter filter);
    QCoro::Task<kivo::Result<std::optional<RoomMember>>> get_member(UserId user);
    QCoro::Task<kivo::Result<std::optional<RoomMember>>> own_member();
    // GET /members into the room state (saved), once per session.
    QCoro::Task<kivo::Result<void>> sync_members();
    // Member events a /messages page brought (asked when `asked_at` syncs were applied): those the
    // room does not know yet are stored, then kept, in the writer's turn; newer state wins.
    QCoro::Task<kivo::Result<void>> keep_page_members(std::vector<json> events, std::uint64_t asked_at);

    // Who invited us, with the inviter's member event from the invite's stripped state when it
    // has one; WrongRoomState unless the room is an invitation (room_ops.cpp).
    struct InviteDetails {
        std::string inviter_id;
        std::optional<RoomMember> inviter_member;
    };
    kivo::Result<InviteDetails> invite_details() const;
    // The synced pinned list; nullopt until the room's pinned-events state was seen.
    std::optional<std::vector<std::string>> pinned_event_ids() const;
    // Uploads the image and makes it the room's avatar (joined rooms only).
    QCoro::Task<kivo::Result<void>> upload_avatar(std::string mime_type, QByteArray bytes);

    // Server writes.
    QCoro::Task<kivo::Result<EventId>> send_state_raw(std::string type, std::string state_key, json content);
    QCoro::Task<kivo::Result<void>> set_account_data(std::string type, json content);
    QCoro::Task<kivo::Result<void>> set_name(std::string name);
    QCoro::Task<kivo::Result<void>> set_topic(std::string topic);
    QCoro::Task<kivo::Result<void>> set_tag(std::string tag, TagInfo info);
    QCoro::Task<kivo::Result<void>> remove_tag(std::string tag);
    QCoro::Task<kivo::Result<void>> set_unread_flag(bool unread);
    QCoro::Task<kivo::Result<void>> join();
    QCoro::Task<kivo::Result<void>> leave();
    QCoro::Task<kivo::Result<void>> invite_user_by_id(UserId user);

    // Everyday operations (room_ops.cpp).
    // The room's shared live timeline, built on first use (kept while anyone holds it).
    QCoro::Task<kivo::Result<std::shared_ptr<Timeline>>> timeline();
    // From the event cache, else GET /event; NotFound when the server does not know it.
    QCoro::Task<kivo::Result<json>> event(EventId id);
    // Sends directly with a new transaction id (no echo); the event id once the server took it.
    QCoro::Task<kivo::Result<EventId>> send_raw(std::string type, json content);
    QCoro::Task<kivo::Result<EventId>> redact(EventId id, std::optional<std::string> reason = std::nullopt);
    QCoro::Task<kivo::Result<void>> kick_user(UserId user, std::optional<std::string> reason = std::nullopt);
    QCoro::Task<kivo::Result<void>> ban_user(UserId user, std::optional<std::string> reason = std::nullopt);
    QCoro::Task<kivo::Result<void>> unban_user(UserId user, std::optional<std::string> reason = std::nullopt);
    // Left or banned rooms only; the room then leaves the client and its store.
    QCoro::Task<kivo::Result<void>> forget();
    QCoro::Task<kivo::Result<void>> typing_notice(bool typing);
    kivo::WatchSubscription<std::vector<std::string>> subscribe_to_typing_notifications();
    // Pins: the list is read from the server, changed, and written back (nothing when unchanged);
    // changes of one room run one at a time.
    QCoro::Task<kivo::Result<std::vector<std::string>>> load_pinned_events();
    QCoro::Task<kivo::Result<void>> set_pinned(EventId id, bool pinned);
    // Avatar: none removes it (sends {}).
    QCoro::Task<kivo::Result<void>> set_avatar(std::optional<MxcUri> url);

    // The client behind the handle; Cancelled once it shut down (for timelines and queues).
    kivo::Result<std::shared_ptr<Client>> client_handle() const { return client(); }

    // Used by the client while processing sync.
    RoomData& data() { return data_; }
    const RoomData& data() const { return data_; }
    // Recomputes the snapshot; true when it changed. Subscribers see it after publish_info().
    bool refresh_info(const AccountContext& account);
    // The two halves of refresh_info, so sync can work out the snapshot of its copy of the room
    // while the store writes: compute for data this room will hold, adopt once it holds it.
    RoomInfo compute_info(const RoomData& data, const AccountContext& account);
    // `memo`: the push actions `info` was computed with, when not this room's own.
    bool adopt_info(RoomInfo info, PushActionMemo* memo = nullptr);
    void publish_info() { info_watch_.set(info_); }
    // Keys for the room's encrypted events arrived: the snapshot (latest event) is made again.
    void refresh_after_room_keys();
    // Sync saved this member's event with the `seq`-th response of the session.
    void note_member_synced(const std::string& user_id, std::uint64_t seq) { member_synced_at_[user_id] = seq; }

private:
    ClientThread client_thread_;
    kivo::Result<std::shared_ptr<Client>> client() const;
    kivo::Result<void> require_state(std::initializer_list<RoomState> allowed) const;

    bool members_complete() const;
    // The latest event, when encrypted, is shown decrypted (in memory only).
    void decrypt_latest_event(RoomInfo& info);
    std::vector<RoomMember> known_members() const;

    std::weak_ptr<Client> client_;
    PushActionMemo push_memo_;
    bool members_synced_ = false;
    std::map<std::string, std::uint64_t> member_synced_at_;
    RoomData data_;
    std::shared_ptr<const RoomInfo> info_;
    kivo::Watch<std::shared_ptr<const RoomInfo>> info_watch_;
    std::optional<std::pair<std::string, json>> latest_decrypted_;  // event id, decrypted event
    std::optional<std::pair<std::string, json>> edit_decrypted_;    // the same for its newest edit
};

}  // namespace mx
