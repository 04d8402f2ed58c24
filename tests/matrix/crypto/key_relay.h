/*
 * Answers a machine's key uploads, queries, claims and to-device messages out of in-memory maps,
 * and carries each answer back to the machine that asked. All machines driven through one KeyRelay
 * share those maps, which is how they find each other's keys. To-device content waits in the
 * receiver's inbox until that receiver calls sync. A machine has to be pumped once before others
 * can query or claim its keys. Signatures are not checked here, so a test can put crafted JSON
 * straight into the public maps.
 */
#pragma once
// A tiny in-memory stand-in for the key endpoints of a homeserver, so CryptoMachines can be driven
// deterministically (fake clock, crafted input). The real server is used by the integration tests.
#include <map>
#include <string>
#include <vector>

#include "matrix/core/json.h"
#include "matrix/crypto/machine/crypto_machine.h"

namespace test_relay {

using json = nlohmann::ordered_json;
using mx::crypto::CryptoMachine;

struct KeyRelay {
    // One-time keys are kept in upload order. The fallback is a single slot that a later upload
    // overwrites, and an empty id in it means there is none.
    struct DeviceState {
        json keys;
        std::vector<std::pair<std::string, json>> otks;
        std::pair<std::string, json> fallback;
        std::vector<json> inbox;
    };
    std::map<std::string, std::map<std::string, DeviceState>> users;
    // handle only reads these two, so a test that wants cross-signing keys in query answers has to
    // fill them itself.
    std::map<std::string, json> masters, self_signing;

    json handle(const std::string& user, const std::string& device, const mx::crypto::RequestBody& body) {
        if (auto* up = std::get_if<mx::crypto::KeysUpload>(&body)) {
            auto& d = users[user][device];
            // Each part is stored only when present, so an upload of one-time keys alone leaves
            // the device keys untouched.
            if (up->body.contains("device_keys")) d.keys = up->body["device_keys"];
            if (up->body.contains("one_time_keys"))
                for (auto& [id, k] : up->body["one_time_keys"].items()) d.otks.emplace_back(id, k);
            if (up->body.contains("fallback_keys"))
                for (auto& [id, k] : up->body["fallback_keys"].items()) d.fallback = {id, k};
            return json{{"one_time_key_counts", {{"signed_curve25519", d.otks.size()}}}};
        }
        if (auto* q = std::get_if<mx::crypto::KeysQuery>(&body)) {
            json dk = json::object(), mk = json::object(), sk = json::object();
            for (const auto& u : q->users) {
                dk[u] = json::object();
                // A device that so far only received messages has an entry with null keys and is
                // left out. A user without devices still gets an empty object.
                for (auto& [id, d] : users[u])
                    if (!d.keys.is_null()) dk[u][id] = d.keys;
                if (masters.count(u)) mk[u] = masters[u];
                if (self_signing.count(u)) sk[u] = self_signing[u];
            }
            return json{{"device_keys", dk}, {"master_keys", mk}, {"self_signing_keys", sk}};
        }
        if (auto* c = std::get_if<mx::crypto::KeysClaim>(&body)) {
            json out = json::object();
            for (auto& [u, devs] : c->body["one_time_keys"].items())
                for (auto& [id, alg] : devs.items()) {
                    auto& d = users[u][id];
                    // A one-time key is given out once, oldest first, and the fallback any number
                    // of times. With one key and a fallback, the first claim gets the key and each
                    // later one the fallback. With neither, the device is missing from the answer.
                    if (!d.otks.empty()) {
                        out[u][id][d.otks.front().first] = d.otks.front().second;
                        d.otks.erase(d.otks.begin());
                    } else if (!d.fallback.first.empty()) {
                        out[u][id][d.fallback.first] = d.fallback.second;
                    }
                }
            return json{{"one_time_keys", out}};
        }
        // The last kind of request handled. std::get throws for any other, so a new request type
        // shows up at once as an exception.
        auto& td = std::get<mx::crypto::ToDevice>(body);
        for (auto& [u, devs] : td.messages.items())
            for (auto& [id, content] : devs.items())
                users[u][id].inbox.push_back(json{{"sender", user}, {"type", td.event_type}, {"content", content}});
        return json::object();
    }

    // Sends everything the machine asks for until it asks for nothing.
    void pump(CryptoMachine& m) {
        // An answer can lead to new requests, so the machine is asked again. Five rounds keep one
        // that never goes quiet from hanging the test.
        for (int round = 0; round < 5; ++round) {
            auto reqs = m.outgoing_requests();
            if (reqs.empty()) return;
            // Pending changes are taken and dropped before the requests count as sent, as there is
            // no store here to write them to.
            m.take_changes();
            for (auto& r : reqs) (void)m.mark_request_as_sent(r.id, handle(m.user_id(), m.device_id(), r.body));
        }
    }
    void send(CryptoMachine& m, const std::vector<mx::crypto::OutgoingRequest>& reqs) {
        m.take_changes();
        for (auto& r : reqs) (void)m.mark_request_as_sent(r.id, handle(m.user_id(), m.device_id(), r.body));
    }
    // One "sync" for the machine: its inbox and key count.
    mx::Result<mx::crypto::SyncResult> sync(CryptoMachine& m, std::vector<std::string> changed = {}) {
        auto& d = users[m.user_id()][m.device_id()];
        mx::crypto::SyncInput in;
        in.to_device = json::array();
        // Events are delivered in arrival order and then cleared, so each reaches the machine
        // once.
        for (auto& e : d.inbox) in.to_device.push_back(e);
        d.inbox.clear();
        in.changed_users = std::move(changed);
        in.one_time_key_counts["signed_curve25519"] = static_cast<std::int64_t>(d.otks.size());
        return m.receive_sync_changes(in);
    }
    // Tracks `users`, queries them and opens Olm sessions; then shares the room key.
    std::vector<mx::crypto::OutgoingRequest> prepare_room(CryptoMachine& m, const std::string& room,
                                                          std::vector<std::string> members,
                                                          mx::crypto::EncryptionSettings settings = {}) {
        // The order matters: tracking makes the pump query the members' devices, the claim needs
        // those devices, and the room key needs the sessions that the claim opens.
        m.update_tracked_users(members);
        pump(m);
        if (auto claim = m.get_missing_sessions(members)) send(m, {*claim});
        pump(m);
        auto shared = m.share_room_key(room, members, settings);
        // The room key requests are returned unsent, so the caller passes them to send or alters
        // them first. A failed share also gives an empty list.
        return shared ? *shared : std::vector<mx::crypto::OutgoingRequest>{};
    }
};

}  // namespace test_relay
