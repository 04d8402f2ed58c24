#include "backend/room_settings.h"

#include <exception>

#include "backend/room_state_reads.h"
#include "core/result_task.h"
#include "session/own_account.h"

namespace kivo::backend {

namespace {

constexpr const char* kPowerLevels = "m.room.power_levels";
constexpr const char* kRoleTags = "in.cinny.room.power_level_tags";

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
    const auto info = room->info();
    RoomEditInfo out;
    out.name = info->name;
    out.topic = info->topic.value_or("");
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
            if (e.chain().front() != kImageUnreadable) e = std::move(e).context(kImageUnreadable);
            failures.push_back("аватар — " + e.display());
        } else {
            auto uploading = room->upload_avatar(encoded->mime, QByteArray::fromStdString(encoded->bytes));
            auto uploaded = co_await std::move(uploading);
            if (!uploaded) failures.push_back("аватар — " + uploaded.error().display());
        }
    }
    co_return failures;
}

QCoro::Task<Result<std::optional<roles::PowerLevelContext>>> load_roles(std::shared_ptr<mx::Room> room) {
    using Context = std::optional<roles::PowerLevelContext>;
    if (room->state() != mx::RoomState::Joined) co_return Context{};
    auto client = room->client_handle();
    if (!client) co_return std::unexpected(client.error());
    auto user = (*client)->user_id();
    if (!user) co_return fail(kNoSession);
    roles::PowerLevelContext context;
    context.own_user_id = user->str();
    auto reading_levels = fetch_state_content(*client, room->room_id(), kPowerLevels);
    auto levels = co_await std::move(reading_levels);
    if (!levels) co_return std::unexpected(levels.error());
    if (*levels) context.power_levels = std::move(**levels);
    auto reading_tags = fetch_state_content(*client, room->room_id(), kRoleTags);
    auto tags = co_await std::move(reading_tags);
    if (tags && *tags) context.role_tags = std::move(**tags);
    // A failed read is not "no tags": saving must not replace tags it never saw.
    context.role_tags_loaded = tags.has_value();
    const auto info = room->info();
    if (info->version == "12") context.creators.insert(info->creators.begin(), info->creators.end());
    co_return Context(std::move(context));
}

QCoro::Task<Result<void>> save_power_levels(std::shared_ptr<mx::Room> room, roles::PowerLevelSaveRequest request) {
    if (request.power_levels) {
        auto sending = room->send_state_raw(kPowerLevels, "", std::move(*request.power_levels));
        auto sent = co_await std::move(sending);
        if (!sent) co_return std::unexpected(sent.error());
    }
    if (request.role_tags) {
        auto sending = room->send_state_raw(kRoleTags, "", std::move(*request.role_tags));
        auto sent = co_await std::move(sending);
        if (!sent) co_return std::unexpected(sent.error());
    }
    co_return Result<void>{};
}

}  // namespace kivo::backend
