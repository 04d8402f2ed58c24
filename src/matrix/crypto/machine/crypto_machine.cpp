// CryptoMachine: account, persistence, key upload, device lists and the request bookkeeping.
// Olm and Megolm message handling is in room_keys.cpp.
#include <algorithm>

#include "matrix/core/base64.h"
#include "matrix/core/canonical_json.h"
#include "matrix/core/ids.h"
#include "matrix/core/random.h"
#include "matrix/crypto/machine/devices.h"
#include "matrix/crypto/machine/machine_impl.h"

namespace mx::crypto {

namespace {

Error state_error(std::string text) { return crypto_error(CryptoError::Other, std::move(text)); }

// Returns nothing for a deletion record, for text that is not JSON (the false argument makes the
// parser report that instead of throwing) and for JSON that is not an object, so load() can skip
// all three alike.
std::optional<json> parse_record(const CryptoRecord& r) {
    if (!r.value) return std::nullopt;
    auto j = json::parse(r.value->view(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

std::int64_t int_or(const json& j, std::string_view key, std::int64_t dflt) { return get_int(j, key).value_or(dflt); }

json sets_to_json(const std::map<std::string, std::set<std::string>>& m) {
    json out = json::object();
    for (const auto& [user, devices] : m) out[user] = devices;
    return out;
}

// The inverse of sets_to_json. An entry is created only when a string is inserted, so a user
// stored with an empty array does not come back, and null or a non-object gives an empty map.
std::map<std::string, std::set<std::string>> sets_from_json(const json* j) {
    std::map<std::string, std::set<std::string>> out;
    if (!j || !j->is_object()) return out;
    for (const auto& [user, devices] : j->items())
        if (devices.is_array())
            for (const auto& d : devices)
                if (d.is_string()) out[user].insert(d.get<std::string>());
    return out;
}

}  // namespace

std::string random_request_id() { return random_url_safe(24); }

// A missing, zero or negative rotation value leaves the default in place, so a room state with
// "rotation_period_msgs": 0 cannot ask for a session that is already used up.
EncryptionSettings EncryptionSettings::from_state(const json& content, std::string history_visibility) {
    EncryptionSettings s;
    if (auto ms = get_int(content, "rotation_period_ms"); ms && *ms > 0) s.rotation_period_ms = *ms;
    if (auto n = get_int(content, "rotation_period_msgs"); n && *n > 0) s.rotation_period_msgs = *n;
    s.history_visibility = std::move(history_visibility);
    return s;
}

// ---- persistence ----

void CryptoMachine::Impl::put(std::string kind, std::string id, const json& value) {
    // Only appends: two saves of the same record leave two entries in the queue, and the later one
    // must win when they are stored.
    changes.push_back({std::move(kind), std::move(id), SecretString::take(value.dump())});
}
void CryptoMachine::Impl::put_secret(std::string kind, std::string id, SecretString value) {
    changes.push_back({std::move(kind), std::move(id), std::move(value)});
}
void CryptoMachine::Impl::erase(std::string kind, std::string id) {
    changes.push_back({std::move(kind), std::move(id), std::nullopt});
}

void CryptoMachine::Impl::save_account() {
    auto pickle = account.pickle(pickle_key);
    if (!pickle) return;  // only fails on a libolm bug; the previous pickle stays
    json j{{"user_id", user},
           {"device_id", device},
           {"pickle", std::string(pickle->view())},
           {"shared", shared},
           {"fallback_forgotten", fallback_forgotten}};
    if (fallback_published_ms) j["fallback_published_ms"] = *fallback_published_ms;
    put("account", "account", j);
}

// Writes the current state of the user, or a deletion when the user is no longer in the map, so
// callers change `users` first and save afterwards.
void CryptoMachine::Impl::save_user(const std::string& user_id) {
    auto it = users.find(user_id);
    if (it == users.end()) {
        erase("user", user_id);
        return;
    }
    json devices = json::object();
    // Stores the published JSON, not the parsed fields, because load() runs parse_device_keys and
    // is_cross_signed on it again. The cross_signed flag itself is therefore not stored.
    for (const auto& [id, d] : it->second.devices) devices[id] = d.keys;
    json j{{"outdated", it->second.outdated}, {"devices", devices}};
    if (it->second.master_key) j["master"] = *it->second.master_key;
    if (it->second.self_signing_key) j["self_signing"] = *it->second.self_signing_key;
    put("user", user_id, j);
}

void CryptoMachine::Impl::save_olm(const StoredOlmSession& s) {
    auto pickle = s.session.pickle(pickle_key);
    if (!pickle) return;
    put("olm", s.session.session_id(),
        json{{"sender_key", s.sender_key},
             {"pickle", std::string(pickle->view())},
             {"created", s.created_ms},
             {"last_used", s.last_used_ms}});
}

// The origin is kept as text, and load() sets from_backup only for exactly "backup". Changing that
// word here without changing load() would turn backed-up sessions into ordinary ones.
void CryptoMachine::Impl::save_inbound(const InboundGroup& g) {
    auto pickle = g.session.pickle(pickle_key);
    if (!pickle) return;
    put("megolm_in", g.session.session_id(),
        json{{"room_id", g.room_id},
             {"sender_key", g.sender_key},
             {"sender_ed25519", g.sender_ed25519},
             {"source", g.from_backup ? "backup" : "olm"},
             {"pickle", std::string(pickle->view())}});
}

// Filed under the room id, not the session id, so a new session for the room overwrites the record
// of the previous one. Both user sets are stored to keep what is known about who got the key.
void CryptoMachine::Impl::save_outbound(const std::string& room_id, const OutboundGroup& g) {
    auto pickle = g.session.pickle(pickle_key);
    if (!pickle) return;
    put("megolm_out", room_id,
        json{{"pickle", std::string(pickle->view())},
             {"created", g.created_ms},
             {"messages", g.messages},
             {"rotation_period_ms", g.settings.rotation_period_ms},
             {"rotation_period_msgs", g.settings.rotation_period_msgs},
             {"history_visibility", g.settings.history_visibility},
             {"shared_with", sets_to_json(g.shared_with)},
             {"withheld_to", sets_to_json(g.withheld_to)}});
}

// Only to-device messages are stored. Key uploads and queries are left out because they can be
// built again from the account's unpublished keys and the users' outdated flags.
void CryptoMachine::Impl::save_pending(const OutgoingRequest& r) {
    const auto* td = std::get_if<ToDevice>(&r.body);
    if (!td) return;
    put("outgoing", r.id, json{{"type", td->event_type}, {"txn_id", td->txn_id}, {"messages", td->messages}});
}

// ---- construction ----

CryptoMachine::CryptoMachine(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the public header only
// declares that type.
CryptoMachine::~CryptoMachine() = default;

const std::string& CryptoMachine::user_id() const { return d_->user; }
const std::string& CryptoMachine::device_id() const { return d_->device; }
olm::IdentityKeys CryptoMachine::identity_keys() const { return d_->account.identity_keys(); }

Result<std::unique_ptr<CryptoMachine>> CryptoMachine::create(std::string user_id, std::string device_id,
                                                             const Clock& clock) {
    auto account = olm::OlmAccount::create();
    if (!account) return std::unexpected(account.error());
    auto impl = std::make_unique<Impl>(clock, std::move(*account));
    impl->user = std::move(user_id);
    impl->device = std::move(device_id);
    // The key must be set before save_account(), which pickles under it. It is queued as its own
    // record because load() cannot unpickle anything without it.
    impl->pickle_key = olm::new_pickle_key();
    impl->put_secret("meta", "pickle_key", SecretString(base64_encode_unpadded(impl->pickle_key.bytes())));
    impl->save_account();
    // The own user is tracked from the start, so that keys_queries(), which walks only this map,
    // can ask for our own devices and cross-signing keys too.
    impl->users[impl->user] = UserKeys{};
    impl->save_user(impl->user);
    return std::unique_ptr<CryptoMachine>(new CryptoMachine(std::move(impl)));
}

Result<std::unique_ptr<CryptoMachine>> CryptoMachine::load(std::string user_id, std::string device_id,
                                                           std::span<const CryptoRecord> records, const Clock& clock) {
    const CryptoRecord* key_rec = nullptr;
    const CryptoRecord* account_rec = nullptr;
    // The pickle key and the account are looked up in a first pass because the records may come in
    // any order and the sessions in the second pass need the key.
    for (const auto& r : records) {
        if (r.kind == "meta" && r.id == "pickle_key") key_rec = &r;
        if (r.kind == "account" && r.id == "account") account_rec = &r;
    }
    if (!key_rec || !account_rec || !key_rec->value) return fail(state_error("no stored account"));
    auto key_bytes = base64_decode(key_rec->value->view());
    if (!key_bytes) return fail(state_error("stored pickle key is malformed"));
    auto pickle_key = SecretBytes::take(*key_bytes);
    auto acc = parse_record(*account_rec);
    if (!acc) return fail(state_error("stored account is malformed"));
    // Checked before unpickling, so that the state of one device is never continued under another
    // user or device id. A missing field compares unequal and fails as well.
    if (get_string(*acc, "user_id") != user_id || get_string(*acc, "device_id") != device_id)
        return fail(state_error("stored account belongs to another device"));
    auto account = olm::OlmAccount::unpickle(get_string(*acc, "pickle").value_or(""), pickle_key);
    if (!account) return std::unexpected(account.error());

    auto impl = std::make_unique<Impl>(clock, std::move(*account));
    auto& d = *impl;
    d.user = std::move(user_id);
    d.device = std::move(device_id);
    d.pickle_key = std::move(pickle_key);
    d.shared = get_bool(*acc, "shared").value_or(false);
    d.fallback_forgotten = get_bool(*acc, "fallback_forgotten").value_or(true);
    if (auto ms = get_int(*acc, "fallback_published_ms")) d.fallback_published_ms = *ms;

    for (const auto& r : records) {
        // The pickle key record is looked at again here, but its kind matches none of the branches
        // below, and neither does the account's.
        auto j = parse_record(r);
        if (!j) continue;
        // A record that no longer loads is skipped: one bad session must not lock the account.
        if (r.kind == "user") {
            UserKeys uk;
            uk.outdated = get_bool(*j, "outdated").value_or(true);
            if (auto m = get_string(*j, "master")) uk.master_key = *m;
            if (auto s = get_string(*j, "self_signing")) uk.self_signing_key = *s;
            if (const json* devs = get_object(*j, "devices"))
                for (const auto& [id, keys] : devs->items())
                    if (auto dev = parse_device_keys(r.id, id, keys)) {
                        // Worked out again from the stored JSON and the self-signing key read just
                        // above, so that key has to be parsed before the devices.
                        dev->cross_signed = uk.self_signing_key && is_cross_signed(keys, r.id, *uk.self_signing_key);
                        uk.devices.emplace(id, std::move(*dev));
                    }
            d.users[r.id] = std::move(uk);
        } else if (r.kind == "olm") {
            auto s = olm::OlmSession::unpickle(get_string(*j, "pickle").value_or(""), d.pickle_key);
            if (!s) continue;
            StoredOlmSession so{get_string(*j, "sender_key").value_or(""), std::move(*s), int_or(*j, "created", 0),
                                int_or(*j, "last_used", 0)};
            d.olm[so.sender_key].push_back(std::move(so));
        } else if (r.kind == "megolm_in") {
            auto s = olm::MegolmInbound::unpickle(get_string(*j, "pickle").value_or(""), d.pickle_key);
            if (!s) continue;
            // Copied out first because the session is moved from in the same call that uses the id
            // as the map key.
            std::string id = s->session_id();
            d.inbound.emplace(
                id, InboundGroup{get_string(*j, "room_id").value_or(""), get_string(*j, "sender_key").value_or(""),
                                 get_string(*j, "sender_ed25519").value_or(""), std::move(*s),
                                 get_string(*j, "source") == "backup"});
        } else if (r.kind == "megolm_out") {
            auto s = olm::MegolmOutbound::unpickle(get_string(*j, "pickle").value_or(""), d.pickle_key);
            if (!s) continue;
            OutboundGroup g{std::move(*s), int_or(*j, "created", 0), int_or(*j, "messages", 0), {}, {}, {}};
            // The freshly built settings serve as their own fallback: a record without these
            // fields keeps the defaults of EncryptionSettings.
            g.settings.rotation_period_ms = int_or(*j, "rotation_period_ms", g.settings.rotation_period_ms);
            g.settings.rotation_period_msgs = int_or(*j, "rotation_period_msgs", g.settings.rotation_period_msgs);
            g.settings.history_visibility = get_string(*j, "history_visibility").value_or("shared");
            g.shared_with = sets_from_json(get_object(*j, "shared_with"));
            g.withheld_to = sets_from_json(get_object(*j, "withheld_to"));
            d.outbound.emplace(r.id, std::move(g));
        } else if (r.kind == "seen") {
            auto sid = get_string(*j, "session");
            auto idx = get_int(*j, "index");
            auto ev = get_string(*j, "event_id");
            // The pair of session id and message index is the key and the event id the value, so
            // for each index it is known which event used it. A record lacking one of the three is
            // dropped.
            if (sid && idx && ev) d.seen[{*sid, static_cast<std::uint32_t>(*idx)}] = *ev;
        } else if (r.kind == "withheld") {
            d.withheld[r.id] = get_string(*j, "code").value_or("m.unavailable");
        } else if (r.kind == "outgoing") {
            // A restored message goes into pending but not into in_flight, so the next
            // outgoing_requests() hands it out again. It keeps its old transaction id, which lets
            // the server recognise a repeat of a message it already took.
            auto type = get_string(*j, "type");
            auto txn = get_string(*j, "txn_id");
            const json* messages = get_object(*j, "messages");
            if (type && txn && messages) d.pending[r.id] = OutgoingRequest{r.id, ToDevice{*type, *txn, *messages}};
        }
    }
    // Records arrive in no particular order, so the most recently used session of each sender key
    // is put first again.
    for (auto& [key, list] : d.olm)
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return a.last_used_ms > b.last_used_ms; });
    if (!d.users.count(d.user)) d.users[d.user] = UserKeys{};
    return std::unique_ptr<CryptoMachine>(new CryptoMachine(std::move(impl)));
}

// Hands the queue over and leaves it empty, so each change is returned once and the caller is then
// responsible for it. The order is that of the changes: a put followed by an erase of the same id
// must end as a deletion.
std::vector<CryptoRecord> CryptoMachine::take_changes() { return std::exchange(d_->changes, {}); }

// ---- devices ----

const Device* CryptoMachine::Impl::device_by_curve(const std::string& user_id, const std::string& curve25519) const {
    // Scans the devices because the map is keyed by device id, not by key. The pointer refers into
    // `users` and dangles once on_keys_query() replaces that user's devices.
    auto it = users.find(user_id);
    if (it == users.end()) return nullptr;
    for (const auto& [id, dev] : it->second.devices)
        if (dev.curve25519 == curve25519) return &dev;
    return nullptr;
}

const Device* CryptoMachine::Impl::find_device(const std::string& user_id, const std::string& device_id) const {
    auto it = users.find(user_id);
    if (it == users.end()) return nullptr;
    auto d = it->second.devices.find(device_id);
    return d == it->second.devices.end() ? nullptr : &d->second;
}

// Cross-signed, or owned by a legacy account that has no cross-signing at all.
bool CryptoMachine::Impl::eligible(const Device& d) const {
    // This device never counts as a recipient of its own messages, while other devices of the same
    // account go through the checks below like anyone else's.
    if (d.user_id == user && d.device_id == device) return false;
    if (std::find(d.algorithms.begin(), d.algorithms.end(), kMegolmAlgorithm) == d.algorithms.end()) return false;
    auto it = users.find(d.user_id);
    if (it == users.end()) return false;
    return !it->second.has_cross_signing() || d.cross_signed;
}

std::vector<Device> CryptoMachine::user_devices(const std::string& user_id) const {
    std::vector<Device> out;
    auto it = d_->users.find(user_id);
    if (it != d_->users.end())
        for (const auto& [id, dev] : it->second.devices) out.push_back(dev);
    return out;
}

void CryptoMachine::update_tracked_users(std::span<const std::string> users) {
    for (const auto& u : users) {
        // A user already tracked is left alone, since a fresh UserKeys would throw away the known
        // devices. Ids that do not parse are never tracked and so never reach a query.
        if (d_->users.count(u) || !UserId::parse(u)) continue;
        d_->users[u] = UserKeys{};
        d_->save_user(u);
    }
}

bool CryptoMachine::has_outdated_users(std::span<const std::string> users) const {
    // Users who are not tracked do not count as outdated, so update_tracked_users() has to run
    // first for the answer to cover them.
    for (const auto& u : users) {
        auto it = d_->users.find(u);
        if (it != d_->users.end() && it->second.outdated) return true;
    }
    return false;
}

// ---- requests ----

OutgoingRequest CryptoMachine::Impl::to_device(std::string type, json messages, bool handed_out) {
    // One id serves as both request id and transaction id. With handed_out set the caller sends
    // the request itself, and the in_flight entry stops outgoing_requests() from returning it a
    // second time; otherwise it waits there for the next call. The stored record stays until the
    // request is marked as sent.
    std::string id = random_request_id();
    OutgoingRequest r{id, ToDevice{std::move(type), id, std::move(messages)}};
    pending[id] = r;
    if (handed_out) in_flight.insert(id);
    save_pending(r);
    return r;
}

json CryptoMachine::Impl::signed_device_keys() const {
    auto ids = account.identity_keys();
    // All fields have to be in place before sign_json runs, because the signature covers them; one
    // added afterwards would make it invalid.
    json keys{{"user_id", user},
              {"device_id", device},
              {"algorithms", {kOlmAlgorithm, kMegolmAlgorithm}},
              {"keys", {{"curve25519:" + device, ids.curve25519}, {"ed25519:" + device, ids.ed25519}}}};
    auto key_id = KeyId::make("ed25519", device);
    if (!key_id) return keys;
    const auto& acc = account;
    auto signer = [&acc](std::string_view canonical) { return acc.sign(canonical); };
    auto signed_keys = sign_json(std::move(keys), user, *key_id, signer);
    return signed_keys ? *signed_keys : json();
}

std::optional<OutgoingRequest> CryptoMachine::Impl::keys_upload() {
    // One upload at a time: on_keys_upload() marks whatever is unpublished at that moment as
    // published, so keys generated while an upload runs would be marked without having been sent.
    if (std::any_of(in_flight.begin(), in_flight.end(), [](const auto& id) { return id.starts_with("upload-"); }))
        return std::nullopt;
    auto otks = account.one_time_keys();
    if (!otks) return std::nullopt;
    bool changed = false;
    // New keys only when none wait for upload: a retry after a crash sends the very same keys.
    if (otks->empty()) {
        // Fills the server up to half of what the account can hold. With a maximum of 100 the
        // target is 50, so a count of 20 generates 30 keys. Before the first upload an unknown
        // count is taken as 0; after it, an unknown count generates nothing until the server
        // reports one.
        std::int64_t target = static_cast<std::int64_t>(account.max_one_time_keys() / 2);
        std::optional<std::int64_t> count = server_otk_count;
        if (!shared && !count) count = 0;
        if (count && *count < target) {
            if (!account.generate_one_time_keys(static_cast<std::size_t>(target - *count))) return std::nullopt;
            changed = true;
            otks = account.one_time_keys();
        }
    }
    auto fallback = account.unpublished_fallback_key();
    if (!fallback) return std::nullopt;
    // A fallback key is made for the first upload or on request, and only when none is waiting.
    // After a failed upload the waiting one is sent again instead.
    if (fallback->empty() && (!shared || fallback_wanted)) {
        if (!account.generate_fallback_key()) return std::nullopt;
        changed = true;
        fallback = account.unpublished_fallback_key();
    }
    // Queued before the request is returned, so the private halves can be stored before the server
    // hands out the public ones.
    if (changed) save_account();
    // The first upload goes on even without one-time or fallback keys, because the device keys
    // still have to be published.
    if (shared && otks->empty() && fallback->empty()) return std::nullopt;

    auto key_id = KeyId::make("ed25519", device);
    if (!key_id) return std::nullopt;
    const auto& acc = account;
    auto signer = [&acc](std::string_view canonical) { return acc.sign(canonical); };
    json body = json::object();
    if (!shared) body["device_keys"] = signed_device_keys();
    auto sign_key = [&](const std::string& key, bool is_fallback) -> std::optional<json> {
        json k{{"key", key}};
        // The flag is set before signing so that the signature covers it.
        if (is_fallback) k["fallback"] = true;
        auto s = sign_json(std::move(k), user, *key_id, signer);
        return s ? std::optional<json>(*s) : std::nullopt;
    };
    json one_time = json::object();
    for (const auto& [id, key] : *otks)
        if (auto s = sign_key(key, false)) one_time[id] = *s;
    body["one_time_keys"] = one_time;
    if (!fallback->empty()) {
        json fb = json::object();
        for (const auto& [id, key] : *fallback)
            if (auto s = sign_key(key, true)) fb[id] = *s;
        body["fallback_keys"] = fb;
    }
    // The prefix is what the in-flight check above and mark_request_as_sent_impl() go by. The
    // request is not put into pending: after a failure the next call builds it again from the keys
    // still unpublished.
    std::string id = "upload-" + random_request_id();
    in_flight.insert(id);
    return OutgoingRequest{id, KeysUpload{std::move(body)}};
}

Result<void> CryptoMachine::Impl::on_keys_upload(const json& response) {
    // Has to be read before mark_keys_as_published(), after which the key no longer shows up as
    // unpublished.
    bool had_fallback = account.unpublished_fallback_key().value_or(std::map<std::string, std::string>{}).size() > 0;
    account.mark_keys_as_published();
    shared = true;
    if (had_fallback) {
        fallback_published_ms = now();
        fallback_forgotten = false;
        fallback_wanted = false;
    }
    // A counts object without signed_curve25519 means the server has none left, so the next
    // keys_upload() refills. Without a counts object the previous number stays.
    if (const json* counts = get_object(response, "one_time_key_counts"))
        server_otk_count = get_int(*counts, "signed_curve25519").value_or(0);
    save_account();
    return {};
}

void CryptoMachine::Impl::on_otk_counts(const std::map<std::string, std::int64_t>& counts) {
    if (counts.empty()) return;  // no count in this response: keep the last one
    auto it = counts.find("signed_curve25519");
    server_otk_count = it == counts.end() ? 0 : it->second;
}

std::vector<OutgoingRequest> CryptoMachine::Impl::keys_queries() {
    // Users in a query that is still running are not asked for again. One who is invalidated
    // meanwhile stays outdated and is picked up once that query has been answered or has failed.
    std::set<std::string> busy;
    for (const auto& [id, seqs] : query_seq)
        for (const auto& [u, s] : seqs) busy.insert(u);
    std::vector<OutgoingRequest> out;
    std::map<std::string, std::uint64_t> batch;
    auto flush = [&] {
        if (batch.empty()) return;
        json device_keys = json::object();
        std::vector<std::string> list;
        for (const auto& [u, s] : batch) {
            device_keys[u] = json::array();
            list.push_back(u);
        }
        std::string id = "query-" + random_request_id();
        // Remembers the seq each user had when asked. If it was 3 then and is 4 when the answer
        // arrives, on_keys_query() ignores the answer for that user and the next query asks again.
        query_seq[id] = batch;
        in_flight.insert(id);
        out.push_back({id, KeysQuery{list, json{{"device_keys", device_keys}, {"timeout", 10000}}}});
        batch.clear();
    };
    for (const auto& [u, keys] : users) {
        if (!keys.outdated || busy.count(u)) continue;
        batch[u] = keys.seq;
        if (batch.size() == kMaxUsersPerQuery) flush();
    }
    // Sends the last, partly filled batch; it does nothing when the loop ended exactly on a full
    // one or found nobody.
    flush();
    return out;
}

Result<void> CryptoMachine::Impl::on_keys_query(const std::string& id, const json& response) {
    // Taken out first, so the users are no longer busy whatever happens below. An unknown id
    // yields an empty map and the loop has nothing to do.
    auto seqs = query_seq[id];
    query_seq.erase(id);
    const json* all_devices = get_object(response, "device_keys");
    const json* masters = get_object(response, "master_keys");
    const json* selfs = get_object(response, "self_signing_keys");
    for (const auto& [u, seq] : seqs) {
        auto it = users.find(u);
        // Invalidated again while the query ran: the answer may predate the change.
        if (it == users.end() || it->second.seq != seq) continue;
        UserKeys& uk = it->second;
        auto cs = parse_cross_signing(u, masters ? get_object(*masters, u) : nullptr,
                                      selfs ? get_object(*selfs, u) : nullptr);
        // Set before the devices are read, since their cross_signed flags are checked against this
        // new self-signing key. Keys missing from the answer are cleared.
        uk.master_key = cs.master;
        uk.self_signing_key = cs.self_signing;
        std::map<std::string, Device> fresh;
        if (const json* devs = all_devices ? get_object(*all_devices, u) : nullptr) {
            for (const auto& [device_id, keys] : devs->items()) {
                auto dev = parse_device_keys(u, device_id, keys);
                if (!dev) continue;
                auto old = uk.devices.find(device_id);
                // A device id never changes its keys; a changed key is ignored, the old keys stay.
                if (old != uk.devices.end() && old->second.ed25519 != dev->ed25519) {
                    fresh.emplace(device_id, old->second);
                    continue;
                }
                dev->cross_signed = uk.self_signing_key && is_cross_signed(keys, u, *uk.self_signing_key);
                fresh.emplace(device_id, std::move(*dev));
            }
        }
        // Replaces the whole map: a device the answer does not list is gone, and pointers from
        // find_device() or device_by_curve() for this user become invalid.
        uk.devices = std::move(fresh);
        uk.outdated = false;
        save_user(u);
    }
    return {};
}

std::vector<OutgoingRequest> CryptoMachine::outgoing_requests() {
    std::vector<OutgoingRequest> out;
    if (auto up = d_->keys_upload()) out.push_back(std::move(*up));
    for (auto& q : d_->keys_queries()) out.push_back(std::move(q));
    // Devices whose session broke get a new one (and an m.dummy over it).
    if (!d_->needs_dummy.empty()) {
        // needs_dummy holds curve25519 keys, while claims are made by user, so the owners are
        // looked up first. A user with two such devices is listed twice.
        std::vector<std::string> owners;
        for (const auto& [u, uk] : d_->users)
            for (const auto& [id, dev] : uk.devices)
                if (d_->needs_dummy.count(dev.curve25519)) owners.push_back(u);
        if (!owners.empty())
            if (auto claim = get_missing_sessions(owners)) out.push_back(std::move(*claim));
    }
    // This covers messages newly queued, restored by load() or marked as failed. A copy goes out
    // and the original stays in pending until it is confirmed.
    for (const auto& [id, r] : d_->pending)
        if (!d_->in_flight.count(id)) {
            d_->in_flight.insert(id);
            out.push_back(r);
        }
    return out;
}

void CryptoMachine::mark_request_as_failed(const std::string& request_id) {
    // A to-device message is still in pending and becomes available again by this alone. For a
    // query the second erase is needed too, or its users would stay busy and never be asked for
    // again.
    d_->in_flight.erase(request_id);
    d_->query_seq.erase(request_id);
}

Result<void> CryptoMachine::mark_request_as_sent(const std::string& request_id, const json& response) {
    try {
        return mark_request_as_sent_impl(request_id, response);
    } catch (const std::exception&) {
        // An unexpected JSON type in the response throws. The in_flight entry is already gone by
        // then; dropping the query as well lets its still outdated users be asked for again.
        d_->query_seq.erase(request_id);
        return fail(crypto_error(CryptoError::Malformed, "malformed key response"));
    }
}

Result<void> CryptoMachine::mark_request_as_sent_impl(const std::string& request_id, const json& response) {
    d_->in_flight.erase(request_id);
    // Pending messages are matched by id before the prefixes are looked at, because their random
    // ids carry none. Their response body is not used, and an id that fits nothing is accepted
    // without effect.
    if (d_->pending.erase(request_id)) {
        d_->erase("outgoing", request_id);
        return {};
    }
    if (request_id.starts_with("upload-")) return d_->on_keys_upload(response);
    if (request_id.starts_with("query-")) return d_->on_keys_query(request_id, response);
    if (request_id.starts_with("claim-")) return d_->on_keys_claim(response);
    return {};
}

}  // namespace mx::crypto
