#include "support/failing_disk.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ledora::test {
namespace {

std::atomic<std::int64_t> operations{0};
std::atomic<std::int64_t> first_failing{0};
sqlite3_vfs* system_vfs = nullptr;
sqlite3_vfs failing_vfs;

// What one write or truncation since its file's last sync changed: the
// bytes it overwrote or cut off, at `offset`, and the file's size before it.
struct Undo {
    sqlite3_int64 offset;
    std::string bytes;
    sqlite3_int64 size;
};

// The writes that no sync has made lasting yet, by file, in their order.
std::mutex unsynced_lock;
std::map<std::string, std::vector<Undo>> unsynced;

// The power goes: every write since its file's last sync is lost, undone in
// the reverse order of their making.
void cut_power() {
    std::lock_guard held(unsynced_lock);
    for (auto& [path, undos] : unsynced) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) continue;
        for (auto undo = undos.rbegin(); undo != undos.rend(); ++undo) {
            if (!undo->bytes.empty() &&
                ::pwrite(fd, undo->bytes.data(), undo->bytes.size(), undo->offset) !=
                    static_cast<ssize_t>(undo->bytes.size()))
                std::abort();
            if (::ftruncate(fd, undo->size) != 0) std::abort();
        }
        ::close(fd);
    }
    unsynced.clear();
}

// Counts one operation and tells whether the disk has failed by then; the
// power is cut at the first that fails.
bool failed() {
    const std::int64_t n = ++operations;
    const std::int64_t from = first_failing.load();
    if (from > 0 && n == from) cut_power();
    return from > 0 && n >= from;
}

// A file of the failing disk: the system's own file behind it, in the room
// SQLite gives the failing disk's file, and its name (SQLite keeps it until
// the file is closed; none for a temporary file, which no cut keeps anyway).
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    const char* name;
};

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }
const sqlite3_io_methods& methods(sqlite3_file* file) { return *real(file)->pMethods; }

int file_close(sqlite3_file* file) { return methods(file).xClose(real(file)); }
int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    return methods(file).xRead(real(file), out, amount, offset);
}
// Keeps what the file holds in [offset, end) before a write or truncation
// changes it.
int keep_for_undo(sqlite3_file* file, sqlite3_int64 offset, sqlite3_int64 end) {
    const char* name = reinterpret_cast<File*>(file)->name;
    if (!name) return SQLITE_OK;
    sqlite3_int64 size = 0;
    if (int rc = methods(file).xFileSize(real(file), &size); rc != SQLITE_OK) return rc;
    Undo undo{offset, {}, size};
    if (end > size) end = size;
    if (end > offset) {
        undo.bytes.resize(static_cast<std::size_t>(end - offset));
        if (int rc = methods(file).xRead(real(file), undo.bytes.data(), static_cast<int>(end - offset), offset);
            rc != SQLITE_OK)
            return rc;
    }
    std::lock_guard held(unsynced_lock);
    unsynced[name].push_back(std::move(undo));
    return SQLITE_OK;
}

