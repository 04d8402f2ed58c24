// CryptoMachine: Olm to-device messages both ways, room keys out (sharing and rotation) and in,
// and Megolm encryption and decryption with the replay and sender checks.
#include <algorithm>
#include <thread>

#include "matrix/core/canonical_json.h"
#include "matrix/core/ids.h"
#include "matrix/crypto/machine/devices.h"
#include "matrix/crypto/machine/machine_impl.h"
#include "matrix/crypto/olm/olm_error.h"

namespace mx::crypto {

namespace {

Error dropped(CryptoError why, std::string text) { return crypto_error(why, std::move(text)); }

std::string device_key(const std::string& user, const std::string& device) { return user + "|" + device; }

}  // namespace

// ---- Olm ----

void CryptoMachine::Impl::add_olm_session(StoredOlmSession s) {
    // The sender's curve25519 key selects the list, and the entry is created here for a first
    // session. The session is saved before it is moved into the list, because `s` is empty
    // afterwards.
    auto& list = olm[s.sender_key];
    save_olm(s);
    list.push_front(std::move(s));
    // Keep the most recently used few; the rest are forgotten.
    while (list.size() > kMaxOlmSessionsPerDevice) {
        // Eviction removes the stored copy as well as the one in memory. With a limit of 4, adding
        // a fifth session at the front drops the one at the back, which is the least recently used
        // because receive_encrypted keeps the list sorted.
        erase("olm", list.back().session.session_id());
        list.pop_back();
    }
}

// Encrypts with the front session of the device's list, the one used or created last. It never
// creates a session: without one it fails with UnknownSession, and the caller has to go through
// get_missing_sessions and on_keys_claim first.
Result<json> CryptoMachine::Impl::olm_encrypt(const Device& d, std::string_view type, const json& content) {
    auto it = olm.find(d.curve25519);
    if (it == olm.end() || it->second.empty()) return fail(dropped(CryptoError::UnknownSession, "no Olm session"));
    StoredOlmSession& s = it->second.front();
    auto own = account.identity_keys();
    // The sender, recipient and key fields are what receive_encrypted checks on the other side, so
    // they tie the ciphertext to one pair of devices. The signed device keys let a recipient that
    // has not yet queried this device accept the message anyway.
    json payload{{"type", std::string(type)},
                 {"content", content},
                 {"sender", user},
                 {"sender_device", device},
                 {"recipient", d.user_id},
                 {"recipient_keys", {{"ed25519", d.ed25519}}},
                 {"keys", {{"ed25519", own.ed25519}}},
                 {"sender_device_keys", signed_device_keys()}};
    auto plain = SecretString::take(payload.dump());
    auto msg = s.session.encrypt(plain.view());
    if (!msg) return std::unexpected(msg.error());
    s.last_used_ms = now();
    // Stored before the message leaves: a crash must not fork the ratchet.
    save_olm(s);
    // The ciphertext is keyed by the recipient's curve25519 key, which is how receive_encrypted
    // finds the part meant for it.
    return json{{"algorithm", kOlmAlgorithm},
                {"sender_key", own.curve25519},
                {"ciphertext", {{d.curve25519, {{"type", msg->type}, {"body", msg->body}}}}}};
}

// Decrypts an Olm to-device message, checks it, and keeps the session change only if it passed.
Result<void> CryptoMachine::Impl::receive_encrypted(const std::string& sender, const json& content,
                                                    SyncResult& result) {
    auto& d = *this;
    auto own = d.account.identity_keys();
    if (get_string(content, "algorithm") != kOlmAlgorithm)
        return fail(dropped(CryptoError::Malformed, "unsupported to-device algorithm"));
    // The sender key, the part addressed to our own curve25519 key and a known type are all
    // needed. Type 0 is a pre-key message, which can start a session, and type 1 is a normal
    // message on an existing one.
    auto sender_key = get_string(content, "sender_key");
    const json* ciphertext = get_object(content, "ciphertext");
    const json* mine = ciphertext ? get_object(*ciphertext, own.curve25519) : nullptr;
    auto type = mine ? get_int(*mine, "type") : std::nullopt;
    auto body = mine ? get_string(*mine, "body") : std::nullopt;
    if (!sender_key || !type || !body || (*type != 0 && *type != 1))
        return fail(dropped(CryptoError::Malformed, "malformed Olm message"));

    // Find the session: an existing one, or a new inbound one for a pre-key message.
    std::optional<SecretString> plain;
    StoredOlmSession* existing = nullptr;
    std::optional<SecretString> before;  // pickle to roll back to when the payload fails the checks
    // operator[] may insert an empty list for a sender key not seen before, so the failure paths
    // below erase the entry again when it is still empty.
    auto& list = d.olm[*sender_key];
    for (auto& s : list) {
        // A pre-key message names the session it belongs to, so sessions that do not match are
        // skipped. A type 1 message gives no such hint and is tried against each session in turn.
        if (*type == 0 && !s.session.matches_inbound_from(*sender_key, *body)) continue;
        // Decrypting advances the ratchet, so the state is pickled first. If the payload is
        // rejected later, rollback puts this state back.
        auto snapshot = s.session.pickle(d.pickle_key);
        auto p = s.session.decrypt(static_cast<int>(*type), *body);
        if (p) {
            plain = std::move(*p);
            existing = &s;
            if (snapshot) before = std::move(*snapshot);
            break;
        }
    }
    std::optional<olm::OlmSession> created;
    // Only a pre-key message can open a session. The one-time key stays in the account for now, so
    // a message that fails the checks below does not use it up.
    if (!plain && *type == 0) {
        auto s = olm::OlmSession::create_inbound_from(d.account, *sender_key, *body);
        if (s) {
            auto p = s->decrypt(0, *body);
            if (p) {
                plain = std::move(*p);
                created = std::move(*s);
            }
        }
    }
    if (!plain) {
        if (list.empty()) d.olm.erase(*sender_key);
        // A wedged session: start a new one and tell the peer with an m.dummy, at most hourly.
        auto last = d.wedged.find(*sender_key);
        // needs_dummy makes get_missing_sessions claim a key even though a session exists, and
        // on_keys_claim then sends the m.dummy. The comparison is strict: after an attempt at time
        // 0, a failure at 3600000 ms changes nothing and one at 3600001 ms starts another attempt.
        if (last == d.wedged.end() || d.now() - last->second > kWedgedRetryMs) {
            d.wedged[*sender_key] = d.now();
            d.needs_dummy.insert(*sender_key);
        }
        return fail(dropped(CryptoError::Olm, "no Olm session could decrypt the message"));
    }

    // Undoes the ratchet step in memory. The store needs no undo, because save_olm runs only after
    // the checks have passed. A session in `created` simply goes out of scope.
    auto rollback = [&] {
        if (existing && before)
            if (auto restored = olm::OlmSession::unpickle(before->view(), d.pickle_key))
                existing->session = std::move(*restored);
        if (list.empty()) d.olm.erase(*sender_key);
    };
    auto payload = parse_json(plain->view());
    auto reject = [&](std::string why) -> Result<void> {
        rollback();
        return fail(dropped(CryptoError::Malformed, std::move(why)));
    };
    if (!payload || !payload->is_object()) return reject("Olm payload is not JSON");
    auto claimed_ed = payload->contains("keys") ? get_string((*payload)["keys"], "ed25519") : std::nullopt;
    const json* recipient_keys = get_object(*payload, "recipient_keys");
    // Decryption proves only which curve25519 key was used. These comparisons tie the payload to
    // the user the event names as sender, and to our user and ed25519 key, so a payload meant for
    // someone else cannot be passed on to us.
    if (get_string(*payload, "sender") != sender) return reject("Olm payload sender mismatch");
    if (get_string(*payload, "recipient") != d.user) return reject("Olm payload recipient mismatch");
    if (!recipient_keys || get_string(*recipient_keys, "ed25519") != own.ed25519)
        return reject("Olm payload recipient key mismatch");
    if (!claimed_ed) return reject("Olm payload without sender key");
    const json* sdk = get_object(*payload, "sender_device_keys");
    std::optional<Device> from_payload;
    // Embedded device keys are optional, but once present they must be valid and match both the
    // Olm sender key and the claimed ed25519 key. A bad set rejects the message even when the
    // device is already known.
    if (sdk) {
        auto sdk_device = get_string(*sdk, "device_id").value_or("");
        from_payload = parse_device_keys(sender, sdk_device, *sdk);
        if (!from_payload || from_payload->curve25519 != *sender_key || from_payload->ed25519 != *claimed_ed)
            return reject("Olm payload carries invalid device keys");
    }
    // The sender needs one of two proofs: a device in our own list with this curve25519 key, or
    // the signed keys from the payload. A listed device must also agree on the ed25519 key.
    const Device* known = d.device_by_curve(sender, *sender_key);
    if (known && known->ed25519 != *claimed_ed) return reject("Olm sender key does not match the device");
    if (!known && !from_payload) {
        rollback();
        return fail(dropped(CryptoError::UnknownSenderDevice, "to-device message from an unknown device"));
    }

    // Passed: keep the session (and drop the one-time key it used).
    if (created) {
        // Removing the one-time key comes before the session is stored, so a failure here still
        // rejects the message and leaves no session behind.
        if (auto r = d.account.remove_one_time_keys(*created); !r) return reject("one-time key already used");
        d.save_account();
        d.add_olm_session(StoredOlmSession{*sender_key, std::move(*created), d.now(), d.now()});
    } else {
        // The sort puts the latest session at the front, where olm_encrypt takes it, so replies
        // use the session the peer last used. Sorting moves the elements, so `existing` must not
        // be used after it; that is why the save comes first.
        existing->last_used_ms = d.now();
        d.save_olm(*existing);
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& a, const auto& b) { return a.last_used_ms > b.last_used_ms; });
    }
    // A successful message ends the hourly wait, so a later failure from this device can start
    // recovery at once.
    d.wedged.erase(*sender_key);
    // The session change is already kept at this point. An error from the content, such as a
    // malformed room key, is reported but does not roll the ratchet back.
    return d.handle_decrypted(sender, *sender_key, *payload, result);
}

