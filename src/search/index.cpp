#include "search/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/files.h"
#include "core/utf8.h"
#include "search/log.h"
#include "search/text.h"

#ifdef KIVO_SEARCH_HAVE_PLATFORM
#include "platform/platform.h"
#endif

namespace kivo::search {
namespace fs = std::filesystem;
namespace {

// Fixed known plaintext that proves a database belongs to the current key.
constexpr std::array<std::uint8_t, 4> kKeyProbe = {'k', 'i', 'v', 'o'};

constexpr const char* kPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;";
// Crawling writes hundreds of scattered term, event-index and full-text pages per batch. A larger
// page cache keeps them from being re-read, and checkpointing every 32000 pages (128 MB of log)
// instead of 1000 copies a page rewritten by successive batches into the database once instead of
// each time (measured at 1M messages: 9% fewer bytes written than at 16000 pages, which was a
// sixth fewer than 4000; 64000 saved 7% more but doubles the log on disk and the checkpoint that
// a search then waits for). Neither changes what a commit guarantees.
constexpr const char* kTuning = "PRAGMA cache_size=-32768; PRAGMA wal_autocheckpoint=32000; PRAGMA temp_store=MEMORY;";

constexpr const char* kSchema = R"sql(
    BEGIN;
    CREATE TABLE meta(id INTEGER PRIMARY KEY CHECK(id = 1), probe BLOB NOT NULL);
    CREATE TABLE message(
        id INTEGER PRIMARY KEY,
        event BLOB NOT NULL UNIQUE,
        room BLOB NOT NULL,
        sender BLOB NOT NULL,
        ts INTEGER NOT NULL,
        kinds INTEGER NOT NULL,
        digest BLOB NOT NULL,
        tokens TEXT NOT NULL,
        payload BLOB NOT NULL
    );
    CREATE INDEX message_ts ON message(ts DESC, id DESC);
    CREATE INDEX message_room_ts ON message(room, ts DESC, id DESC);
    CREATE INDEX message_sender_ts ON message(sender, ts DESC, id DESC);
    CREATE VIRTUAL TABLE message_fts USING fts5(tokens, content='message', content_rowid='id', tokenize='ascii');
    CREATE TRIGGER message_ai AFTER INSERT ON message BEGIN
        INSERT INTO message_fts(rowid, tokens) VALUES (new.id, new.tokens);
    END;
    CREATE TRIGGER message_ad AFTER DELETE ON message BEGIN
        INSERT INTO message_fts(message_fts, rowid, tokens) VALUES ('delete', old.id, old.tokens);
    END;
    CREATE TRIGGER message_au AFTER UPDATE OF tokens ON message BEGIN
        INSERT INTO message_fts(message_fts, rowid, tokens) VALUES ('delete', old.id, old.tokens);
        INSERT INTO message_fts(rowid, tokens) VALUES (new.id, new.tokens);
    END;
    CREATE TABLE term(token TEXT PRIMARY KEY, word BLOB NOT NULL, frequency INTEGER NOT NULL) WITHOUT ROWID;
    CREATE TABLE sender(id BLOB PRIMARY KEY, payload BLOB NOT NULL) WITHOUT ROWID;
    CREATE TABLE crawl(room BLOB PRIMARY KEY, state BLOB NOT NULL) WITHOUT ROWID;
)sql";

// Each step brings an index of the version before it to the next one, keeping every row.
constexpr std::array<const char*, 1> kUpgrades = {
    // 1 -> 2: a sender filter walks the sender's messages instead of reading every match's row.
    "CREATE INDEX IF NOT EXISTS message_sender_ts ON message(sender, ts DESC, id DESC);",
};
static_assert(kUpgrades.size() + 1 == kSchemaVersion);

ProtectFn default_protect() {
#ifdef KIVO_SEARCH_HAVE_PLATFORM
    return
        [](std::span<const std::uint8_t> data, bool protect) { return kivo::platform::dpapi_transform(data, protect); };
#else
    return [](std::span<const std::uint8_t>, bool) -> Result<std::vector<std::uint8_t>> {
        return fail("защита данных недоступна");
    };
#endif
}

void remove_files(const fs::path& db) {
    std::error_code ec;
    fs::remove(db, ec);
    fs::remove(fs::path(db.native() + "-wal"), ec);
    fs::remove(fs::path(db.native() + "-shm"), ec);
}

// Makes the database file and the companions SQLite gives its permissions to private: the file is
// created by us (0600, never through a symlink) before SQLite opens it, and older files are narrowed.
Result<void> restrict_index_files(const fs::path& db) {
    auto fd = open_private_file(db);
    if (!fd) return fail(fd.error());
    ::close(*fd);
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path companion = db.native() + suffix;
        const int cfd = ::open(companion.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (cfd < 0) continue;
        ::fchmod(cfd, 0600);
        ::close(cfd);
    }
    return {};
}

// Proof that the files hold no index of ours any more (another key, a broken file): only then are
// they deleted. Anything else (busy, a newer schema, a folder that cannot be reached) keeps them.
struct BrokenIndex {};

Error broken(Error e) { return Error::with_payload(e.display(), BrokenIndex{}); }

bool is_broken(const Error& e) { return e.payload<BrokenIndex>() != nullptr; }

// A failed statement counts as proof only when SQLite says the file is not a database or damaged.
Error db_error(sql::Connection& conn, Error e) {
    const int code = sqlite3_extended_errcode(conn.handle()) & 0xff;
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT ? broken(std::move(e)) : std::move(e);
}

// How long a connection waits for another one (a crawler batch, a second process) to let go.
constexpr int kBusyTimeoutMs = 5000;

// The new key is stored before anything is deleted; a key that cannot be stored is an error, or
// the index would be built under a key the next start cannot read.
Result<Key32> new_index_key(const fs::path& folder, const ProtectFn& protect, std::string_view reason) {
    Key32 key{};
    random_bytes(key);
    auto blob = protect(key, true);
    if (!blob) {
        crypto::wipe(key);
        return fail(std::move(blob.error()).context("ключ индекса не сохранён"));
    }
    auto written = write_file_atomic(folder / kKeyFileName,
                                     std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
    if (!written) {
        crypto::wipe(key);
        return fail(std::move(written.error()).context("ключ индекса не сохранён"));
    }
    const fs::path db = folder / kDatabaseFileName;
    std::error_code ec;
    if (fs::exists(db, ec)) index_log()->warn("поиск: индекс сброшен: {}", reason);
    // Data under the old key can no longer be read; its log would only resurrect it.
    remove_files(db);
    return key;
}

}  // namespace

void IndexState::clear() {
    conn.reset();
    terms.clear();
    term_words.invalidate();
    term_lookup.clear();
    term_by_word.clear();
    senders.clear();
    message_total = 0;
    pending_frequency.clear();
}

Result<void> write_frequencies(sql::Connection& conn, IndexState& state) {
    // In token order, so the term table's pages are visited once each, front to back.
    std::vector<std::pair<std::string_view, std::int64_t>> raises;
    raises.reserve(state.pending_frequency.size());
    for (const auto& [position, amount] : state.pending_frequency)
        raises.emplace_back(state.terms[position].token, amount);
    std::sort(raises.begin(), raises.end());
    auto stmt = conn.cached("UPDATE term SET frequency = frequency + ? WHERE token = ?");
    if (!stmt) return fail(stmt.error());
    for (const auto& [token, amount] : raises) {
        stmt->bind(1, amount).bind(2, token);
        if (auto r = stmt->step(); !r) return fail(r.error());
        stmt->reset();
    }
    return {};
}

Result<Key32> load_index_key(const fs::path& folder, const ProtectFn& protect) {
    const fs::path file = folder / kKeyFileName;
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (!fs::exists(status)) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            return fail(Error(ec.message()).context("ключ индекса не читается"));
        return new_index_key(folder, protect, "нет ключа");
    }
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return fail("ключ индекса не читается");
    auto plain = protect(blob, false);
    if (plain && plain->size() == 32) {
        Key32 key{};
        std::memcpy(key.data(), plain->data(), key.size());
        crypto::wipe(*plain);
        return key;
    }
    if (plain) {
        crypto::wipe(*plain);
        return new_index_key(folder, protect, "ключ не подходит");
    }
    // Unprotect failed: a foreign or damaged key when the key store itself works, else the store is
    // unavailable right now and the key (and the index under it) must be kept for a later start.
    const std::array<std::uint8_t, 4> sample = kKeyProbe;
    auto sealed = protect(sample, true);
    if (!sealed) return fail(std::move(sealed.error()).context("хранилище ключей недоступно"));
    auto reopened = protect(*sealed, false);
    if (!reopened) return fail(std::move(reopened.error()).context("хранилище ключей недоступно"));
    return new_index_key(folder, protect, plain.error().display());
}

