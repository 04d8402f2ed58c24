/*
 * Turns a passphrase into the keys that seal database rows, and runs loops such as row sealing
 * over a few threads. A random store key sits in the meta table, wrapped under a key derived from
 * the passphrase; opening unwraps it and derives one key for values and another for lookup hashes.
 * The slow passphrase derivation can be started ahead on its own thread, is found again by file
 * path, and is used only if passphrase and salt match. A plain store passes bytes through
 * unchanged. The parallel loop shares one job between its caller and a process-wide pool.
 */
#include "matrix/store/store_cipher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/held_registry.h"
#include "matrix/store/store_error.h"
#include "matrix/store/store_key.h"

namespace mx::store {

namespace {

// Authenticated with the wrapped key, so changing this text makes every existing sealed store fail
// to unwrap.
constexpr std::string_view kWrapAad = "mx-store-key-v1";
// Stored in the database as the kind of store; a value that matches neither name is refused on
// open.
constexpr std::string_view kCipherSealed = "chacha20-poly1305-v1";
constexpr std::string_view kCipherPlain = "plain";

// Subkeys of the store key: HKDF-SHA256 without salt.
std::array<std::uint8_t, 32> hkdf(std::span<const std::uint8_t> ikm, std::string_view info) {
    return kivo::crypto::hkdf_sha256(ikm, {}, info);
}

// ChaCha20-Poly1305 with a fresh random nonce; output nonce | ciphertext | tag.
Bytes aead_seal(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> plain) {
    auto sealed = kivo::crypto::seal(key, aad, plain);
    if (!sealed) throw std::runtime_error("seal failed");
    return std::move(*sealed);
}

// A missing row is not an error: it gives an empty string and leaves `blob` untouched.
// open_or_create relies on this to recognise a new database.
kivo::Result<std::string> meta_get(Database& db, std::string_view key, Bytes* blob) {
    auto st = db.prepare("SELECT value FROM meta WHERE key = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, key);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::string{};
    if (blob) *blob = st->column_bytes(0);
    auto b = st->column_blob(0);
    return std::string(b.begin(), b.end());
}

// Replaces an existing row, so a set-up that stopped halfway can be run again over its own
// leftovers.
kivo::Result<void> meta_put(Database& db, std::string_view key, std::span<const std::uint8_t> value) {
    auto st = db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)");
    if (!st) return std::unexpected(st.error());
    st->bind(1, key).bind(2, value);
    return st->exec();
}

}  // namespace

StoreCipher StoreCipher::plain() { return StoreCipher(); }

// The index key is an array, so moving it only copies it; wiping the source leaves one holder of
// the keys.
StoreCipher::StoreCipher(StoreCipher&& o) noexcept
    : sealed_(o.sealed_), values_(std::move(o.values_)), index_key_(o.index_key_), index_mac_(std::move(o.index_mac_)) {
    o.wipe();
}

StoreCipher& StoreCipher::operator=(StoreCipher&& o) noexcept {
    // Without this check a self-assignment would end in wiping its own keys.
    if (this != &o) {
        sealed_ = o.sealed_;
        values_ = std::move(o.values_);
        index_key_ = o.index_key_;
        index_mac_ = std::move(o.index_mac_);
        o.wipe();
    }
    return *this;
}

StoreCipher::~StoreCipher() { wipe(); }

void StoreCipher::wipe() {
    values_.reset();
    kivo::crypto::wipe(index_key_);
    index_mac_.reset();
}

// The cipher row decides the path: absent means create, plain or sealed means open that kind. A
// passphrase given for a plain store, or none for a sealed one, is an error rather than a silent
// change of kind.
kivo::Result<StoreCipher> StoreCipher::open_or_create(Database& db, std::optional<std::string_view> passphrase) {
    if (auto r = db.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL)"); !r)
        return std::unexpected(r.error());
    auto kind = meta_get(db, "cipher", nullptr);
    if (!kind) return std::unexpected(kind.error());

    std::array<std::uint8_t, 32> store_key{};
    std::array<std::uint8_t, 32> kek{};
    // Dereferences the passphrase, so it may run only after the checks that one was given.
    auto derive_kek = [&](std::span<const std::uint8_t> salt) {
        // SQLite gives an empty name for an in-memory or temporary database; there is nothing to
        // look up then and the key is derived here.
        const char* file = sqlite3_db_filename(db.handle(), "main");
        if (auto ahead = file && *file ? StoreKeyDerivation::find(file) : nullptr)
            if (auto derived = ahead->take(*passphrase, salt)) {
                kek = *derived;
                kivo::crypto::wipe(*derived);
                return;
            }
        // Reached when no derivation was started for this file, or when its result was for another
        // passphrase or salt.
        kek = kivo::crypto::pbkdf2_sha256(*passphrase, salt, kPbkdf2Iterations);
    };
    // Wipes the store key and the wrapping key as it goes, so it can be called once, as the last
    // step.
    auto finish = [&]() {
        StoreCipher c;
        c.sealed_ = true;
        // The two labels give unrelated keys from one store key. Changing "value-v1" would leave
        // stored values unreadable, and changing "index-v1" would leave rows unfindable.
        auto value_key = hkdf(store_key, "value-v1");
        c.values_ = std::make_unique<kivo::crypto::SealingKey>(value_key);
        kivo::crypto::wipe(value_key);
        c.index_key_ = hkdf(store_key, "index-v1");
        c.index_mac_ = std::make_unique<kivo::crypto::HmacSha256>(c.index_key_);
        kivo::crypto::wipe(store_key);
        kivo::crypto::wipe(kek);
        return c;
    };

    if (kind->empty()) {
        // New database.
        if (!passphrase) {
            if (auto r = meta_put(db, "cipher", as_bytes(kCipherPlain)); !r) return std::unexpected(r.error());
            return StoreCipher();
        }
        std::array<std::uint8_t, 16> salt{};
        kivo::crypto::random_bytes(salt);
        // The store key is random, not derived from the passphrase: the passphrase only wraps it.
        kivo::crypto::random_bytes(store_key);
        derive_kek(salt);
        Bytes wrapped = aead_seal(kek, as_bytes(kWrapAad), store_key);
        if (auto r = meta_put(db, "salt", salt); !r) return std::unexpected(r.error());
        if (auto r = meta_put(db, "wrapped_key", wrapped); !r) return std::unexpected(r.error());
        // Written last because this row marks the store as set up. If an earlier write fails, the
        // next open that finds no cipher row starts over with a new salt and key.
        if (auto r = meta_put(db, "cipher", as_bytes(kCipherSealed)); !r) return std::unexpected(r.error());
        return finish();
    }
    if (*kind == kCipherPlain) {
        // Opening a plain store with a passphrase would leave the caller believing its data is sealed.
        if (passphrase) return store_fail("store is not sealed");
        return StoreCipher();
    }
    if (*kind != kCipherSealed) return store_fail("unknown store cipher");
    if (!passphrase) return store_fail("store passphrase required");
    Bytes salt, wrapped;
    if (auto r = meta_get(db, "salt", &salt); !r) return std::unexpected(r.error());
    if (auto r = meta_get(db, "wrapped_key", &wrapped); !r) return std::unexpected(r.error());
    derive_kek(salt);
    auto key = kivo::crypto::open(kek, as_bytes(kWrapAad), wrapped);
    // A wrong passphrase shows here, as the wrapped key fails authentication under the derived
    // key; a damaged wrapped key reads the same. The size check keeps the copy below within the 32
    // bytes of store_key.
    if (!key || key->size() != store_key.size()) {
        kivo::crypto::wipe(kek);
        return store_fail("wrong store passphrase");
    }
    std::copy(key->begin(), key->end(), store_key.begin());
    kivo::crypto::wipe(*key);
    return finish();
}

namespace {

// Returns with `ok` unset when the file is absent, cannot be read or is not a sealed store. take()
// then yields nothing and open_or_create derives the key itself.
StoreKeyDerivation::Derived derive_for_file(const std::filesystem::path& file,
                                            std::span<const std::uint8_t> passphrase) {
    StoreKeyDerivation::Derived out;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return out;
    // Reads only, never waits for a lock and creates nothing: any doubt leaves the key to the open.
    auto db = Database::open(file.string(), {.flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX});
    if (!db) return out;
    Bytes salt;
    auto kind = meta_get(*db, "cipher", nullptr);
    if (!kind || *kind != kCipherSealed) return out;
    if (auto r = meta_get(*db, "salt", &salt); !r || salt.empty()) return out;
    // Closed before the slow derivation, so no connection to the file stays open while it runs.
    db->close();
    const std::string_view text(reinterpret_cast<const char*>(passphrase.data()), passphrase.size());
    out.key = kivo::crypto::pbkdf2_sha256(text, salt, StoreCipher::kPbkdf2Iterations);
    out.salt = std::move(salt);
    out.ok = true;
    return out;
}

kivo::HeldRegistry<StoreKeyDerivation>& pending() {
    static kivo::HeldRegistry<StoreKeyDerivation> p;
    return p;
}

// Gives different spellings of one path the same key, since start() gets the caller's path and
// find() the name SQLite reports. If the path cannot be resolved, it is only tidied as text.
std::string file_key(const std::filesystem::path& file) {
    std::error_code ec;
    auto full = std::filesystem::weakly_canonical(file, ec);
    return ec ? file.lexically_normal().string() : full.string();
}

}  // namespace

std::shared_ptr<StoreKeyDerivation> StoreKeyDerivation::start(const std::filesystem::path& database_file,
                                                              std::string_view passphrase) {
    std::shared_ptr<StoreKeyDerivation> d(new StoreKeyDerivation);
    d->file_ = file_key(database_file);
    d->passphrase_.assign(passphrase.begin(), passphrase.end());
    // The thread reads the copy held here, which outlives it: the destructor waits for the result.
    auto job = [file = database_file, pass = std::span<const std::uint8_t>(d->passphrase_)] {
        return derive_for_file(file, pass);
    };
    try {
        d->derived_ = std::async(std::launch::async, std::move(job));
    } catch (const std::system_error&) {
        // No thread to be had: derived when it is taken.
        d->derived_ = std::async(std::launch::deferred, std::move(job));
    }
    // Registered after the future is set, so whoever finds it can wait on it.
    pending().add(d);
    return d;
}

// Matches on the file alone; take() checks the passphrase and salt.
std::shared_ptr<StoreKeyDerivation> StoreKeyDerivation::find(const std::filesystem::path& database_file) {
    const auto key = file_key(database_file);
    return pending().find([&](const StoreKeyDerivation& d) { return d.file_ == key; });
}

// Clears the source as well, since copying the key array would otherwise leave a second copy
// behind.
StoreKeyDerivation::Derived::Derived(Derived&& o) noexcept : salt(std::move(o.salt)), key(o.key), ok(o.ok) {
    kivo::crypto::wipe(o.key);
    o.ok = false;
}

StoreKeyDerivation::Derived& StoreKeyDerivation::Derived::operator=(Derived&& o) noexcept {
    if (this != &o) {
        salt = std::move(o.salt);
        key = o.key;
        ok = o.ok;
        kivo::crypto::wipe(o.key);
        o.ok = false;
    }
    return *this;
}

StoreKeyDerivation::Derived::~Derived() { kivo::crypto::wipe(key); }

StoreKeyDerivation::~StoreKeyDerivation() {
    // Calling get() on a deferred future would run the whole derivation just to throw it away, so
    // that case is skipped. The future is also invalid once take() has used it.
    if (derived_.valid() && derived_.wait_for(std::chrono::seconds(0)) != std::future_status::deferred) {
        try {
            (void)derived_.get();  // waits for the thread, which reads passphrase_; the key wipes itself
        } catch (...) {
            // A derivation that failed holds no key.
        }
    }
    kivo::crypto::wipe(passphrase_);
}

// Works once: get() empties the future, so a second call returns nothing, even if the first one
// was a mismatch. It blocks until the derivation ends, holding the mutex, so a concurrent caller
// waits too.
std::optional<kivo::crypto::Key32> StoreKeyDerivation::take(std::string_view passphrase,
                                                            std::span<const std::uint8_t> salt) {
    std::lock_guard lock(mutex_);
    if (!derived_.valid()) return std::nullopt;
    Derived d;
    try {
        d = derived_.get();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The derivation may have begun with another passphrase or before the salt changed; its key
    // would then be wrong for this store.
    const bool same_passphrase = std::ranges::equal(kivo::crypto::as_bytes(passphrase), passphrase_);
    if (!d.ok || !same_passphrase || !std::ranges::equal(d.salt, salt)) return std::nullopt;
    return d.key;
}

namespace {
// table | 0 | row key. Row keys are a few hashes long: the usual one fits without allocating.
class Aad {
public:
    Aad(std::string_view table, std::span<const std::uint8_t> row_key) {
        // With the table "rooms" and a 32-byte hash this is 5 + 1 + 32 = 38 bytes, well inside the
        // 128-byte local buffer.
        size_ = table.size() + 1 + row_key.size();
        if (size_ > local_.size()) heap_.resize(size_);
        std::uint8_t* out = data();
        std::memcpy(out, table.data(), table.size());
        // The zero keeps the parts apart: without it, table "ab" with key "c" would give the same
        // bytes as table "a" with key "bc".
        out[table.size()] = 0;
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!row_key.empty()) std::memcpy(out + table.size() + 1, row_key.data(), row_key.size());
    }
    // The span points into this object, so it must not outlive it; a temporary lasts for the whole
    // call it is passed to.
    operator std::span<const std::uint8_t>() const { return {heap_.empty() ? local_.data() : heap_.data(), size_}; }

private:
    std::uint8_t* data() { return heap_.empty() ? local_.data() : heap_.data(); }
    std::array<std::uint8_t, 128> local_{};
    Bytes heap_;
    std::size_t size_ = 0;
};

Aad make_aad(std::string_view table, std::span<const std::uint8_t> row_key) { return {table, row_key}; }
}  // namespace

// Binds the value to its table and row key, so open() needs the same two. A row whose key changes
// has to be sealed again.
Bytes StoreCipher::seal(std::string_view table, std::span<const std::uint8_t> row_key,
                        std::span<const std::uint8_t> plain) const {
    if (!sealed_) return Bytes(plain.begin(), plain.end());
    auto sealed = values_->seal(make_aad(table, row_key), plain);
    if (!sealed) throw std::runtime_error("seal failed");
    return std::move(*sealed);
}

kivo::Result<Bytes> StoreCipher::open(std::string_view table, std::span<const std::uint8_t> row_key,
                                      std::span<const std::uint8_t> sealed) const {
    if (!sealed_) return Bytes(sealed.begin(), sealed.end());
    // Fails if the bytes were altered or belong to another table or row, so a sealed value copied
    // between rows does not open.
    auto r = values_->open(make_aad(table, row_key), sealed);
    if (!r) return store_fail("stored value failed to open");
    return std::move(*r);
}

// The same id gives the same 32 bytes each time, which is what lets rows be found by equality;
// seal() cannot serve for that, as its output varies. Order and prefixes of ids are lost in a
// sealed store.
Bytes StoreCipher::index_key(std::string_view id) const {
    if (!sealed_) return Bytes(id.begin(), id.end());
    const auto hash = index_mac_ ? index_mac_->hash(as_bytes(id)) : kivo::crypto::hmac_sha256(index_key_, as_bytes(id));
    return Bytes(hash.begin(), hash.end());
}

namespace {

// One call's items, shared by the calling thread and the workers that join it.
struct ParallelJob {
    // for_each_parallel sets chunk to n / 16, kept between 1 and 32: 16 items give 1, 100 give 6,
    // and 1000 give 62, cut to 32.
    std::size_t n = 0, chunk = 1;
    const std::function<void(std::size_t)>* fn = nullptr;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable left;
    int helpers = 0;  // workers inside the job, under `mutex`
    std::exception_ptr failure;