// Routes a payload whose sender receive_encrypted has already checked, and must not be called with
// any other. Room keys are consumed here, dummies end here because decrypting them was their whole
// purpose, and other types are handed to the caller as events.
Result<void> CryptoMachine::Impl::handle_decrypted(const std::string& sender, const std::string& sender_key,
                                                   const json& payload, SyncResult& result) {
    auto type = get_string(payload, "type").value_or("");
    const json* content = get_object(payload, "content");
    if (!content) return fail(dropped(CryptoError::Malformed, "Olm payload without content"));
    const json* keys = get_object(payload, "keys");
    auto claimed_ed = keys ? get_string(*keys, "ed25519").value_or("") : std::string();
    if (type == "m.room_key") return handle_room_key(sender, sender_key, claimed_ed, *content, result);
    if (type == "m.dummy") return {};
    // "olm" names the device that sent it; only events that came through Olm carry it.
    result.to_device_events.push_back(json{{"sender", sender},
                                           {"type", type},
                                           {"content", *content},
                                           {"olm", {{"sender_key", sender_key}, {"sender_ed25519", claimed_ed}}}});
    return {};
}

// Turns an m.room_key into an inbound Megolm session tied to the room and to the Olm key that
// delivered it. decrypt_room_event_impl relies on that binding to decide who sent an event, so
// `sender_key` and `sender_ed` must come from a checked Olm message.
Result<void> CryptoMachine::Impl::handle_room_key(const std::string& sender, const std::string& sender_key,
                                                  const std::string& sender_ed, const json& content,
                                                  SyncResult& result) {
    auto room_id = get_string(content, "room_id");
    auto session_id = get_string(content, "session_id");
    auto session_key = get_string(content, "session_key");
    if (get_string(content, "algorithm") != kMegolmAlgorithm || !room_id || !session_id || !session_key ||
        !RoomId::parse(*room_id))
        return fail(dropped(CryptoError::Malformed, "malformed room key"));
    auto session = olm::MegolmInbound::from_session_key(*session_key);
    if (!session) return std::unexpected(session.error());
    // The id is computed from the key itself and compared with the claimed one, so a key cannot be
    // filed under another session's id.
    if (session->session_id() != *session_id) return fail(dropped(CryptoError::Malformed, "room key id mismatch"));
    auto it = inbound.find(*session_id);
    if (it != inbound.end()) {
        // Never let a later copy (or another sender) replace what we can already decrypt; a copy
        // from the backup gives way to the same session straight from its sender.
        bool replaces_backup = it->second.from_backup && it->second.room_id == *room_id &&
                               session->first_known_index() <= it->second.session.first_known_index();
        // Say the held session starts at index 5. From the same sender and room, a copy starting
        // at 5 or 8 is ignored, while one starting at 2 replaces it because it can read more. A
        // copy from another sender key is ignored, unless the held one came from the backup, is
        // for the same room and starts no earlier than the copy.
        if (!replaces_backup && (it->second.sender_key != sender_key || it->second.room_id != *room_id ||
                                 it->second.session.first_known_index() <= session->first_known_index()))
            return {};
        // emplace does not overwrite, so the old session has to go before the new one is inserted
        // below.
        inbound.erase(it);
    }
    InboundGroup g{*room_id, sender_key, sender_ed, std::move(*session)};
    save_inbound(g);
    inbound.emplace(*session_id, std::move(g));
    // The key has arrived after all, so the withheld code is dropped from memory and from the
    // store.
    if (withheld.erase(*session_id)) erase("withheld", *session_id);
    result.new_room_keys.push_back({*room_id, *session_id});
    (void)sender;
    return {};
}

