// Scenarios between devices of the second client (matrix-js-sdk with Rust crypto) through our test
// homeserver: encrypted messages, SAS verification, cross-signing with the password step, secret
// storage and key backup (read back by a new device). They prove the peer and the server's
// end-to-end paths before our own client is put against the peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/test_homeserver.h"

namespace kivo::interop {
namespace {

namespace fs = std::filesystem;

constexpr auto kPassword = "correct horse battery staple";

class JsPeerScenario : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        log_dir_ = fs::path(KIVO_INTEROP_LOG_DIR) / (std::string(info->test_suite_name()) + "." + info->name());
        std::error_code ec;
        fs::remove_all(log_dir_, ec);
        fs::create_directories(log_dir_, ec);

        // Request lines (never bodies or tokens) go to the test's output for diagnosis.
        server_ = std::make_unique<test::TestHomeserver>(QStringList{"--log-requests"});
        ASSERT_TRUE(server_->start()) << server_->error();
    }

    void TearDown() override {
        // Peers first: they talk to the server until they are gone.
        peers_.clear();
        server_.reset();
    }

    Result<Peer*> start_peer(const std::string& name) {
        auto peer = Peer::start(name, PeerPaths{KIVO_INTEROP_NODE, KIVO_INTEROP_PEER_DIR, log_dir_});
        if (!peer) return std::unexpected(peer.error());
        peers_.push_back(std::move(*peer));
        return peers_.back().get();
    }

    // A new device of a new user; answers its user and device ids.
    Result<json> register_device(Peer& peer, const std::string& localpart) {
        return peer.call("register",
                         {{"base_url", server_->base_url_string()}, {"username", localpart}, {"password", kPassword}});
    }

    Result<json> login_device(Peer& peer, const std::string& user_id) {
        return peer.call("login",
                         {{"base_url", server_->base_url_string()}, {"user", user_id}, {"password", kPassword}});
    }

    // What a failed step prints: the error and the end of every peer's log (the server's request
    // lines are in the test output already).
    std::string report(const Error& error) const {
        std::string out = error.display() + "\n";
        for (const auto& peer : peers_) out += "peer " + peer->name() + " log:\n" + peer->log_tail();
        out += "full logs in " + log_dir_.string() + "\n";
        return out;
    }

    fs::path log_dir_;
    std::unique_ptr<test::TestHomeserver> server_;
    std::vector<std::unique_ptr<Peer>> peers_;
};

