#pragma once
// Our own account: profile and global account data.
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "matrix/client/client_thread.h"
#include "matrix/core/ids.h"

namespace mx {

class Client;
using json = nlohmann::ordered_json;

struct UserProfile {
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;
};

class Account {
public:
    explicit Account(Client& client) : client_(client) {}

    QCoro::Task<kivo::Result<std::optional<std::string>>> display_name();
    QCoro::Task<kivo::Result<std::optional<std::string>>> avatar_url();
    QCoro::Task<kivo::Result<void>> set_display_name(std::optional<std::string> name);
    QCoro::Task<kivo::Result<void>> set_avatar_url(std::optional<MxcUri> url);
    QCoro::Task<kivo::Result<UserProfile>> get_profile(UserId user);

    // Uploads the image and makes it the avatar.
    QCoro::Task<kivo::Result<MxcUri>> upload_avatar(std::string mime, QByteArray bytes);
    // Read-modify-write of m.ignored_user_list from the server, one change at a time; our own
    // id is refused.
    QCoro::Task<kivo::Result<void>> ignore_user(UserId user);
    QCoro::Task<kivo::Result<void>> unignore_user(UserId user);
    std::vector<std::string> ignored_users() const;

    // The synced value (no network).
    std::optional<json> account_data(const std::string& type) const;
    // Always the server; nullopt on 404 M_NOT_FOUND, every other failure is an error.
    QCoro::Task<kivo::Result<std::optional<json>>> fetch_account_data(std::string type);
    // The body is sent in the given member order.
    QCoro::Task<kivo::Result<void>> set_account_data(std::string type, json content);

private:
    QCoro::Task<kivo::Result<void>> change_ignored(UserId user, bool ignore);
    ClientThread client_thread_;
    bool ignore_busy_ = false;
    Client& client_;
};

}  // namespace mx