// Records why a key was not sent. The code only changes which error decrypt_room_event reports and
// what withheld_code returns. A notice for a session we already hold is ignored, and a later
// notice for the same session overwrites the earlier code.
void CryptoMachine::Impl::handle_withheld(const std::string& sender, const json& content) {
    auto session_id = get_string(content, "session_id");
    auto code = get_string(content, "code");
    if (!session_id || !code || inbound.count(*session_id)) return;
    withheld[*session_id] = *code;
    put("withheld", *session_id, json{{"code", *code}, {"sender", sender}});
}

// Applies the device list changes and key counts first and the to-device messages after them, so
// messages are checked against the updated state. Problems with single messages are collected in
// `failures` instead of ending the call.
Result<SyncResult> CryptoMachine::receive_sync_changes(const SyncInput& input) {
    auto& d = *d_;
    SyncResult result;
    for (const auto& u : input.changed_users) {
        auto it = d.users.find(u);
        // Users we do not track are skipped, so a change notice never adds one. The old devices
        // stay usable while the list is outdated, and raising seq marks a new invalidation even
        // when the list was outdated already.
        if (it == d.users.end()) continue;
        it->second.outdated = true;
        ++it->second.seq;
        d.save_user(u);
    }
    for (const auto& u : input.left_users) {
        // Our own user is never dropped. For the others save_user runs after the erase, so it
        // finds the user already gone.
        if (u == d.user || !d.users.erase(u)) continue;
        d.save_user(u);
    }
    d.on_otk_counts(input.one_time_key_counts);
    // A missing list means the server said nothing and changes nothing. A list that is present but
    // lacks signed_curve25519, including an empty one, means that the fallback key was used and a
    // new one is wanted.
    if (input.unused_fallback_key_types && d.shared &&
        std::find(input.unused_fallback_key_types->begin(), input.unused_fallback_key_types->end(),
                  "signed_curve25519") == input.unused_fallback_key_types->end())
        d.fallback_wanted = true;
    // The previous fallback key is kept for an hour after the new one was published, so that
    // messages already on their way to it can still be read. The flag makes this run once per
    // published key.
    if (!d.fallback_forgotten && d.fallback_published_ms &&
        d.now() - *d.fallback_published_ms > kFallbackForgetAfterMs) {
        d.account.forget_old_fallback_key();
        d.fallback_forgotten = true;
        d.save_account();
    }

    if (!input.to_device.is_array()) return result;
    for (const auto& ev : input.to_device) {
        auto sender = get_string(ev, "sender");
        auto type = get_string(ev, "type");
        const json* content = get_object(ev, "content");
        if (!sender || !type || !content || !UserId::parse(*sender)) {
            result.failures.push_back({sender.value_or(""), type.value_or(""), "malformed to-device event"});
            continue;
        }
        if (*type == "m.room.encrypted") {
            // A barrier per message: one bad message never stops the others.
            Result<void> r;
            // JSON access can throw on values of an unexpected type. Catching here turns that into
            // one failure entry, and the loop goes on.
            try {
                r = d.receive_encrypted(*sender, *content, result);
            } catch (const std::exception&) {
                r = fail(dropped(CryptoError::Malformed, "malformed Olm message"));
            }
            if (!r) result.failures.push_back({*sender, *type, r.error().display()});
        } else if (*type == "m.room_key.withheld") {
            d.handle_withheld(*sender, *content);
        } else if (*type == "m.room_key" || *type == "m.forwarded_room_key" || *type == "m.secret.send") {
            // Keys and secrets are accepted only inside Olm.
            result.failures.push_back({*sender, *type, "unencrypted key material"});
        } else {
            json plain = ev;
            plain.erase("olm");  // a server cannot make a plain event look encrypted
            result.to_device_events.push_back(std::move(plain));
        }
    }
    return result;
}

