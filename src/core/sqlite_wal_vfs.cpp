// A thin layer over the system's SQLite file layer that gathers the frames one commit appends to
// a write-ahead log into one write. SQLite writes every frame as two calls (its 24-byte header,
// then the page): for a commit of 150 pages those 300 system calls cost five times the one.
//
// Safety rests on the log's documented format: a frame whose header carries a database size
// (bytes 4-7, big-endian, not zero) ends a transaction. The write of that frame's page sends
// everything gathered to the file before returning, so a commit is in the file (and a failure
// fails it) before SQLite publishes it to other connections. Anything else that could observe the
// file (a read, size, sync, truncate, lock, close, file control) sends the gathered bytes first; a
// write that does not continue them does too. Frames not yet sent belong to a transaction that has
// not committed, which a crash loses anyway.
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

#include "core/sqlite.h"

namespace kivo::sql {
namespace {

constexpr int kFrameHeaderSize = 24;
// A transaction larger than this (a big first sync spilling pages) is written in parts.
constexpr std::size_t kMaxGathered = std::size_t{4} << 20;
// The Unix layer writes at most 128 KiB per call (it masks larger sizes).
constexpr std::size_t kMaxWrite = 0x1F000;
// Memory kept between commits for the next one: a crawled search batch commits 1-1.5 MiB, and
// growing the buffer anew for each commit took about 2% of its time.
constexpr std::size_t kKeptCapacity = std::size_t{2} << 20;

struct File {
    sqlite3_file base;  // first: SQLite sees this
    sqlite3_file* real = nullptr;
    bool log = false;               // a write-ahead log: its writes are gathered
    bool commit_page_next = false;  // the last write was the header of a commit frame
    sqlite3_int64 start = 0;        // file offset of gathered[0]
    std::vector<char> gathered;
};

constexpr std::size_t kRealOffset = (sizeof(File) + 15) & ~std::size_t{15};

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return as_file(f)->real; }
sqlite3_vfs* real(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int send(File* f) {
    int rc = SQLITE_OK;
    for (std::size_t done = 0; done < f->gathered.size() && rc == SQLITE_OK; done += kMaxWrite) {
        const std::size_t n = std::min(kMaxWrite, f->gathered.size() - done);
        rc = f->real->pMethods->xWrite(f->real, f->gathered.data() + done, static_cast<int>(n),
                                       f->start + static_cast<sqlite3_int64>(done));
    }
    f->gathered.clear();
    if (f->gathered.capacity() > kKeptCapacity) std::vector<char>().swap(f->gathered);
    return rc;
}

int x_close(sqlite3_file* file) {
    File* f = as_file(file);
    const int sent = send(f);
    const int rc = f->real->pMethods->xClose(f->real);
    f->~File();
    return sent != SQLITE_OK ? sent : rc;
}

int x_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    if (int rc = send(as_file(file)); rc != SQLITE_OK) return rc;
    return real(file)->pMethods->xRead(real(file), data, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    File* f = as_file(file);
    if (!f->log) return f->real->pMethods->xWrite(f->real, data, amount, offset);
    if (!f->gathered.empty() && offset != f->start + static_cast<sqlite3_int64>(f->gathered.size()))
        if (int rc = send(f); rc != SQLITE_OK) return rc;
    if (f->gathered.empty()) f->start = offset;
    const auto* bytes = static_cast<const char*>(data);
    f->gathered.insert(f->gathered.end(), bytes, bytes + amount);
    const bool ends_commit = f->commit_page_next;
    f->commit_page_next = amount == kFrameHeaderSize && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
    if (ends_commit || f->gathered.size() >= kMaxGathered) return send(f);
    return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
    if (int rc = send(as_file(file)); rc != SQLITE_OK) return rc;
    return real(file)->pMethods->xTruncate(real(file), size);
}

int x_sync(sqlite3_file* file, int flags) {
    if (int rc = send(as_file(file)); rc != SQLITE_OK) return rc;
    return real(file)->pMethods->xSync(real(file), flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
    if (int rc = send(as_file(file)); rc != SQLITE_OK) return rc;
    return real(file)->pMethods->xFileSize(real(file), size);
}

int x_lock(sqlite3_file* file, int level) {
    if (int rc = send(as_file(file)); rc != SQLITE_OK) return rc;
    return real(file)->pMethods->xLock(real(file), level);
}

int x_unlock(sqlite3_file* file, int level) {
    if (int rc = send(as_file(file)); rc != SQLITE_OK) return rc;
    return real(file)->pMethods->xUnlock(real(file), level);
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
    return real(file)->pMethods->xCheckReservedLock(real(file), out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
    if (int rc = send(as_file(file)); rc != SQLITE_OK) return rc;
    return real(file)->pMethods->xFileControl(real(file), op, arg);
}

int x_sector_size(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }

int x_device_characteristics(sqlite3_file* file) { return real(file)->pMethods->xDeviceCharacteristics(real(file)); }

int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    return real(file)->pMethods->xShmMap(real(file), page, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
}

void x_shm_barrier(sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); }

int x_shm_unmap(sqlite3_file* file, int delete_flag) {
    return real(file)->pMethods->xShmUnmap(real(file), delete_flag);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    if (int rc = send(as_file(file)); rc != SQLITE_OK) return rc;
    return real(file)->pMethods->xFetch(real(file), offset, amount, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return real(file)->pMethods->xUnfetch(real(file), offset, page);
}

// One table per version, so SQLite never calls a method the file below lacks.
sqlite3_io_methods methods_of_version(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = x_close;
    m.xRead = x_read;
    m.xWrite = x_write;
    m.xTruncate = x_truncate;
    m.xSync = x_sync;
    m.xFileSize = x_file_size;
    m.xLock = x_lock;
    m.xUnlock = x_unlock;
    m.xCheckReservedLock = x_check_reserved_lock;
    m.xFileControl = x_file_control;
    m.xSectorSize = x_sector_size;
    m.xDeviceCharacteristics = x_device_characteristics;
    if (version >= 2) {
        m.xShmMap = x_shm_map;
        m.xShmLock = x_shm_lock;
        m.xShmBarrier = x_shm_barrier;
        m.xShmUnmap = x_shm_unmap;
    }
    if (version >= 3) {
        m.xFetch = x_fetch;
        m.xUnfetch = x_unfetch;
    }
    return m;
}

const sqlite3_io_methods kMethods[] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    File* f = new (file) File{};
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
    f->real->pMethods = nullptr;
    f->log = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = real(vfs)->xOpen(real(vfs), name, f->real, flags, out_flags);
    const sqlite3_io_methods* below = f->real->pMethods;
    if (below == nullptr) {
        f->~File();
        file->pMethods = nullptr;
        return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
    }
    // SQLite closes a file whose methods are set even when opening failed.
    file->pMethods = &kMethods[std::max(1, std::min(3, below->iVersion)) - 1];
    return rc;
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) { return real(vfs)->xDelete(real(vfs), name, sync_dir); }
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return real(vfs)->xAccess(real(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
    return real(vfs)->xFullPathname(real(vfs), name, n, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) { return real(vfs)->xDlOpen(real(vfs), name); }
void x_dl_error(sqlite3_vfs* vfs, int n, char* out) { real(vfs)->xDlError(real(vfs), n, out); }
void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return real(vfs)->xDlSym(real(vfs), handle, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* handle) { real(vfs)->xDlClose(real(vfs), handle); }
int x_randomness(sqlite3_vfs* vfs, int n, char* out) { return real(vfs)->xRandomness(real(vfs), n, out); }
int x_sleep(sqlite3_vfs* vfs, int micros) { return real(vfs)->xSleep(real(vfs), micros); }
int x_current_time(sqlite3_vfs* vfs, double* out) { return real(vfs)->xCurrentTime(real(vfs), out); }
int x_get_last_error(sqlite3_vfs* vfs, int n, char* out) { return real(vfs)->xGetLastError(real(vfs), n, out); }
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) { return real(vfs)->xCurrentTimeInt64(real(vfs), out); }
int x_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr fn) {
    return real(vfs)->xSetSystemCall(real(vfs), name, fn);
}
sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs* vfs, const char* name) {
    return real(vfs)->xGetSystemCall(real(vfs), name);
}
const char* x_next_system_call(sqlite3_vfs* vfs, const char* name) {
    return real(vfs)->xNextSystemCall(real(vfs), name);
}

}  // namespace

const char* gathering_vfs_name() {
    static const char* const name = []() -> const char* {
        static sqlite3_vfs vfs{};
        sqlite3_vfs* below = sqlite3_vfs_find(nullptr);
        if (below == nullptr) return nullptr;
        vfs.iVersion = std::min(below->iVersion, 3);
        vfs.szOsFile = static_cast<int>(kRealOffset) + below->szOsFile;
        vfs.mxPathname = below->mxPathname;
        vfs.zName = "kivo-gathered-log";
        vfs.pAppData = below;
        vfs.xOpen = x_open;
        vfs.xDelete = x_delete;
        vfs.xAccess = x_access;
        vfs.xFullPathname = x_full_pathname;
        vfs.xDlOpen = below->xDlOpen ? x_dl_open : nullptr;
        vfs.xDlError = below->xDlError ? x_dl_error : nullptr;
        vfs.xDlSym = below->xDlSym ? x_dl_sym : nullptr;
        vfs.xDlClose = below->xDlClose ? x_dl_close : nullptr;
        vfs.xRandomness = x_randomness;
        vfs.xSleep = x_sleep;
        vfs.xCurrentTime = x_current_time;
        vfs.xGetLastError = below->xGetLastError ? x_get_last_error : nullptr;
        if (vfs.iVersion >= 2) vfs.xCurrentTimeInt64 = below->xCurrentTimeInt64 ? x_current_time_int64 : nullptr;
        if (vfs.iVersion >= 3) {
            vfs.xSetSystemCall = below->xSetSystemCall ? x_set_system_call : nullptr;
            vfs.xGetSystemCall = below->xGetSystemCall ? x_get_system_call : nullptr;
            vfs.xNextSystemCall = below->xNextSystemCall ? x_next_system_call : nullptr;
        }
        // Not the default: only connections that ask for it use it.
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
    }();
    return name;
}

}  // namespace kivo::sql