// Unwraps a step's result or fails the test with the error and the logs.
#define STEP(var, expr)                                                    \
    auto var##_result = (expr);                                            \
    ASSERT_TRUE(var##_result.has_value()) << report(var##_result.error()); \
    auto var = std::move(*var##_result)

TEST_F(JsPeerScenario, EncryptedMessagesFlowBothWaysAndReachANewDevice) {
    STEP(alice, start_peer("alice-1"));
    STEP(bob, start_peer("bob"));
    STEP(alice_ids, register_device(*alice, "alice"));
    STEP(bob_ids, register_device(*bob, "bob"));
    const std::string alice_id = alice_ids["user_id"];
    const std::string bob_id = bob_ids["user_id"];

    STEP(room, alice->call("create_room", {{"name", "Секреты"}, {"encrypted", true}, {"invite", {bob_id}}}));
    const std::string room_id = room["room_id"];
    STEP(joined, bob->call("join", {{"room_id", room_id}}));
    STEP(seen_join, alice->call("wait_member", {{"room_id", room_id}, {"user_id", bob_id}}));

    STEP(sent1, alice->call("send", {{"room_id", room_id}, {"body", "Привет, Боб"}}));
    STEP(got1, bob->call("expect_message", {{"room_id", room_id}, {"body", "Привет, Боб"}, {"sender", alice_id}}));
    EXPECT_EQ(got1["event_id"], sent1["event_id"]);
    EXPECT_TRUE(got1["encrypted"].get<bool>()) << "the message crossed the server in clear";

    STEP(sent2, bob->call("send", {{"room_id", room_id}, {"body", "Hi Alice 👋"}}));
    STEP(got2, alice->call("expect_message", {{"room_id", room_id}, {"body", "Hi Alice 👋"}, {"sender", bob_id}}));
    EXPECT_EQ(got2["event_id"], sent2["event_id"]);
    EXPECT_TRUE(got2["encrypted"].get<bool>());

    // A second device of Alice signs in with her password; Bob's next message must reach it too,
    // so Bob has to learn about the new device from the device-list changes.
    STEP(alice2, start_peer("alice-2"));
    STEP(alice2_ids, login_device(*alice2, alice_id));
    EXPECT_EQ(alice2_ids["user_id"], alice_id);
    EXPECT_NE(alice2_ids["device_id"], alice_ids["device_id"]);
    STEP(known, bob->call("wait_device", {{"user_id", alice_id}, {"device_id", alice2_ids["device_id"]}}));
    STEP(sent3, bob->call("send", {{"room_id", room_id}, {"body", "Для обоих устройств"}}));
    STEP(got3,
         alice2->call("expect_message", {{"room_id", room_id}, {"body", "Для обоих устройств"}, {"sender", bob_id}}));
    EXPECT_EQ(got3["event_id"], sent3["event_id"]);
    EXPECT_TRUE(got3["encrypted"].get<bool>());
    STEP(got3_first, alice->call("expect_message", {{"room_id", room_id}, {"body", "Для обоих устройств"}}));
    EXPECT_EQ(got3_first["event_id"], sent3["event_id"]);
}

struct SasCase {
    std::string name;
    bool cross_signed_first;  // the first device sets up cross-signing before the verification
    const char* trust_field;  // what each side must then report for the other device
};

void PrintTo(const SasCase& c, std::ostream* os) { *os << c.name; }

class JsPeerSas : public JsPeerScenario, public ::testing::WithParamInterface<SasCase> {};

TEST_P(JsPeerSas, EmojiMatchAndBothDevicesEndVerified) {
    const SasCase& c = GetParam();
    STEP(first, start_peer("alice-1"));
    STEP(second, start_peer("alice-2"));
    STEP(first_ids, register_device(*first, "alice"));
    const std::string user_id = first_ids["user_id"];
    STEP(second_ids, login_device(*second, user_id));
    const std::string first_device = first_ids["device_id"];
    const std::string second_device = second_ids["device_id"];
    if (c.cross_signed_first) {
        STEP(cross, first->call("bootstrap_cross_signing"));
        ASSERT_TRUE(cross["ready"].get<bool>()) << cross.dump();
    }

    // A client drops a verification request from a device it has no keys for, so the second
    // device fetches the first's keys before the request goes out, as a real client does.
    STEP(known, second->call("wait_device", {{"user_id", user_id}, {"device_id", first_device}}));
    STEP(requested, first->call("request_verification", {{"user_id", user_id}, {"device_id", second_device}}));
    STEP(accepted, second->call("accept_verification", {{"user_id", user_id}, {"device_id", first_device}}));
    EXPECT_EQ(accepted["transaction_id"], requested["transaction_id"]);
    STEP(started, first->call("start_sas"));

    // Both sides work at once from here: each waits for the other's messages.
    STEP(first_show, first->send("show_sas"));
    STEP(second_show, second->send("show_sas"));
    STEP(first_sas, first->wait(first_show));
    STEP(second_sas, second->wait(second_show));
    ASSERT_EQ(first_sas["emoji"].size(), 7u) << first_sas.dump();
    EXPECT_EQ(first_sas["emoji"], second_sas["emoji"]);
    EXPECT_EQ(first_sas["decimal"].size(), 3u);
    EXPECT_EQ(first_sas["decimal"], second_sas["decimal"]);

    STEP(first_confirm, first->send("confirm_sas"));
    STEP(second_confirm, second->send("confirm_sas"));
    STEP(first_done, first->wait(first_confirm));
    STEP(second_done, second->wait(second_confirm));
    EXPECT_EQ(first_done["emoji"], first_sas["emoji"]);
    EXPECT_EQ(second_done["emoji"], first_sas["emoji"]);

    const json expect = {{c.trust_field, true}};
    STEP(first_view, first->call("device_status", {{"device_id", second_device}, {"expect", expect}}));
    STEP(second_view, second->call("device_status", {{"device_id", first_device}, {"expect", expect}}));
    EXPECT_TRUE(first_view["verified"].get<bool>()) << first_view.dump();
    EXPECT_TRUE(second_view["verified"].get<bool>()) << second_view.dump();
}

INSTANTIATE_TEST_SUITE_P(OwnDevices, JsPeerSas,
                         ::testing::Values(SasCase{"Plain", false, "locally_verified"},
                                           // The first device signs the second with its self-signing key; the second
                                           // trusts the first through the master key the MACs covered.
                                           SasCase{"CrossSigned", true, "cross_signing_verified"}),
                         [](const ::testing::TestParamInfo<SasCase>& info) { return info.param.name; });

TEST_F(JsPeerScenario, CrossSigningWithPasswordStepThenSecretStorageAndKeyBackup) {
    // The server asks for the password on the first cross-signing upload, as real servers do.
    STEP(alice, start_peer("alice-1"));
    STEP(alice_ids, register_device(*alice, "alice"));
    STEP(cross, alice->call("bootstrap_cross_signing", {{"password", kPassword}}));
    EXPECT_EQ(cross["password_steps"], 1) << cross.dump();
    EXPECT_TRUE(cross["ready"].get<bool>()) << cross.dump();
    EXPECT_TRUE(cross["own_device"]["cross_signing_verified"].get<bool>()) << cross.dump();

    STEP(recovery, alice->call("setup_recovery"));
    EXPECT_TRUE(recovery["secret_storage_ready"].get<bool>()) << recovery.dump();
    ASSERT_TRUE(recovery["recovery_key"].is_string()) << recovery.dump();
    ASSERT_TRUE(recovery["backup_version"].is_string()) << recovery.dump();
    EXPECT_EQ(recovery["server_backup_version"], recovery["backup_version"]);

    // Keys of messages sent from now on go to the backup.
    STEP(room, alice->call("create_room", {{"name", "Заметки"}, {"encrypted", true}}));
    STEP(sent, alice->call("send", {{"room_id", room["room_id"]}, {"body", "в резервную копию"}}));
    STEP(backup, alice->call("wait_backup", {{"min_keys", 1}}, 45s));
    EXPECT_EQ(backup["version"], recovery["backup_version"]);
    EXPECT_GE(backup["count"].get<int>(), 1);
    EXPECT_EQ(backup["algorithm"], "m.megolm_backup.v1.curve25519-aes-sha2");

    // With the first device gone nobody can forward the room key: a new device reads the message
    // only through secret storage and the backup the server kept.
    alice->stop();
    STEP(later, start_peer("alice-2"));
    STEP(later_ids, login_device(*later, alice_ids["user_id"]));
    STEP(unlocked, later->call("use_recovery_key", {{"recovery_key", recovery["recovery_key"]}}));
    STEP(restored, later->call("restore_backup"));
    EXPECT_GE(restored["imported"].get<int>(), 1) << restored.dump();
    STEP(old, later->call("expect_message", {{"room_id", room["room_id"]}, {"body", "в резервную копию"}}));
    EXPECT_EQ(old["event_id"], sent["event_id"]);
    EXPECT_TRUE(old["encrypted"].get<bool>());
}

}  // namespace
}  // namespace kivo::interop