SearchIndex::SearchIndex(std::optional<fs::path> path, const Key32& index_key)
    : path_(std::move(path)),
      content_key_(derive_index_subkey(index_key, "content.v1")),
      token_hasher_(derive_index_subkey(index_key, "token.v1")),
      id_hasher_(derive_index_subkey(index_key, "id.v1")),
      digest_hasher_(derive_index_subkey(index_key, "digest.v1")) {}

SearchIndex::~SearchIndex() {
    if (auto r = flush_frequencies(); !r)
        index_log()->warn("поиск: запись в индекс не удалась: {}", r.error().display());
    state_.clear();
    crypto::wipe(content_key_);
}

IndexId SearchIndex::index_id(std::string_view text) const {
    const Hash32 h = id_hasher_.hash(text);
    IndexId id{};
    std::memcpy(id.data(), h.data(), id.size());
    return id;
}

std::string SearchIndex::word_token(std::string_view word) const {
    const Hash32 h = token_hasher_.hash(word);
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | h[i];
    return token_text(n);
}

Digest SearchIndex::digest(std::string_view text, std::string_view sender_name, std::uint32_t kinds) const {
    // Each text behind its length, so moving characters between the two is a change.
    std::vector<std::uint8_t> data;
    data.reserve(text.size() + sender_name.size() + 20);
    auto append_length = [&](std::size_t n) {
        for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
    };
    append_length(text.size());
    data.insert(data.end(), text.begin(), text.end());
    append_length(sender_name.size());
    data.insert(data.end(), sender_name.begin(), sender_name.end());
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(kinds >> (8 * i)));
    const Hash32 h = digest_hasher_.hash(data);
    Digest d{};
    std::memcpy(d.data(), h.data(), d.size());
    return d;
}