// ---- sessions with other devices ----

std::optional<OutgoingRequest> CryptoMachine::get_missing_sessions(std::span<const std::string> users) {
    auto& d = *d_;
    json wanted = json::object();
    for (const auto& u : users) {
        auto it = d.users.find(u);
        if (it == d.users.end()) continue;
        for (const auto& [id, dev] : it->second.devices) {
            if (u == d.user && id == d.device) continue;
            // count is tested before operator[], so looking up a device without sessions does not
            // insert an empty list.
            bool has = d.olm.count(dev.curve25519) && !d.olm[dev.curve25519].empty();
            // A device with a session is skipped unless receive_encrypted marked it as wedged, in
            // which case a second session is wanted.
            if (has && !d.needs_dummy.count(dev.curve25519)) continue;
            // Each device is claimed at most once a minute: 59999 ms after the last claim it is
            // skipped, at 60000 ms it is asked for again. The "claim|" prefix keeps these times
            // apart from the "no_olm|" ones in the same map.
            auto last = d.no_olm_sent.find("claim|" + device_key(u, id));
            if (last != d.no_olm_sent.end() && d.now() - last->second < 60 * 1000) continue;
            // The time is noted when the request is built, not when it succeeds, so a device that
            // returns no usable key waits out the minute. on_keys_claim clears the entry once a
            // session exists.
            d.no_olm_sent["claim|" + device_key(u, id)] = d.now();
            wanted[u][id] = "signed_curve25519";
        }
    }
    if (wanted.empty()) return std::nullopt;
    std::string id = "claim-" + random_request_id();
    d.in_flight.insert(id);
    return OutgoingRequest{id, KeysClaim{json{{"one_time_keys", wanted}, {"timeout", 10000}}}};
}

