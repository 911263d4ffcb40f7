#include "support/failing_disk.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>

namespace ledora::test {
namespace {

std::atomic<std::int64_t> operations{0};
std::atomic<std::int64_t> first_failing{0};
sqlite3_vfs* system_vfs = nullptr;
sqlite3_vfs failing_vfs;

// Counts one operation and tells whether the disk has failed by then.
bool failed() {
    const std::int64_t n = ++operations;
    const std::int64_t from = first_failing.load();
    return from > 0 && n >= from;
}

// A file of the failing disk: the system's own file behind it, in the room
// SQLite gives the failing disk's file.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }
const sqlite3_io_methods& methods(sqlite3_file* file) { return *real(file)->pMethods; }

int file_close(sqlite3_file* file) { return methods(file).xClose(real(file)); }
int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    return methods(file).xRead(real(file), out, amount, offset);
}
int file_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    if (failed()) return SQLITE_IOERR_WRITE;
    return methods(file).xWrite(real(file), data, amount, offset);
}
int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
    if (failed()) return SQLITE_IOERR_TRUNCATE;
    return methods(file).xTruncate(real(file), size);
}
int file_sync(sqlite3_file* file, int flags) {
    if (failed()) return SQLITE_IOERR_FSYNC;
    return methods(file).xSync(real(file), flags);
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
    const int rc = system_vfs->xOpen(system_vfs, name, f->real, flags, out_flags);
    // SQLite closes a file whose methods are set, whether it opened or not.
    f->base.pMethods = f->real->pMethods ? &file_methods : nullptr;
    return rc;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    if (failed()) return SQLITE_IOERR_DELETE;
    return system_vfs->xDelete(system_vfs, name, sync_dir);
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
}

std::int64_t failing_disk_operations() { return operations.load(); }

}  // namespace ledora::test