int file_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    if (failed()) return SQLITE_IOERR_WRITE;
    if (int rc = keep_for_undo(file, offset, offset + amount); rc != SQLITE_OK) return rc;
    return methods(file).xWrite(real(file), data, amount, offset);
}
int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
    if (failed()) return SQLITE_IOERR_TRUNCATE;
    sqlite3_int64 now = 0;
    if (int rc = methods(file).xFileSize(real(file), &now); rc != SQLITE_OK) return rc;
    if (int rc = keep_for_undo(file, size, now); rc != SQLITE_OK) return rc;
    return methods(file).xTruncate(real(file), size);
}
int file_sync(sqlite3_file* file, int flags) {
    if (failed()) return SQLITE_IOERR_FSYNC;
    const int rc = methods(file).xSync(real(file), flags);
    if (rc == SQLITE_OK && reinterpret_cast<File*>(file)->name) {
        std::lock_guard held(unsynced_lock);
        unsynced.erase(reinterpret_cast<File*>(file)->name);
    }
    return rc;
}
int file_size(sqlite3_file* file, sqlite3_int64* size) { return methods(file).xFileSize(real(file), size); }
int file_lock(sqlite3_file* file, int level) { return methods(file).xLock(real(file), level); }
int file_unlock(sqlite3_file* file, int level) { return methods(file).xUnlock(real(file), level); }
int file_check_reserved(sqlite3_file* file, int* out) { return methods(file).xCheckReservedLock(real(file), out); }
int file_control(sqlite3_file* file, int op, void* arg) { return methods(file).xFileControl(real(file), op, arg); }
int file_sector_size(sqlite3_file* file) { return methods(file).xSectorSize(real(file)); }
int file_device(sqlite3_file* file) { return methods(file).xDeviceCharacteristics(real(file)); }
// The WAL index lives in shared memory, which a power cut does not keep: a
// later start builds it again from the WAL.
int file_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return methods(file).xShmMap(real(file), region, size, extend, out);
}
int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return methods(file).xShmLock(real(file), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* file) { methods(file).xShmBarrier(real(file)); }
int file_shm_unmap(sqlite3_file* file, int remove) { return methods(file).xShmUnmap(real(file), remove); }
int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return methods(file).xFetch(real(file), offset, amount, out);
}
int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* at) {
    return methods(file).xUnfetch(real(file), offset, at);
}

const sqlite3_io_methods file_methods = {
    .iVersion = 3,
    .xClose = file_close,
    .xRead = file_read,
    .xWrite = file_write,
    .xTruncate = file_truncate,
    .xSync = file_sync,
    .xFileSize = file_size,
    .xLock = file_lock,
    .xUnlock = file_unlock,
    .xCheckReservedLock = file_check_reserved,
    .xFileControl = file_control,
    .xSectorSize = file_sector_size,
    .xDeviceCharacteristics = file_device,
    .xShmMap = file_shm_map,
    .xShmLock = file_shm_lock,
    .xShmBarrier = file_shm_barrier,
    .xShmUnmap = file_shm_unmap,
    .xFetch = file_fetch,
    .xUnfetch = file_unfetch,
};

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* f = reinterpret_cast<File*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->real->pMethods = nullptr;
    f->name = name;
    const int rc = system_vfs->xOpen(system_vfs, name, f->real, flags, out_flags);
    // SQLite closes a file whose methods are set, whether it opened or not.
    f->base.pMethods = f->real->pMethods ? &file_methods : nullptr;
    return rc;
}

// A removal is lasting at once: a file made again under its name starts
// from nothing.
int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    if (failed()) return SQLITE_IOERR_DELETE;
    const int rc = system_vfs->xDelete(system_vfs, name, sync_dir);
    if (rc == SQLITE_OK) {
        std::lock_guard held(unsynced_lock);
        unsynced.erase(name);
    }
    return rc;
}

}  // namespace

void install_failing_disk(std::int64_t fail_from) {
    if (!system_vfs) {
        system_vfs = sqlite3_vfs_find(nullptr);
        if (!system_vfs || system_vfs->iVersion < 3) std::abort();
        // Everything else is the system's own, down to its app data (the
        // unix VFS finds its locking style there).
        failing_vfs = *system_vfs;
        failing_vfs.pNext = nullptr;
        failing_vfs.zName = "ledora-failing-disk";
        failing_vfs.szOsFile = static_cast<int>(sizeof(File)) + system_vfs->szOsFile;
        failing_vfs.xOpen = vfs_open;
        failing_vfs.xDelete = vfs_delete;
        if (sqlite3_vfs_register(&failing_vfs, 1) != SQLITE_OK) std::abort();
    }
    operations = 0;
    first_failing = fail_from;
    std::lock_guard held(unsynced_lock);
    unsynced.clear();
}

void cut_failing_disk_now() { first_failing = operations.load() + 1; }

void remove_failing_disk() {
    if (!system_vfs) return;
    sqlite3_vfs_unregister(&failing_vfs);
    sqlite3_vfs_register(system_vfs, 1);
    system_vfs = nullptr;
    first_failing = 0;
    std::lock_guard held(unsynced_lock);
    unsynced.clear();
}

std::int64_t failing_disk_operations() { return operations.load(); }

}  // namespace ledora::test
