// A disk that dies part way through: a SQLite VFS over the system's own that
// counts every write, sync, truncation and removal of the files opened
// through it (the database, its WAL, a journal), and from a chosen one on
// answers each of them with an I/O error, as a disk that has failed does
// until the machine stops. At that point the power is cut: what a file had
// when it was last synced stays on the disk, and every write and truncation
// made to it since is lost (the bytes it changed put back, the file's size
// as it was), as a disk's cache that no sync emptied is lost. A removal
// counts as lasting when it is made. For tests that cut a process's writes
// at every point of a sequence and then look at the file a later start
// finds.
#pragma once

#include <cstdint>

namespace ledora::test {

// Makes the failing disk the default VFS of this process: every connection
// opened from now on writes through it. Operation `fail_from` (counted from
// 1) and every one after it fail; 0 fails none.
void install_failing_disk(std::int64_t fail_from);

// How many writes, syncs, truncations and removals were asked for since the
// disk was installed, the failed ones included.
std::int64_t failing_disk_operations();

// The next operation fails, and the power is cut there.
void cut_failing_disk_now();

// The system's own disk is the default again (connections through the
// failing one closed first).
void remove_failing_disk();

}  // namespace ledora::test
