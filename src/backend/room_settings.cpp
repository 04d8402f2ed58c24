/*
 * Loads and saves what a user can edit about a room: name, topic and avatar on one side, power
 * levels and role tags on the other. Basic settings are written directly, one after another. A
 * role save needs both the edited content and the base it was edited from, because send_merged
 * reads the server's state again and combines all three before writing. load_roles and
 * save_power_levels work on the same two state event types.
 */
#include "backend/room_settings.h"

#include <array>
#include <exception>

#include "backend/room_state_reads.h"
#include "core/result_task.h"
#include "session/own_account.h"

namespace kivo::backend {

namespace {

constexpr const char* kPowerLevels = "m.room.power_levels";
constexpr const char* kRoleTags = "in.cinny.room.power_level_tags";

// Re-encodes through spawn_blocking, so the image work does not hold up the thread of the awaiting
// coroutine. The job owns the bytes, and an exception from it becomes an ordinary error, which
// leaves the caller with one kind of failure to handle.
QCoro::Task<Result<session::ReencodedImage>> reencode_on_pool(Runtime runtime, std::string bytes) {
    auto job = [bytes = std::move(bytes)] { return session::reencode_avatar(bytes); };
    auto encoding = runtime.spawn_blocking(std::move(job));
    try {
        co_return co_await std::move(encoding);
    } catch (const std::exception& e) {
        co_return fail(Error(e.what()).context(kImageUnreadable));
    }
}

}  // namespace

QCoro::Task<std::optional<RoomEditInfo>> room_edit_permissions(std::shared_ptr<mx::Room> room) {
    if (room->state() != mx::RoomState::Joined) co_return std::nullopt;
    auto client = room->client_handle();
    if (!client) co_return std::nullopt;
    auto user = (*client)->user_id();
    if (!user) co_return std::nullopt;
    auto lookup = room->own_member();
    auto member = co_await std::move(lookup);
    // Taken after the await, so name, topic and levels come from one snapshot that is no older
    // than the member lookup.
    const auto info = room->info();
    RoomEditInfo out;
    out.name = info->name;
    out.topic = info->topic.value_or("");
    // Without an own member the permission flags keep their initial values, yet name and topic are
    // still returned; the lookup's error is not passed on.
    if (member && *member) {
        const auto& levels = info->power_levels;
        out.can_change_name = levels.can_send_state(user->str(), "m.room.name");
        out.can_change_topic = levels.can_send_state(user->str(), "m.room.topic");
        out.can_change_avatar = levels.can_send_state(user->str(), "m.room.avatar");
    }
    co_return out;
}

QCoro::Task<std::vector<std::string>> save_room_settings(Runtime runtime, std::shared_ptr<mx::Room> room,
                                                         std::optional<std::string> name,
                                                         std::optional<std::string> topic,
                                                         std::optional<std::string> avatar) {
    std::vector<std::string> failures;
    // A missing value leaves the setting alone, while an empty string is a value and is sent. A
    // failure is noted and the next setting still runs: a refused name with an accepted topic
    // returns one entry, and an empty result means everything asked for was saved.
    if (name) {
        auto setting = room->set_name(std::move(*name));
        auto set = co_await std::move(setting);
        if (!set) failures.push_back("название — " + set.error().display());
    }
    if (topic) {
        auto setting = room->set_topic(std::move(*topic));
        auto set = co_await std::move(setting);
        if (!set) failures.push_back("описание — " + set.error().display());
    }
    if (avatar) {
        auto encoding = reencode_on_pool(runtime, std::move(*avatar));
        auto encoded = co_await std::move(encoding);
        if (!encoded) {
            // Every re-encoding failure reads as an unreadable image, with its cause after it.
            Error e = encoded.error();
            // Exceptions caught in reencode_on_pool already carry this text in front; adding it
            // again would show it twice.
            if (e.chain().front() != kImageUnreadable) e = std::move(e).context(kImageUnreadable);
            failures.push_back("аватар — " + e.display());
        } else {
            // What is uploaded is the re-encoded image with its own MIME type, not the bytes the
            // caller passed in.
            auto uploading = room->upload_avatar(encoded->mime, QByteArray::fromStdString(encoded->bytes));
            auto uploaded = co_await std::move(uploading);
            if (!uploaded) failures.push_back("аватар — " + uploaded.error().display());
        }
    }
    co_return failures;
}

QCoro::Task<Result<std::optional<roles::PowerLevelContext>>> load_roles(std::shared_ptr<mx::Room> room) {
    using Context = std::optional<roles::PowerLevelContext>;
    // Not being joined is no error: the caller gets success with an empty optional.
    if (room->state() != mx::RoomState::Joined) co_return Context{};
    auto client = room->client_handle();
    if (!client) co_return std::unexpected(client.error());
    auto user = (*client)->user_id();
    if (!user) co_return fail(kNoSession);
    roles::PowerLevelContext context;
    context.own_user_id = user->str();
    const auto info = room->info();
    // In room version 12 creators stand above the power levels and are not listed in them, so they
    // are kept apart. For other versions the set stays empty, which the fallback below relies on.
    if (info->version == "12") context.creators.insert(info->creators.begin(), info->creators.end());
    auto reading_levels = fetch_state_content(*client, room->room_id(), kPowerLevels);
    auto levels = co_await std::move(reading_levels);
    if (!levels) co_return std::unexpected(levels.error());
    // Two layers: the result says whether the read worked, the optional inside it whether the
    // event exists.
    if (*levels) {
        context.power_levels = std::move(**levels);
    } else if (context.creators.empty()) {
        // Without the event the room's creator holds 100; edits saved on it must keep that.
        auto listing = room->members(mx::MembershipFilter::All);
        auto members = co_await std::move(listing);
        if (!members) co_return std::unexpected(members.error());
        std::string creator;
        // The listing covers all memberships, so a creator who has left the room is still found.
        for (const auto& m : *members) {
            if (m.is_creator) creator = m.user_id;
        }
        context.power_levels = roles::implied_power_levels(creator);
    }
    // Only "no such event" means no tags: after any other failure their content is unknown, and a
    // save built on nothing would wipe the room's names and colours.
    auto reading_tags = fetch_state_content(*client, room->room_id(), kRoleTags);
    auto tags = co_await std::move(reading_tags);
    if (!tags) co_return std::unexpected(std::move(tags).error().context("названия ролей не загрузились"));
    if (*tags) context.role_tags = std::move(**tags);
    co_return Context(std::move(context));
}

namespace {

// One state event written over the server's newest content: the changes made against `base` are
// merged into what the server holds now, so levels another admin set meanwhile stay.
QCoro::Task<Result<void>> send_merged(std::shared_ptr<mx::Room> room, const char* type, roles::Json base,
                                      roles::Json ours,
                                      roles::Json (*merge)(const roles::Json&, const roles::Json&,
                                                           const roles::Json&)) {
    auto client = room->client_handle();
    if (!client) co_return std::unexpected(client.error());
    auto reading = fetch_state_content(*client, room->room_id(), type);
    auto latest = co_await std::move(reading);
    if (!latest) co_return std::unexpected(latest.error());
    // With no such event on the server there is nothing to merge with, and our content is sent
    // whole.
    roles::Json content = *latest ? merge(base, ours, **latest) : std::move(ours);
    auto sending = room->send_state_raw(type, "", std::move(content));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error());
    co_return Result<void>{};
}

}  // namespace