    void work() {
        try {
            // Each fetch_add claims a range no other thread gets. With 100 items in chunks of 6
            // the last range starts at 96 and is cut to 96..99; the next claim gets 102 and stops.
            for (std::size_t begin; (begin = next.fetch_add(chunk)) < n;)
                for (std::size_t i = begin; i < std::min(n, begin + chunk); ++i) (*fn)(i);
        } catch (...) {
            // An exception must not leave a worker thread, as that would end the process. The
            // first one is kept for the caller, and the remaining items of the failed chunk are
            // not run.
            std::lock_guard lock(mutex);
            if (!failure) failure = std::current_exception();
            next = n;  // the others stop at their next chunk
        }
    }
};

// A few threads kept for sealing: starting threads for every sync cost more than sealing the
// rows of a small one, so those were sealed on the store thread alone. The workers wait
// without waking while there is nothing to seal.
class ParallelWorkers {
public:
    static constexpr std::size_t kThreads = 3;

    static ParallelWorkers& get() {
        // Never destroyed: a store thread may still seal while the process exits.
        static auto* workers = new ParallelWorkers;
        return *workers;
    }

    // Offers the job to the workers; false when none could be started.
    bool offer(const std::shared_ptr<ParallelJob>& job) {
        // Threads start on the first offer, and later offers try again for those that could not be
        // started. A new thread waits in run() until this lock is released.
        std::lock_guard lock(mutex_);
        while (threads_ < kThreads) {
            try {
                std::thread([this] { run(); }).detach();
                ++threads_;
            } catch (const std::system_error&) {
                break;
            }
        }
        if (threads_ == 0) return false;
        jobs_.push_back(job);
        wake_.notify_all();
        return true;
    }