// Creates an outbound session for each device that returned a properly signed one-time key.
// Entries that are malformed, unknown or badly signed are skipped one by one, so a bad one does
// not cost the other devices their sessions.
Result<void> CryptoMachine::Impl::on_keys_claim(const json& response) {
    const json* keys = get_object(response, "one_time_keys");
    if (!keys) return {};
    for (const auto& [u, devices] : keys->items()) {
        if (!devices.is_object()) continue;
        for (const auto& [device_id, by_key] : devices.items()) {
            // The keys used for the signature check and for the session come from our own device
            // list, not from the response.
            const Device* dev = find_device(u, device_id);
            if (!dev || !by_key.is_object() || by_key.empty()) continue;
            const json& key_obj = *by_key.begin();
            auto key = get_string(key_obj, "key");
            auto key_id = KeyId::make("ed25519", device_id);
            // The one-time key must be signed by the device it claims to belong to.
            if (!key || !key_id || !verify_json_signature(key_obj, u, *key_id, std::string_view(dev->ed25519)))
                continue;
            auto s = olm::OlmSession::create_outbound(account, dev->curve25519, *key);
            if (!s) continue;
            std::int64_t t = now();
            // Last use is set one millisecond ahead so that the new session wins ties. If an older
            // session receives a message in the same millisecond t, sorting by last use still
            // leaves the new one, at t + 1, in front.
            add_olm_session(StoredOlmSession{dev->curve25519, std::move(*s), t, t + 1});
            no_olm_sent.erase("claim|" + device_key(u, device_id));
            // The session just added is at the front, so the dummy is encrypted with it and shows
            // the peer the replacement. It is passed with `handed_out` false because this method
            // returns no requests; it waits among the stored ones.
            if (needs_dummy.erase(dev->curve25519)) {
                auto content = olm_encrypt(*dev, "m.dummy", json::object());
                if (content) to_device("m.room.encrypted", json{{u, {{device_id, *content}}}}, false);
            }
        }
    }
    return {};
}

std::size_t CryptoMachine::olm_session_count(const std::string& curve25519) const {
    auto it = d_->olm.find(curve25519);
    return it == d_->olm.end() ? 0 : it->second.size();
}

// ---- Megolm out ----

