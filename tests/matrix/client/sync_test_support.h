// Shared pieces of the sync tests against ScriptedHomeserver: a client on a real store folder
// restored into the scripted session, event builders, and waiting on the event loop.
#pragma once

#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/scripted_homeserver.h"
#include "matrix/client/sync_service.h"
#include "support/qt_wait.h"

namespace kivo::test {

using json = nlohmann::ordered_json;

// Runs the event loop until `done` holds or the time is up.
inline json event(const std::string& type, const std::string& id, json content,
                  const std::string& sender = "@bob:scripted") {
    return json{{"type", type},
                {"event_id", id},
                {"sender", sender},
                {"origin_server_ts", 1700000000000},
                {"content", std::move(content)}};
}

inline json state_event(const std::string& type, const std::string& key, const std::string& id, json content,
                        const std::string& sender = "@bob:scripted") {
    json e = event(type, id, std::move(content), sender);
    e["state_key"] = key;
    return e;
}

inline json member(const std::string& user, const std::string& membership, const std::string& id) {
    return state_event("m.room.member", user, id, {{"membership", membership}}, user);
}

// A sync answer with one joined room.
inline json joined(const std::string& batch, const std::string& room_id, json timeline, json state = json::array()) {
    json room = {{"timeline", {{"events", std::move(timeline)}, {"limited", false}}},
                 {"state", {{"events", std::move(state)}}}};
    return json{{"next_batch", batch}, {"rooms", {{"join", {{room_id, std::move(room)}}}}}};
}

class ScriptedSync : public ::testing::Test {
protected:
    static mx::SyncServiceOptions fast_options() {
        mx::SyncServiceOptions o;
        o.offline_retry_first = std::chrono::milliseconds(20);
        o.offline_retry_max = std::chrono::milliseconds(100);
        o.server_error_retry = std::chrono::milliseconds(20);
        return o;
    }

    mx::Session session(bool with_refresh = false) const {
        mx::Session s{*mx::UserId::parse(ScriptedHomeserver::kUser), *mx::DeviceId::parse(ScriptedHomeserver::kDevice),
                      mx::SecretString("token-1"), std::nullopt};
        if (with_refresh) s.refresh_token = mx::SecretString("refresh-1");
        return s;
    }

    std::filesystem::path folder(const std::string& name = "store") const {
        return std::filesystem::path(dir_.path().toStdString()) / name;
    }

    // A client on the store folder, restored into the scripted session.
    std::shared_ptr<mx::Client> open_client(const std::string& name = "store", bool with_refresh = false) {
        mx::ClientBuilder builder;
        builder.homeserver_url(server_->base_url()).sqlite_store(folder(name), mx::SecretString("store passphrase"));
        auto client = QCoro::waitFor(builder.build());
        EXPECT_TRUE(client) << client.error().display();
        if (!client) return nullptr;
        auto restored = QCoro::waitFor((*client)->restore_session(session(with_refresh)));
        EXPECT_TRUE(restored) << restored.error().display();
        return restored ? *client : nullptr;
    }

    void close(std::shared_ptr<mx::SyncService>& sync, std::shared_ptr<mx::Client>& client) {
        if (sync) (void)QCoro::waitFor(sync->stop());
        if (client) QCoro::waitFor(client->shutdown());
        sync.reset();
        client.reset();
    }

    // A new server for the next case: nothing queued for an earlier one can leak into it.
    void reset_server() {
        server_.reset();
        server_ = std::make_unique<ScriptedHomeserver>();
    }

    QTemporaryDir dir_;
    std::unique_ptr<ScriptedHomeserver> server_ = std::make_unique<ScriptedHomeserver>();
};

}  // namespace kivo::test