    // No worker joins the job after this returns.
    void withdraw(const std::shared_ptr<ParallelJob>& job) {
        std::lock_guard lock(mutex_);
        std::erase(jobs_, job);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            std::shared_ptr<ParallelJob> job;
            wake_.wait(lock, [&] {
                // Skips jobs whose items are all claimed but which are not yet withdrawn;
                // otherwise a worker would join them over and over.
                for (const auto& j : jobs_)
                    if (j->next.load() < j->n) {
                        job = j;
                        return true;
                    }
                return false;
            });
            {
                // Counted while mutex_ is still held. withdraw() takes that mutex, so once it
                // returns, each worker that picked the job is already in `helpers`.
                std::lock_guard in(job->mutex);
                ++job->helpers;
            }
            // Released during the work so that other workers can join and new jobs can be offered.
            lock.unlock();
            job->work();
            {
                // Lowered under the job's mutex so the waiting caller cannot miss the change
                // between its check and its sleep.
                std::lock_guard in(job->mutex);
                --job->helpers;
            }
            job->left.notify_all();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<ParallelJob>> jobs_;
    std::size_t threads_ = 0;
};

}  // namespace

// Returns when no thread is in the job any more. With 16 items or more, `fn` may run on several
// threads at once and in no set order, so calls must not depend on each other. After an exception
// some items may never have run.
void for_each_parallel(std::size_t n, const std::function<void(std::size_t)>& fn) {
    // Below this handing out the items costs more than it saves.
    constexpr std::size_t kMinItems = 16, kMostChunk = 32;
    if (n < kMinItems) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    auto job = std::make_shared<ParallelJob>();
    job->n = n;
    // Only a pointer to the caller's function; it stays valid because this call waits for the
    // helpers before it returns.
    job->fn = &fn;
    // Small chunks for a small sync, so every thread gets some; larger ones keep a big one cheap.
    job->chunk = std::clamp<std::size_t>(n / (4 * (ParallelWorkers::kThreads + 1)), 1, kMostChunk);
    auto& workers = ParallelWorkers::get();
    const bool offered = workers.offer(job);
    // The caller works too, so the job gets done even if no worker is free or none could be
    // started.
    job->work();
    if (offered) {
        // Withdrawn before waiting, so `helpers` can only fall. The wait is still needed: all
        // items are claimed by now, but a helper may be in the middle of its last chunk.
        workers.withdraw(job);
        std::unique_lock lock(job->mutex);
        job->left.wait(lock, [&] { return job->helpers == 0; });
    }
    // Read without the lock, as no helper is left in the job to write it.
    if (job->failure) std::rethrow_exception(job->failure);
}

}  // namespace mx::store