Result<std::vector<OutgoingRequest>> CryptoMachine::share_room_key(const std::string& room_id,
                                                                   std::span<const std::string> users,
                                                                   const EncryptionSettings& settings) {
    auto& d = *d_;
    // These pointers refer to entries in `users`, so nothing below may change that map while they
    // are in use.
    std::vector<const Device*> recipients;
    std::vector<const Device*> excluded;
    for (const auto& u : users) {
        auto it = d.users.find(u);
        if (it == d.users.end()) continue;
        for (const auto& [id, dev] : it->second.devices) {
            // Our own device gets no to-device copy; it receives its inbound session directly
            // during rotation.
            if (u == d.user && id == d.device) continue;
            (d.eligible(dev) ? recipients : excluded).push_back(&dev);
        }
    }

    auto it = d.outbound.find(room_id);
    bool rotate = it == d.outbound.end();
    if (!rotate) {
        const OutboundGroup& g = it->second;
        // The limits come from the settings passed in, while the visibility is compared with the
        // one stored at the last share. With a limit of 100 messages, the call made after the
        // 100th message rotates. A newly added recipient does not cause a rotation.
        rotate = d.now() - g.created_ms >= settings.rotation_period_ms || g.messages >= settings.rotation_period_msgs ||
                 g.settings.history_visibility != settings.history_visibility;
        // A device that had the key and is no longer a recipient (left, removed, lost trust).
        for (const auto& [u, devs] : g.shared_with)
            for (const auto& dev_id : devs)
                if (std::none_of(recipients.begin(), recipients.end(),
                                 [&](const Device* r) { return r->user_id == u && r->device_id == dev_id; }))
                    rotate = true;
    }
    if (rotate) {
        // The old outbound session is replaced only after every step that can fail, so an error
        // here leaves it in place.
        auto session = olm::MegolmOutbound::create();
        if (!session) return std::unexpected(session.error());
        auto key = session->session_key();
        if (!key) return std::unexpected(key.error());
        auto in = olm::MegolmInbound::from_session_key(key->view());
        if (!in) return std::unexpected(in.error());
        auto own = d.account.identity_keys();
        // An inbound copy under our own keys lets this device decrypt its own events. It is made
        // before the first message, so it covers the session from the start.
        InboundGroup mine{room_id, own.curve25519, own.ed25519, std::move(*in)};
        d.save_inbound(mine);
        d.inbound.erase(session->session_id());
        d.inbound.emplace(session->session_id(), std::move(mine));
        if (it != d.outbound.end()) d.outbound.erase(it);
        // The new group starts with empty shared_with and withheld_to, so every recipient gets the
        // new key and every excluded device is notified again.
        it = d.outbound.emplace(room_id, OutboundGroup{std::move(*session), d.now(), 0, settings, {}, {}}).first;
    }
    OutboundGroup& g = it->second;
    g.settings = settings;

    std::vector<OutgoingRequest> out;
    auto key = g.session.session_key();
    if (!key) return std::unexpected(key.error());
    json room_key{{"algorithm", kMegolmAlgorithm},
                  {"room_id", room_id},
                  {"session_id", g.session.session_id()},
                  {"session_key", std::string(key->view())}};
    json batch = json::object();
    std::size_t in_batch = 0;
    json withheld = json::object();
    // Collects one notice per device. They leave together in a single m.room_key.withheld request
    // at the end, and unlike the key itself they are not Olm-encrypted.
    auto withhold = [&](const Device& dev, const char* code, const char* reason) {
        withheld[dev.user_id][dev.device_id] = json{{"algorithm", kMegolmAlgorithm},
                                                    {"room_id", room_id},
                                                    {"session_id", g.session.session_id()},
                                                    {"sender_key", d.account.identity_keys().curve25519},
                                                    {"code", code},
                                                    {"reason", reason}};
    };
    for (const Device* dev : recipients) {
        // A device that already has this session's key is skipped, so repeated calls send only
        // what is new.
        if (g.shared_with.count(dev->user_id) && g.shared_with[dev->user_id].count(dev->device_id)) continue;
        auto content = d.olm_encrypt(*dev, "m.room_key", room_key);
        if (!content) {
            // The device is not added to shared_with, so the next call tries it again. The time is
            // kept per device without the room, so a device gets at most one such notice an hour
            // across rooms.
            auto k = "no_olm|" + device_key(dev->user_id, dev->device_id);
            auto last = d.no_olm_sent.find(k);
            if (last == d.no_olm_sent.end() || d.now() - last->second > kNoOlmNoticeMs) {
                d.no_olm_sent[k] = d.now();
                withhold(*dev, "m.no_olm", "Unable to establish a secure channel.");
            }
            continue;
        }
        batch[dev->user_id][dev->device_id] = *content;
        // The device counts as served once its message is in the batch. That is enough because
        // to_device stores the request until it is accepted.
        g.shared_with[dev->user_id].insert(dev->device_id);
        // Splits the messages into requests of at most 100 devices: 250 recipients give 100, 100
        // and 50. std::exchange hands over the full batch and leaves an empty one, and the
        // remainder is sent after the loop.
        if (++in_batch == kMaxDevicesPerToDevice) {
            out.push_back(d.to_device("m.room.encrypted", std::exchange(batch, json::object())));
            in_batch = 0;
        }
    }
    if (in_batch) out.push_back(d.to_device("m.room.encrypted", batch));
    for (const Device* dev : excluded) {
        // An excluded device is told once per session. The entry does not block it: if it becomes
        // eligible later, it moves to `recipients` and gets the key.
        if (g.withheld_to[dev->user_id].count(dev->device_id)) continue;
        g.withheld_to[dev->user_id].insert(dev->device_id);
        withhold(*dev, "m.unverified", "The sender has disabled encrypting to unverified devices.");
    }
    if (!withheld.empty()) out.push_back(d.to_device("m.room_key.withheld", withheld));
    d.save_outbound(room_id, g);
    return out;
}

// Encrypts with the room's current session and fails when there is none. The rotation limits are
// checked only in share_room_key, so that call has to come before sending for them to take effect.
Result<json> CryptoMachine::encrypt_room_event(const std::string& room_id, std::string_view type, const json& content) {
    auto& d = *d_;
    auto it = d.outbound.find(room_id);
    if (it == d.outbound.end()) return fail(make_error(ErrorKind::InvalidState, "room key not shared"));
    // The room id goes inside the encrypted payload, where decrypt_room_event_impl compares it
    // with the room the event arrived in.
    json payload{{"type", std::string(type)}, {"content", content}, {"room_id", room_id}};
    auto plain = SecretString::take(payload.dump());
    auto ct = it->second.session.encrypt(plain.view());
    if (!ct) return std::unexpected(ct.error());
    // The count feeds the message limit in share_room_key. Saving after each message keeps the
    // stored ratchet level with what was sent, so that a restart does not reuse an index.
    ++it->second.messages;
    d.save_outbound(room_id, it->second);
    return json{{"algorithm", kMegolmAlgorithm},
                {"sender_key", d.account.identity_keys().curve25519},
                {"ciphertext", *ct},
                {"session_id", it->second.session.session_id()},
                {"device_id", d.device}};
}

// Makes the next share_room_key create a new session. The inbound copy stays, so events already
// sent remain readable.
void CryptoMachine::discard_room_key(const std::string& room_id) {
    if (d_->outbound.erase(room_id)) d_->erase("megolm_out", room_id);
}

std::optional<std::uint32_t> CryptoMachine::outbound_message_index(const std::string& room_id) const {
    auto it = d_->outbound.find(room_id);
    if (it == d_->outbound.end()) return std::nullopt;
    return it->second.session.message_index();
}

