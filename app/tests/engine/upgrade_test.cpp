// A counter of the last released program taken up on a disk that fails part
// way through: every write and sync of the start and its first answer is,
// in turn, the first one the disk refuses, and the power is cut there (what
// no sync made lasting is lost; the process then ends). Whatever the point,
// the next start takes the file up, with every sale it had, and the engine
// goes on selling on it.
//
// The test binary runs itself again as the counter that meets the failing
// disk (the child); the parent copies the released file afresh for each
// point and starts on what the child left.

#include "sales/sales_fixture.h"
#include "store/schema.h"
#include "support/child_process.h"
#include "support/failing_disk.h"

#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <variant>

namespace ledora::test {
namespace {

constexpr const char* kChildVariable = "LEDORA_UPGRADE_CHILD";
constexpr const char* kFailFromVariable = "LEDORA_UPGRADE_FAIL_FROM";

// The snapshot's change log as the last released program made it: its
// origin one row keyed 1, its entries without marks. (Its triggers on the
// listed tables are those of today.)
constexpr const char* kReleasedChangeLog =
    "DROP TABLE listing_changes; DROP TABLE listing_log_origin;"
    "CREATE TABLE listing_log_origin(id INTEGER PRIMARY KEY CHECK(id=1),token INTEGER NOT NULL);"
    "INSERT INTO listing_log_origin VALUES(1,random());"
    "CREATE TABLE listing_changes(seq INTEGER PRIMARY KEY AUTOINCREMENT,listing INTEGER NOT NULL,"
    "row INTEGER NOT NULL);"
    "CREATE TRIGGER listing_log_prune AFTER INSERT ON listing_changes WHEN new.seq%1024=0 BEGIN "
    "DELETE FROM listing_changes WHERE seq<=new.seq-16384; END;";

Credential cashier() {
    Credential c;
    c.secret = std::string(64, 'a');
    c.server = kServer;
    c.until = unix_seconds(system_clock().now()) + 86'400;
    c.identity = cashier_identity();
    return c;
}

// The counter on the failing disk: the start, the credential the keyring
// holds, the first answer. It reports how many writes and syncs it asked for.
[[noreturn]] void run_child(const std::filesystem::path& app_data, std::int64_t fail_from) {
    install_failing_disk(fail_from);
    int status = 2;
    try {
        EngineFixture counter(app_data);
        auto db = open_store(counter.state());
        status = db && save_credential(counter.state(), *db, cashier()) && counter.call("state") ? 0 : 1;
    } catch (const std::exception&) {
        // The start failed: the disk refused one of its writes.
    }
    report("OPS " + std::to_string(failing_disk_operations()));
    std::_Exit(status);
}

struct Outcome {
    int status = -1;
    std::int64_t operations = 0;
};

Outcome run_on_failing_disk(const std::filesystem::path& app_data, std::int64_t fail_from) {
    Child child = spawn_child("Upgrade.AFailingDiskLeavesTheOldFormOrTheNewAndEverySale",
                              {std::string(kChildVariable) + "=" + app_data.string(),
                               std::string(kFailFromVariable) + "=" + std::to_string(fail_from)});
    Outcome out;
    if (child.pid <= 0) return out;
    std::string pending;
    for (const auto& line : read_lines(child.read_fd, pending, false))
        if (line.rfind("OPS ", 0) == 0) out.operations = std::stoll(line.substr(4));
    ::close(child.read_fd);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
}

class Upgrade : public SalesFixture {
protected:
    std::set<std::string> sale_ids(store::Connection& db) {
        std::set<std::string> ids;
        auto stmt = store::Statement::prepare(db, "SELECT id FROM sales");
        EXPECT_TRUE(stmt);
        while (stmt && *stmt->step()) ids.insert(*stmt->column_text(0));
        return ids;
    }
};

TEST_F(Upgrade, AFailingDiskLeavesTheOldFormOrTheNewAndEverySale) {
    if (const char* app_data = std::getenv(kChildVariable))
        run_child(app_data, std::atoll(std::getenv(kFailFromVariable)));

    // The released counter: enrolled, its register open, six sales paid.
    ready_to_sell();
    exec(kReleasedChangeLog);
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(f.call("pay", Json{{"draftId", (*save({{2, "1"}}))["id"]}, {"cash", "5"}}));
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const std::filesystem::path released = s().database_path;
    std::set<std::string> sales;
    Json device;
    {
        auto db = this->db();
        ASSERT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('listing_log_origin') WHERE name='id'"), 1);
        sales = sale_ids(db);
        device = *store::read_metadata(db, "device_uuid");
    }
    ASSERT_EQ(sales.size(), 6u);

    // A copy of the released file in an app data folder of its own.
    std::int64_t round = 0;
    auto fresh_copy = [&] {
        const auto app_data = f.app_data().parent_path() / ("round-" + std::to_string(++round));
        std::filesystem::create_directories(app_data);
        std::filesystem::copy_file(released, app_data / released.filename());
        return app_data;
    };

    // How many writes and syncs the start and its first answer make.
    const Outcome whole = run_on_failing_disk(fresh_copy(), 0);
    ASSERT_EQ(whole.status, 0) << "the start on a sound disk";
    ASSERT_GT(whole.operations, 10);

    int left_released = 0, left_upgraded = 0;
    for (std::int64_t cut = 1; cut <= whole.operations; ++cut) {
        SCOPED_TRACE("the disk fails from write or sync " + std::to_string(cut) + " of " +
                     std::to_string(whole.operations));
        const auto app_data = fresh_copy();
        const Outcome failed = run_on_failing_disk(app_data, cut);
        ASSERT_TRUE(failed.status == 0 || failed.status == 1 || failed.status == 2) << failed.status;
        {
            // What the cut left: the released form, or the new one whole.
            auto left = store::open_connection(app_data / released.filename(), 5000);
            ASSERT_TRUE(left);
            auto stmt = store::Statement::prepare(
                *left, "SELECT EXISTS(SELECT 1 FROM pragma_table_info('listing_log_origin') WHERE name='id')");
            ASSERT_TRUE(stmt && *stmt->step());
            ++(*stmt->column_int(0) ? left_released : left_upgraded);
        }

        // The next start, on a sound disk, takes the file up.
        std::optional<EngineFixture> counter;
        try {
            counter.emplace(app_data);
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        auto db = open_store(counter->state());
        ASSERT_TRUE(db);
        EXPECT_EQ(*store::query_user_version(*db), 3);
        EXPECT_EQ(sale_ids(*db), sales);
        EXPECT_EQ(*store::read_metadata(*db, "device_uuid"), device);
        EXPECT_EQ((*store::read_metadata(*db, "register"))["local_status"], "open");
        ASSERT_TRUE(save_credential(counter->state(), *db, cashier()));

        // It sells on it, and each answer shows what was written.
        auto first = counter->call_answer("state");
        ASSERT_TRUE(first) << first.error();
        const std::string since = std::get<JsonText>(*first).revision()->tag;
        auto draft = counter->call("save_draft", Json{{"lines", Json::array({Json{{"variation_id", 2}, {"quantity", "1"}}})},
                                                      {"customer", 7},
                                                      {"held", false}});
        ASSERT_TRUE(draft) << draft.error();
        auto sale = counter->call("pay", Json{{"draftId", (*draft)["id"]}, {"cash", "5"}});
        ASSERT_TRUE(sale) << sale.error();
        auto next = counter->call_answer("state", Json::object(), since);
        ASSERT_TRUE(next) << next.error();
        const auto& text = std::get<JsonText>(*next);
        EXPECT_TRUE(text.revision()->delta) << "the change log follows the new sale";
        auto state = counter->call("state");
        ASSERT_TRUE(state);
        EXPECT_EQ((*state)["sales"].size(), 7u);
        EXPECT_EQ((*state)["commands"].size(), 7u);
    }
    // The cuts fell both before the upgrade's commit and after it.
    EXPECT_GT(left_released, 0);
    EXPECT_GT(left_upgraded, 0);
}

}  // namespace
}  // namespace ledora::test