Result<std::vector<std::uint8_t>> SearchIndex::encrypt_record(std::span<const std::uint8_t> plaintext) const {
    return search::encrypt_record(content_key_, plaintext);
}

Result<std::vector<std::uint8_t>> SearchIndex::decrypt_record(std::span<const std::uint8_t> record) const {
    return search::decrypt_record(content_key_, record);
}

Result<std::int64_t> SearchIndex::message_count(sql::Connection& conn) {
    auto stmt = conn.cached("SELECT count(*) FROM message");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("нет результата");
    return stmt->column_int(0);
}

Result<void> SearchIndex::open_database(IndexState& state) {
    std::string location = ":memory:";
    if (path_) {
        if (auto r = create_dirs(path_->parent_path()); !r)
            return fail(std::move(r.error()).context("папка индекса не создана"));
        location = path_->string();
        if (location.find('\0') != std::string::npos) return fail("недопустимый путь индекса");
        if (auto r = restrict_index_files(*path_); !r) return fail(r.error());
    }
    auto opened = sql::Connection::open(
        location, {.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                            SQLITE_OPEN_NOFOLLOW,
                   .busy_timeout_ms = kBusyTimeoutMs,
                   // A crawled batch appends a few hundred pages: one write instead of two per page.
                   .gather_log_writes = true});
    if (!opened) return fail(opened.error());
    auto conn = std::make_unique<sql::Connection>(std::move(*opened));
    if (auto r = conn->exec(kPragmas); !r) return fail(db_error(*conn, r.error()));
    if (auto r = conn->exec(kTuning); !r) return fail(db_error(*conn, r.error()));

    std::int64_t version = 0;
    {
        auto stmt = conn->prepare("PRAGMA user_version");
        if (!stmt) return fail(db_error(*conn, stmt.error()));
        auto row = stmt->step();
        if (!row) return fail(db_error(*conn, row.error()));
        if (*row) version = stmt->column_int(0);
    }
    if (version == 0) {
        if (auto r = conn->exec(std::string(kSchema) + "PRAGMA user_version=" + std::to_string(kSchemaVersion) +
                                ";\nCOMMIT;");
            !r) {
            Error e = db_error(*conn, r.error());
            if (conn->in_transaction()) (void)conn->exec("ROLLBACK");
            return fail(std::move(e));
        }
        auto probe = encrypt_record(kKeyProbe);
        if (!probe) return fail(probe.error());
        auto stmt = conn->prepare("INSERT INTO meta(id, probe) VALUES (1, ?)");
        if (!stmt) return fail(db_error(*conn, stmt.error()));
        stmt->bind(1, *probe);
        if (auto r = stmt->step(); !r) return fail(db_error(*conn, r.error()));
    } else if (version > kSchemaVersion || version < 0) {
        // Most likely written by a newer Kivo: kept for it.
        return fail("неизвестная схема " + std::to_string(version));
    }
    {
        auto stmt = conn->prepare("SELECT probe FROM meta WHERE id = 1");
        if (!stmt) return fail(db_error(*conn, stmt.error()));
        auto row = stmt->step();
        if (!row) return fail(db_error(*conn, row.error()));
        // A crash between creating the schema and storing the probe leaves an empty index without one.
        if (!*row) return fail(broken(Error("нет записи meta")));
        auto plain = decrypt_record(stmt->column_blob(0));
        if (!plain) return fail(broken(plain.error()));
        if (!std::equal(plain->begin(), plain->end(), kKeyProbe.begin(), kKeyProbe.end()))
            return fail(broken(Error("ключ не подходит")));
    }
    if (version != 0 && version < kSchemaVersion) {
        // All steps in one transaction: an upgrade cut short leaves the old version as it was.
        std::string upgrade = "BEGIN IMMEDIATE;";
        for (auto v = version; v < kSchemaVersion; ++v) upgrade += kUpgrades[static_cast<std::size_t>(v - 1)];
        upgrade += "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT;";
        if (auto r = conn->exec(upgrade); !r) {
            Error e = db_error(*conn, r.error());
            if (conn->in_transaction()) (void)conn->exec("ROLLBACK");
            return fail(std::move(e).context("схема индекса не обновлена"));
        }
        index_log()->info("поиск: схема индекса обновлена с {} до {}", version, kSchemaVersion);
    }

    state.conn = std::move(conn);
    state.terms.clear();
    state.term_words.invalidate();
    state.term_lookup.clear();
    state.term_by_word.clear();
    state.senders.clear();
    state.pending_frequency.clear();

    std::vector<TermEntry> terms;
    std::map<std::string, std::size_t, std::less<>> by_word;
    {
        auto stmt = state.conn->prepare("SELECT token, word, frequency FROM term");
        if (!stmt) return fail(db_error(*state.conn, stmt.error()));
        while (true) {
            auto row = stmt->step();
            if (!row) return fail(db_error(*state.conn, row.error()));
            if (!*row) break;
            auto plain = decrypt_record(stmt->column_blob(1));
            if (!plain) continue;
            if (stmt->column_type(0) != SQLITE_TEXT || stmt->column_type(2) != SQLITE_INTEGER)
                return fail("неверный тип столбца term");
            std::string word = utf8::to_valid(
                std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
            by_word[word] = terms.size();
            terms.push_back({std::move(word), std::string(stmt->column_text(0)), stmt->column_int(2)});
        }
    }
    std::map<IndexId, StoredSender> senders;
    {
        auto stmt = state.conn->prepare("SELECT id, payload FROM sender");
        if (!stmt) return fail(db_error(*state.conn, stmt.error()));
        while (true) {
            auto row = stmt->step();
            if (!row) return fail(db_error(*state.conn, row.error()));
            if (!*row) break;
            auto plain = decrypt_record(stmt->column_blob(1));
            if (!plain) continue;
            auto sender = read_stored_sender(
                std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
            if (!sender) continue;
            const auto id_blob = stmt->column_blob(0);
            if (id_blob.size() != sizeof(IndexId)) continue;
            IndexId id{};
            std::memcpy(id.data(), id_blob.data(), id.size());
            senders[id] = std::move(*sender);
        }
    }
    state.terms = std::move(terms);
    state.term_words.invalidate();
    state.term_by_word = std::move(by_word);
    state.term_lookup.reserve(state.term_by_word.size());
    for (const auto& [word, position] : state.term_by_word) state.term_lookup.emplace(word, position);
    state.senders = std::move(senders);
    auto count = message_count(*state.conn);
    if (!count) return fail(db_error(*state.conn, count.error()));
    state.message_total = static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
    return {};
}

void SearchIndex::open_or_reset() {
    std::lock_guard lock(mutex_);
    if (state_.conn) return;
    open_locked();
}

void SearchIndex::reset(const std::function<void()>& while_locked) {
    std::lock_guard lock(mutex_);
    state_.clear();
    remove_index_files();
    if (while_locked) while_locked();
    open_locked();
}

void SearchIndex::open_locked() {
    auto first = open_database(state_);
    if (first) return;
    if (!is_broken(first.error())) {
        index_log()->error("поиск: индекс недоступен: {}", first.error().display());
        state_.clear();
        return;
    }
    index_log()->warn("поиск: индекс сброшен: {}", first.error().display());
    state_.clear();
    remove_index_files();
    auto second = open_database(state_);
    if (second) return;
    index_log()->error("поиск: индекс недоступен: {}", second.error().display());
    state_.clear();
}

Result<void> SearchIndex::flush_frequencies() {
    std::lock_guard lock(mutex_);
    if (!state_.conn || state_.pending_frequency.empty()) return {};
    sql::Connection& conn = *state_.conn;
    if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return r;
    auto result = write_frequencies(conn, state_);
    if (result) result = conn.exec("COMMIT");
    if (!result) {
        if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
        return result;
    }
    state_.pending_frequency.clear();
    return {};
}

void SearchIndex::remove_index_files() const {
    if (path_) remove_files(*path_);
}

void SearchIndex::save_crawl_state(std::string_view room_id, const CrawlState& crawl) {
    std::lock_guard lock(mutex_);
    if (!state_.conn) return;
    auto run = [&]() -> Result<void> {
        auto stmt = state_.conn->cached("INSERT OR REPLACE INTO crawl(room, state) VALUES (?, ?)");
        if (!stmt) return fail(stmt.error());
        auto record = encrypt_record(as_bytes(to_json(crawl)));
        if (!record) return fail(record.error());
        const IndexId room = index_id(room_id);
        stmt->bind(1, room).bind(2, *record);
        if (auto r = stmt->step(); !r) return fail(r.error());
        return {};
    };
    if (auto r = run(); !r) index_log()->warn("поиск: не удалось сохранить обход: {}", r.error().display());
}

std::map<std::string, CrawlState> SearchIndex::load_crawl_states(std::span<const std::string> room_ids) {
    std::map<std::string, CrawlState> out;
    std::lock_guard lock(mutex_);
    if (!state_.conn) return out;
    auto stmt = state_.conn->prepare("SELECT state FROM crawl WHERE room = ?");
    if (!stmt) return out;
    for (const auto& room_id : room_ids) {
        const IndexId room = index_id(room_id);
        stmt->bind(1, room);
        auto row = stmt->step();
        if (row && *row) {
            if (auto plain = decrypt_record(stmt->column_blob(0))) {
                if (auto state = read_crawl_state(
                        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())))
                    out[room_id] = *state;
            }
        }
        stmt->reset();
    }
    return out;
}

Result<std::shared_ptr<SearchIndex>> open_search_index(const fs::path& folder, IndexOpenOptions options) {
    if (!options.protect) options.protect = default_protect();
    auto key = load_index_key(folder, options.protect);
    if (!key) {
        index_log()->error("поиск: индекс недоступен: {}", key.error().display());
        return fail(std::move(key.error()));
    }
    auto index = std::make_shared<SearchIndex>(folder / kDatabaseFileName, *key);
    crypto::wipe(*key);
    index->open_or_reset();
    return index;
}

void reset_index_blocking(SearchIndex& index) {
    index.reset();
    index_log()->info("поиск: индекс сброшен: по запросу");
}

IndexDiskSize index_disk_size_blocking(SearchIndex& index) {
    IndexDiskSize out;
    out.message_total = index.with_state([](IndexState& state) { return state.message_total; });
    if (!index.path()) return out;
    for (const auto& file : {*index.path(), fs::path(index.path()->native() + "-wal")}) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (!ec) out.bytes += size;
    }
    return out;
}

}  // namespace kivo::search