std::optional<std::string> CryptoMachine::outbound_session_id(const std::string& room_id) const {
    auto it = d_->outbound.find(room_id);
    if (it == d_->outbound.end()) return std::nullopt;
    return it->second.session.session_id();
}

// ---- Megolm in ----

std::optional<std::string> CryptoMachine::withheld_code(const std::string& session_id) const {
    auto it = d_->withheld.find(session_id);
    if (it == d_->withheld.end()) return std::nullopt;
    return it->second;
}

Result<DecryptedRoomEvent> CryptoMachine::decrypt_room_event(const std::string& room_id, const json& event) {
    try {
        return decrypt_room_event_impl(room_id, event, nullptr);
    } catch (const std::exception&) {
        return fail(dropped(CryptoError::Malformed, "malformed encrypted event"));
    }
}

// Checks one event and records its message index. `done` is the decryption result from a worker
// thread, or null to decrypt here; every check below applies in both cases.
Result<DecryptedRoomEvent> CryptoMachine::decrypt_room_event_impl(const std::string& room_id, const json& event,
                                                                  const Result<olm::MegolmPlaintext>* done) {
    auto& d = *d_;
    const json* content = get_object(event, "content");
    auto sender = get_string(event, "sender");
    auto event_id = get_string(event, "event_id");
    auto ciphertext = content ? get_string(*content, "ciphertext") : std::nullopt;
    auto session_id = content ? get_string(*content, "session_id") : std::nullopt;
    if (!content || !sender || !event_id || !ciphertext || !session_id ||
        get_string(*content, "algorithm") != kMegolmAlgorithm)
        return fail(dropped(CryptoError::Malformed, "malformed encrypted event"));

    auto it = d.inbound.find(*session_id);
    // Without a session the withheld code takes precedence over the plain missing key error, so
    // the caller can tell a refusal from a key that may still arrive.
    if (it == d.inbound.end()) {
        auto w = d.withheld.find(*session_id);
        if (w != d.withheld.end()) return fail(dropped(CryptoError::Withheld, "room key withheld: " + w->second));
        return fail(dropped(CryptoError::UnknownSession, "missing room key"));
    }
    const InboundGroup& g = it->second;
    if (g.room_id != room_id) return fail(dropped(CryptoError::Malformed, "room key belongs to another room"));
    auto plain = done ? *done : g.session.decrypt(*ciphertext);
    if (!plain) {
        // The session is known but starts after this message, which gets its own error because an
        // earlier copy of the key could still help.
        if (olm::olm_error_name(plain.error()) == "UNKNOWN_MESSAGE_INDEX")
            return fail(dropped(CryptoError::UnknownMessageIndex, "unknown message index"));
        return std::unexpected(plain.error().context("decrypt event"));
    }
    auto payload = parse_json(plain->plaintext.view());
    if (!payload || !payload->is_object())
        return fail(dropped(CryptoError::Malformed, "decrypted payload is not JSON"));
    auto type = get_string(*payload, "type");
    const json* inner = get_object(*payload, "content");
    if (!type || !inner) return fail(dropped(CryptoError::Malformed, "decrypted payload without type or content"));
    if (get_string(*payload, "room_id") != room_id)
        return fail(dropped(CryptoError::Malformed, "decrypted payload is for another room"));

    EncryptionInfo info;
    info.sender = *sender;
    info.sender_curve25519 = g.sender_key;
    info.session_id = *session_id;
    info.message_index = plain->message_index;
    // Keys from the backup do not prove who made them, so the event is decrypted but marked as not
    // authenticated.
    info.authenticated = !g.from_backup;
    auto own = d.account.identity_keys();
    // Our own device is matched by its Olm key and needs no lookup in the device list.
    if (*sender == d.user && g.sender_key == own.curve25519) {
        info.sender_device = d.device;
        info.from_cross_signed_device = true;
    } else {
        // The session must have come from a device of the user named in the event. Otherwise a key
        // sent by one user could vouch for events that carry another user's name.
        const Device* dev = d.device_by_curve(*sender, g.sender_key);
        if (!dev || dev->ed25519 != g.sender_ed25519)
            return fail(
                dropped(CryptoError::UnknownSenderDevice, "room key does not come from a device of the sender"));
        // The iterator is used without a check, which relies on a device found for the sender
        // implying an entry in `users`.
        auto uk = d.users.find(*sender);
        // Cross-signing is required only of users who have published a master key. For the others
        // the flag in `info` just reports the device's state.
        if (uk->second.has_cross_signing() && !dev->cross_signed)
            return fail(dropped(CryptoError::SenderDeviceNotCrossSigned, "sender device is not cross-signed"));
        info.sender_device = dev->device_id;
        info.from_cross_signed_device = dev->cross_signed;
    }

    // An index may be used by one event only. If index 7 of a session was recorded for event A,
    // decrypting A again succeeds, while event B at index 7 is a replay. Recording comes after the
    // other checks, so a rejected event does not occupy an index.
    auto key = std::make_pair(*session_id, plain->message_index);
    auto seen = d.seen.find(key);
    if (seen != d.seen.end() && seen->second != *event_id)
        return fail(dropped(CryptoError::Replay, "message index already used by another event"));

    if (seen == d.seen.end()) {
        d.seen[key] = *event_id;
        d.put("seen", *session_id + "|" + std::to_string(plain->message_index),
              json{{"session", *session_id}, {"index", plain->message_index}, {"event_id", *event_id}});
    }
    // The result keeps the outer fields of the event and replaces only its type and content with
    // the decrypted ones.
    DecryptedRoomEvent out;
    out.event = event;
    out.event["type"] = *type;
    out.event["content"] = *inner;
    out.info = std::move(info);
    return out;
}

