#include "store/store.h"
#include "support/failing_disk.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace ledora::test {
namespace {

// The test disk's cut is a power cut: a commit that a sync made lasting is
// there after it, one that no sync reached is not, and neither is anything
// written after the cut.
TEST(FailingDisk, TheCutLosesWhatNoSyncMadeLasting) {
    struct Case {
        const char* what;
        const char* synchronous;  // of the commit before the cut
        std::int64_t rows;        // that the next start finds
    } cases[] = {
        {"a commit synced", "FULL", 1},
        {"a commit never synced", "OFF", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto file = dir.path() / "db.sqlite3";
        // The system's disk again however the case ends.
        struct Removed {
            ~Removed() { remove_failing_disk(); }
        } removed;
        install_failing_disk(0);
        {
            auto db = store::open_connection(file, 5000);
            ASSERT_TRUE(db) << db.error();
            ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(x);"));
            ASSERT_TRUE(db->exec((std::string("PRAGMA synchronous=") + c.synchronous).c_str()));
            ASSERT_TRUE(db->exec("INSERT INTO t VALUES(1)"));
            cut_failing_disk_now();
            EXPECT_FALSE(db->exec("INSERT INTO t VALUES(2)")) << "the disk fails from the cut on";
        }
        remove_failing_disk();
        auto db = store::open_connection(file, 5000);
        ASSERT_TRUE(db) << db.error();
        auto stmt = store::Statement::prepare(*db, "SELECT count(*) FROM t");
        ASSERT_TRUE(stmt) << stmt.error();
        ASSERT_TRUE(*stmt->step());
        EXPECT_EQ(*stmt->column_int(0), c.rows);
    }
}

}  // namespace
}  // namespace ledora::test