QCoro::Task<Result<void>> save_power_levels(std::shared_ptr<mx::Room> room, roles::PowerLevelSaveRequest request) {
    // One of the two events to save. The pointers lead into the request, which lives in the
    // coroutine frame, so they stay valid across the awaits, and copying a Half into the array
    // copies no JSON.
    struct Half {
        const char* type;
        const char* failed;
        const roles::Json* base;
        std::optional<roles::Json>* content;
        roles::Json (*merge)(const roles::Json&, const roles::Json&, const roles::Json&);
    };
    Half levels{kPowerLevels, "права не сохранены", &request.base_power_levels, &request.power_levels,
                &roles::merge_power_levels};
    Half tags{kRoleTags, "названия ролей не сохранены", &request.base_role_tags, &request.role_tags,
              &roles::merge_role_tags};
    // Tags first when the new levels take away the right to send them.
    const std::array<Half, 2> order = request.tags_first ? std::array{tags, levels} : std::array{levels, tags};
    for (const Half& half : order) {
        // A half without content has nothing to save and is skipped, without even a read of the
        // server's state.
        if (!*half.content) continue;
        auto sending = send_merged(room, half.type, *half.base, std::move(**half.content), half.merge);
        auto sent = co_await std::move(sending);
        // The first failure ends the save, but a half sent before it stays on the server. The
        // added context tells which one failed: with levels first, "названия ролей не сохранены"
        // means that any new levels did go through.
        if (!sent) co_return std::unexpected(std::move(sent).error().context(half.failed));
    }
    co_return Result<void>{};
}

}  // namespace kivo::backend
