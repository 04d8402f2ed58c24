#pragma once
// Our own account: profile and global account data.
#include <QByteArray>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "matrix/core/ids.h"
#include "matrix/client/client_thread.h"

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

    // The synced value (no network).
    std::optional<json> account_data(const std::string& type) const;
    // Always the server; nullopt on 404 M_NOT_FOUND, every other failure is an error.
    QCoro::Task<kivo::Result<std::optional<json>>> fetch_account_data(std::string type);
    // The body is sent in the given member order.
    QCoro::Task<kivo::Result<void>> set_account_data(std::string type, json content);

    // Read-modify-write of one global account data type, from the server's current value ({} when
    // it has none); changes of the same type run one after the other. Returns the content written.
    QCoro::Task<kivo::Result<json>> update_account_data(std::string type,
                                                        std::function<kivo::Result<json>(json current)> change);
    // m.ignored_user_list; our own id is refused.
    QCoro::Task<kivo::Result<void>> ignore_user(UserId user);
    QCoro::Task<kivo::Result<void>> unignore_user(UserId user);
    // The synced list.
    std::set<std::string> ignored_users() const;
    // Uploads the image and makes it our avatar.
    QCoro::Task<kivo::Result<MxcUri>> upload_avatar(std::string mime_type, QByteArray bytes);

private:
    ClientThread client_thread_;
    Client& client_;
    std::set<std::string> updating_;  // account data types with a read-modify-write running
};

}  // namespace mx
