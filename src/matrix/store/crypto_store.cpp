/*
 * Keeps crypto records in one table, where the kind is readable, the id is a keyed hash and the
 * value is sealed together with the real id. attach() prepares the table and checks its schema
 * version through get() and apply(), the same paths that ordinary records take. Writing goes
 * through payload() and seal, reading through open and unpack(), and both sides must build the row
 * key and the associated data alike.
 */
#include "matrix/store/crypto_store.h"

#include <charconv>

#include "matrix/store/store_error.h"

namespace mx::store {

namespace {

std::string aad_table(std::string_view kind) { return "crypto_items/" + std::string(kind); }

// The NUL keeps the two parts apart: kind "ab" with id "c" and kind "a" with id "bc" would
// otherwise give the same key.
Bytes row_key(const StoreCipher& cipher, std::string_view kind, std::string_view id) {
    std::string s(kind);
    s.push_back('\0');
    s.append(id);
    return cipher.index_key(s);
}

// The id travels inside the sealed value: the table only has its hash.
SecretBytes payload(std::string_view id, const SecretString& value) {
    // Id, one NUL, then the value: a 2-byte id and a 5-byte value make 8 bytes. The id itself must
    // hold no NUL, since unpack() cuts at the first one.
    SecretBytes out(id.size() + 1 + value.size());
    std::copy(id.begin(), id.end(), out.data());
    out.data()[id.size()] = 0;
    std::copy(value.view().begin(), value.view().end(), out.data() + id.size() + 1);
    return out;
}

kivo::Result<CryptoRecord> unpack(const StoreCipher& cipher, std::string kind, const Bytes& key, const Bytes& sealed) {
    auto plain = cipher.open(aad_table(kind), key, sealed);
    if (!plain) return std::unexpected(plain.error());
    auto secret = SecretBytes::take(*plain);
    // Only a view into secret, which must stay alive until both parts are copied out.
    std::string_view all(reinterpret_cast<const char*>(secret.data()), secret.size());
    auto nul = all.find('\0');
    if (nul == std::string_view::npos) return store_fail("malformed crypto record");
    // Later NULs belong to the value and are kept.
    return CryptoRecord{std::move(kind), std::string(all.substr(0, nul)), SecretString(all.substr(nul + 1))};
}

// The leading number, 0 when there is none (an unreadable version is not a newer one).
int stored_version(const SecretString& text) {
    // from_chars leaves this 0 when the text does not start with a number.
    int v = 0;
    std::from_chars(text.view().data(), text.view().data() + text.view().size(), v);
    return v;
}

}  // namespace

kivo::Result<std::unique_ptr<CryptoStore>> CryptoStore::attach(StateStore& state) {
    auto& db = state.database();
    if (auto r = db.exec("CREATE TABLE IF NOT EXISTS crypto_items (kind TEXT NOT NULL, id BLOB NOT NULL,"
                         " value BLOB NOT NULL, PRIMARY KEY (kind, id)) WITHOUT ROWID");
        !r)
        return std::unexpected(r.error());
    std::unique_ptr<CryptoStore> store(new CryptoStore(state));
    // A version row that cannot be opened is an error here. Only a missing one counts as a new
    // store.
    auto version = store->get("schema", "version");
    if (!version) return std::unexpected(version.error());
    if (!*version) {
        std::vector<CryptoRecord> init{{"schema", "version", SecretString(std::to_string(kSchemaVersion))}};
        if (auto r = store->apply(init); !r) return std::unexpected(r.error());
    } else if (stored_version(**version) > kSchemaVersion) {
        // An equal, older or unreadable version is accepted and left as it is.
        return store_fail("crypto store was written by a newer version");
    }
    return store;
}

// Writes or deletes the records in order, so the last one wins when two share a kind and id. An
// empty list returns before the database is touched.
kivo::Result<void> CryptoStore::apply(const std::vector<CryptoRecord>& records) {
    if (records.empty()) return {};
    auto& db = state_.database();
    const auto& cipher = state_.cipher();
    // Must come before the transaction: SQLite does not change this setting inside one.
    if (auto r = db.exec("PRAGMA synchronous = FULL"); !r) return std::unexpected(r.error());
    // Declared before tx and therefore destroyed after it, so the setting goes back once the
    // transaction object is gone, on the error returns too.
    struct Restore {
        Database& db;
        ~Restore() { (void)db.exec("PRAGMA synchronous = NORMAL"); }
    } restore{db};
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    auto put = db.prepare("INSERT OR REPLACE INTO crypto_items (kind, id, value) VALUES (?1, ?2, ?3)");
    auto del = db.prepare("DELETE FROM crypto_items WHERE kind = ?1 AND id = ?2");
    if (!put) return std::unexpected(put.error());
    if (!del) return std::unexpected(del.error());
    for (const auto& rec : records) {
        // Deleting needs the same key as writing, because the table does not hold the id itself.
        Bytes key = row_key(cipher, rec.kind, rec.id);
        if (rec.value) {
            auto plain = payload(rec.id, *rec.value);
            Bytes sealed = cipher.seal(aad_table(rec.kind), key, plain.bytes());
            put->reset();
            put->bind(1, rec.kind).bind(2, key).bind(3, sealed);
            if (auto r = put->exec(); !r) return std::unexpected(r.error());
        } else {
            del->reset();
            del->bind(1, rec.kind).bind(2, key);
            if (auto r = del->exec(); !r) return std::unexpected(r.error());
        }
    }
    return tx->commit();
}

// Returns the records in no set order and leaves out the store's own version row. One record that
// cannot be opened fails the whole load.
kivo::Result<std::vector<CryptoRecord>> CryptoStore::load_all() {
    auto stmt = state_.database().prepare("SELECT kind, id, value FROM crypto_items WHERE kind <> 'schema'");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<CryptoRecord> out;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto rec = unpack(state_.cipher(), std::string(stmt->column_text(0)), to_bytes(stmt->column_blob(1)),
                          to_bytes(stmt->column_blob(2)));
        if (!rec) return std::unexpected(rec.error().context("load crypto store"));
        out.push_back(std::move(*rec));
    }
    return out;
}

// Three outcomes: an error, an empty optional when there is no such row, or the value.
kivo::Result<std::optional<SecretString>> CryptoStore::get(std::string_view kind, std::string_view id) {
    auto stmt = state_.database().prepare("SELECT value FROM crypto_items WHERE kind = ?1 AND id = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    Bytes key = row_key(state_.cipher(), kind, id);
    stmt->bind(1, kind).bind(2, key);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<SecretString>();
    auto rec = unpack(state_.cipher(), std::string(kind), key, to_bytes(stmt->column_blob(0)));
    if (!rec) return std::unexpected(rec.error());
    // unpack() fills the value whenever it succeeds, so this dereference holds.
    return std::optional<SecretString>(std::move(*rec->value));
}

}  // namespace mx::store
