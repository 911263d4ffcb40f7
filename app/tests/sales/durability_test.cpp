// Every connection a command opens runs in WAL mode with synchronous FULL,
// whatever the library would default to and whatever journal the file was
// left in; where WAL is refused, in the file's own journal. The settings are read back on the very connections the commands
// use, as each one closes.
#include "sim_counter.h"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace ledora::test {
namespace {

// While it lives, every connection opened in the process starts as a
// library built with synchronous OFF would start it, and reports its busy
// timeout, journal mode and synchronous setting when it closes.
class ConnectionSettings {
public:
    struct Seen {
        std::int64_t busy_ms = 0;
        std::string journal;
        std::int64_t synchronous = -1;
    };

    ConnectionSettings() {
        current_ = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&on_open));
    }
    ~ConnectionSettings() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&on_open));
        current_ = nullptr;
    }

    // The connections closed since the last call.
    std::vector<Seen> take() {
        std::lock_guard lock(mu_);
        return std::exchange(seen_, {});
    }

private:
    static int on_open(sqlite3* db, char**, const void*) {
        sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
        sqlite3_trace_v2(db, SQLITE_TRACE_CLOSE, &on_close, nullptr);
        return SQLITE_OK;
    }

    static int on_close(unsigned, void*, void* handle, void*) {
        auto* db = static_cast<sqlite3*>(handle);
        Seen seen{read(db, "PRAGMA busy_timeout").value_or(-1), read_text(db, "PRAGMA journal_mode"),
                  read(db, "PRAGMA synchronous").value_or(-1)};
        if (current_) {
            std::lock_guard lock(current_->mu_);
            current_->seen_.push_back(std::move(seen));
        }
        return 0;
    }

    static std::string read_text(sqlite3* db, const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string out = "(unread)";
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return out;
    }
    static std::optional<std::int64_t> read(sqlite3* db, const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        std::optional<std::int64_t> out;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            out = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return out;
    }

    static inline ConnectionSettings* current_ = nullptr;
    std::mutex mu_;
    std::vector<Seen> seen_;
};

class Durability : public ServerCounter {
protected:
    // The file in a rollback journal, as another program may leave it.
    void leave_wal() {
        auto conn = db();
        ASSERT_TRUE(conn.exec("PRAGMA journal_mode=DELETE"));
    }

    // Every connection closed since the last look ran in the journal mode
    // (WAL unless given) with synchronous FULL (2); answers how many had each
    // busy timeout.
    std::map<std::int64_t, int> all_durable(const char* during, const char* journal = "wal") {
        std::map<std::int64_t, int> by_timeout;
        for (const auto& c : settings.take()) {
            EXPECT_EQ(c.journal, journal) << during;
            EXPECT_EQ(c.synchronous, 2) << during;
            ++by_timeout[c.busy_ms];
        }
        return by_timeout;
    }

    // An open register and a saved draft of one line: its id.
    Result<Json> register_and_draft() {
        auto opened = open("50", 1);
        if (!opened) return fail(opened.error());
        auto draft = f.call("save_draft", Json{{"lines", Json::array({Json{{"variation_id", 1}, {"quantity", "1"}}})},
                                               {"customer", 1},
                                               {"held", false}});
        if (!draft) return fail(draft.error());
        return (*draft)["id"];
    }

    ConnectionSettings settings;
};

TEST_F(Durability, PaySyncAndTheCatalogBatchRunInWalWithSynchronousFull) {
    auto draft = register_and_draft();
    ASSERT_TRUE(draft) << draft.error();
    leave_wal();
    settings.take();

    auto sale = f.call("pay", Json{{"draftId", *draft}, {"cash", "100000"}});
    ASSERT_TRUE(sale) << sale.error();
    EXPECT_GT(all_durable("pay")[10'000], 0);

    leave_wal();
    settings.take();
    // A changed catalog, so that the pass applies a batch.
    ASSERT_TRUE(server.set_catalog_size("products", 4));
    auto pass = sync();
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(*pass, Json({{"status", "ONLINE"}}));
    auto during_sync = all_durable("sync");
    EXPECT_GT(during_sync[10'000], 0);  // the pass's own connections
    EXPECT_GT(during_sync[3'000], 0);   // the catalog batch's
}

// On a file system that refuses WAL (no shared memory: the unix-none VFS)
// the commands go on in the file's own rollback journal, still with
// synchronous FULL.
TEST_F(Durability, WalRefusedPayGoesOnInTheFilesJournalWithSynchronousFull) {
    auto draft = register_and_draft();
    ASSERT_TRUE(draft) << draft.error();
    leave_wal();
    f.state().database_path = "file:" + f.state().database_path.string() + "?vfs=unix-none";
    settings.take();

    auto sale = f.call("pay", Json{{"draftId", *draft}, {"cash", "100000"}});
    ASSERT_TRUE(sale) << sale.error();
    EXPECT_GT(all_durable("pay", "delete")[10'000], 0);
}

}  // namespace
}  // namespace ledora::test