// Returns one result per event, in input order. Threads are used only for larger batches, and a
// failed event does not affect the others.
std::vector<Result<DecryptedRoomEvent>> CryptoMachine::decrypt_room_events(const std::string& room_id,
                                                                           std::span<const json> events,
                                                                           unsigned workers) {
    std::vector<Result<DecryptedRoomEvent>> out;
    out.reserve(events.size());
    // The libolm step (signature check, ratchet) runs on worker threads, each with its own copy of
    // the sessions; every check and every recorded index is done here, in order.
    struct Job {
        std::string session_id;
        std::string ciphertext;
        // Empty when no worker produced a result, which makes the final loop decrypt the event
        // itself.
        std::optional<Result<olm::MegolmPlaintext>> result;
    };
    std::vector<std::optional<Job>> jobs(events.size());
    std::map<std::string, SecretString> pickles;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const json* content = get_object(events[i], "content");
        auto ct = content ? get_string(*content, "ciphertext") : std::nullopt;
        auto sid = content ? get_string(*content, "session_id") : std::nullopt;
        // Events that are malformed, lack a session or belong to another room get no job. The
        // final loop still handles them and produces the proper error.
        if (!ct || !sid) continue;
        auto it = d_->inbound.find(*sid);
        if (it == d_->inbound.end() || it->second.room_id != room_id) continue;
        // Each session is pickled once, however many events use it.
        if (!pickles.count(*sid)) {
            auto p = it->second.session.pickle(d_->pickle_key);
            if (!p) continue;
            pickles.emplace(*sid, std::move(*p));
        }
        jobs[i] = Job{*sid, *ct, std::nullopt};
    }
    // One worker is allowed per started block of 256 events, up to the number requested and at
    // least one: 255 events give 1, 256 allow 2, 1000 allow 4. With a single worker the threaded
    // part is skipped and everything is decrypted in the final loop.
    workers = std::max(1u, std::min<unsigned>(workers, static_cast<unsigned>(events.size() / 256 + 1)));
    if (workers > 1) {
        // Rounded up so that the chunks cover every event. 1000 events and 3 workers give chunks
        // of 334, that is 0 to 334, 334 to 668 and 668 to 1000, the last one cut off by std::min.
        const std::size_t chunk = (events.size() + workers - 1) / workers;
        const SecretBytes& key = d_->pickle_key;
        // No lock is needed: each worker writes only the jobs in its own range, and `pickles` and
        // `key` are only read while the threads run.
        auto work = [&](std::size_t begin, std::size_t end) {
            std::map<std::string, olm::MegolmInbound> copies;
            for (std::size_t i = begin; i < end; ++i) {
                if (!jobs[i]) continue;
                auto c = copies.find(jobs[i]->session_id);
                if (c == copies.end()) {
                    auto s = olm::MegolmInbound::unpickle(pickles.at(jobs[i]->session_id).view(), key);
                    // A session that cannot be restored leaves the result empty, so the event
                    // falls back to decryption in the final loop.
                    if (!s) continue;
                    c = copies.emplace(jobs[i]->session_id, std::move(*s)).first;
                }
                jobs[i]->result = c->second.decrypt(jobs[i]->ciphertext);
            }
        };
        std::vector<std::thread> threads;
        for (unsigned w = 1; w < workers; ++w)
            threads.emplace_back(work, std::min(events.size(), w * chunk), std::min(events.size(), (w + 1) * chunk));
        // The calling thread takes the first chunk itself. All threads are joined before any
        // result is read.
        work(0, std::min(events.size(), chunk));
        for (auto& t : threads) t.join();
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        try {
            // Running in input order matters for the replay check: if two events in the batch
            // share an index, the first to pass the checks claims it and the other is rejected.
            const Result<olm::MegolmPlaintext>* done = jobs[i] && jobs[i]->result ? &*jobs[i]->result : nullptr;
            out.push_back(decrypt_room_event_impl(room_id, events[i], done));
        } catch (const std::exception&) {
            out.push_back(fail(dropped(CryptoError::Malformed, "malformed encrypted event")));
        }
    }
    return out;
}

}  // namespace mx::crypto
