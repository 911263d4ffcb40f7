// A counter killed at random moments while it takes cash: every sale that
// was answered survives whole with its lines and its queued command, no
// sale is half-written, the sequence never repeats, and the next start
// returns interrupted uploads to the queue.
//
// The test binary runs itself again as the counter (the child): the child
// pays sales in a loop and reports each answered sale on a pipe; the parent
// kills it with SIGKILL and inspects the database after every kill. A second
// test does the same with the whole counter against the simulated server,
// killing it during payments, uploads, catalog batches and register closes.
// LEDORA_CRASH_KILLS and LEDORA_CRASH_COUNTER_KILLS set the number of kills
// (make crash-long: 200 each).

#include "core/credential.h"
#include "engine/engine.h"
#include "platform/recording.h"
#include "sales/queue.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

#include <sim/server.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ledora::test {
namespace {

// Set only in the environment of the spawned copy. Its presence turns the test body into the
// selling loop, and its value is the app data folder to sell in.
constexpr const char* kChildVariable = "LEDORA_CRASH_CHILD";

// Turns the engine's callback into a blocking call: the promise lives on this stack frame and
// respond captures it by reference, which holds because get() does not return before the answer is
// set. A command that is never answered would block here for good.
Result<Json> call(engine::Engine& e, const std::string& name, Json args) {
    std::promise<Result<Json>> answer;
    auto future = answer.get_future();
    CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.respond = [&](Result<ledora::Answer> r) { answer.set_value(answer_value(std::move(r))); };
    e.dispatch_command(std::move(c));
    return future.get();
}

// Stands in for the upload side of a synchronisation pass: claims the oldest
// pending row exactly as the pass does, holds it a moment, then records an
// outcome; a kill in between leaves it SYNCING.
void claim_loop(const std::filesystem::path& database, std::atomic<bool>& stop) {
    // Works on connections of its own, beside the engine's, so claims and payments compete for the
    // same database file as they would with a real upload running.
    std::mt19937 rng(std::random_device{}());
    while (!stop.load()) {
        auto db = store::open_store_at(database);
        if (!db) continue;
        auto next = sales::query_next_pending_command(*db);
        // Two different empties: the first test is for a failed query, the second for a queue with
        // nothing pending. Both just lead to the next pass.
        if (next && *next) {
            const std::string id = (*next)->id;
            auto mark = store::Statement::prepare(
                *db, "UPDATE offline_commands SET status='SYNCING',retry_count=retry_count+1,last_attempt_at=? WHERE id=?");
            // The claim runs as a statement of its own, outside any explicit transaction, so it is
            // on record before the wait below. That wait, 0 to 7 ms, is the window in which a kill
            // leaves the row SYNCING.
            if (mark && mark->bind_text(1, "2026-12-16T00:00:00+00:00") && mark->bind_text(2, id) && mark->run()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 8));
                // One claim in four goes back to PENDING, as after a failed upload, so the same
                // row can be claimed again and its retry_count can pass 1.
                const char* outcome = rng() % 4 == 0 ? "PENDING" : "SYNCED";
                auto done = store::Statement::prepare(*db, "UPDATE offline_commands SET status=? WHERE id=?");
                // The result is dropped on purpose: if this update fails the row stays SYNCING,
                // the same state a kill leaves behind.
                if (done && done->bind_text(1, outcome) && done->bind_text(2, id)) (void)done->run();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 4));
    }
}

// The engine of a child, set up on the app data folder (the process ends
// when the setup fails), with an in-memory keyring and recording desktop.
struct ChildEngine {
    // The services are declared before the engine so that they outlive it. The engine works with
    // these very objects: run_counter_child fills credentials after the engine has been built and
    // set up.
    platform::MemoryCredentialStore credentials;
    platform::RecordingUrlOpener urls;
    platform::RecordingLauncher launcher;
    std::unique_ptr<engine::Engine> engine;

    explicit ChildEngine(const std::filesystem::path& app_data) {
        engine = std::make_unique<engine::Engine>(PlatformServices{credentials, urls, launcher, system_clock()});
        // The error goes out as a report line first, because the parent quotes the last line it
        // received when READY never comes. The process then ends at once, without destructors or
        // exit handlers.
        if (auto rc = engine->setup_application(app_data, {"ledora-desktop"}); !rc) {
            report("E setup: " + rc.error());
            std::_Exit(2);
        }
    }
};

// Runs in the spawned copy and never returns, so the parent's half of the test body is not
// executed there. It enrolls, reports READY and then sells until it is killed.
[[noreturn]] void run_child(const std::filesystem::path& app_data) {
    ChildEngine child(app_data);
    engine::Engine& e = *child.engine;
    {
        // The keyring is in memory and starts empty in each child, so the enrollment is saved
        // again at every start. The scope closes this connection before selling begins.
        auto db = open_store(*e.state());
        Credential c;
        c.secret = std::string(64, 'c');
        c.server = "https://ledora.example";
        // Valid for 86,400 seconds, one day from now, far longer than a child lives.
        c.until = unix_seconds(system_clock().now()) + 86'400;
        c.identity = Json{{"access", Json::array({"pos", "cash", "register"})}, {"cashier", "Crash"}};
        if (!db || !save_credential(*e.state(), *db, c)) std::_Exit(3);
    }
    // Reported only once the setup and the enrollment are finished: the parent starts its random
    // delay at this line, so kills fall into the selling and not into the start.
    report("READY");
    std::atomic<bool> stop{false};
    // The thread is never joined. The loop below has no exit, and the kill ends both at once.
    std::thread uploader(claim_loop, e.state()->database_path, std::ref(stop));
    std::mt19937 rng(std::random_device{}());
    for (;;) {
        Json lines = Json::array();
        // One to five lines over products 1 to 3, the ones the parent inserted; a product may
        // appear twice. The dearest draft is 5 lines of 3 pieces at 3.25, which is 48.75, so the
        // 1000 in cash below always covers it.
        int n = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i)
            lines.push_back(Json{{"variation_id", 1 + static_cast<int>(rng() % 3)}, {"quantity", std::to_string(1 + rng() % 3)}});
        auto draft = call(e, "save_draft", Json{{"lines", lines}, {"customer", 7}, {"held", false}});
        if (!draft) {
            report("E save_draft: " + draft.error());
            continue;
        }
        // A kill between the saved draft and this payment leaves an unpaid draft behind. That is
        // allowed, and inspect only counts such drafts.
        auto sale = call(e, "pay", Json{{"draftId", (*draft)["id"]}, {"cash", "1000"}});
        if (!sale) {
            report("E pay: " + sale.error());
            continue;
        }
        // Sent only after the payment was answered. A kill between the answer and this line leaves
        // a stored sale the parent never hears of, so the store may hold more sales than were
        // reported, but never fewer.
        report("S " + (*sale)["sale_uuid"].get<std::string>());
    }
}

// Totals for the closing summary. Kills, answers and SYNCING rows add up over the rounds, while
// drafts_left and stored_sales are overwritten and so describe the store after the last kill.
struct Findings {
    int kills = 0;
    int answered = 0;
    int syncing_at_kill = 0;
    int drafts_left = 0;
    std::size_t stored_sales = 0;
    std::set<std::string> errors;
};

// Every invariant the store must keep after a kill.
void inspect(const std::filesystem::path& database, const std::set<std::string>& answered, Findings& findings) {
    // Opens the file without an engine, so the state is seen as the kill left it. It must run
    // before restart_and_check, whose engine start would already have put the SYNCING rows back. A
    // failed ASSERT only leaves this function; the caller has to ask HasFatalFailure.
    auto db = store::open_store_at(database);
    ASSERT_TRUE(db);
    // Sales, line counts and command counts are first read into maps keyed by sale id, then
    // compared in both directions: each sale needs its parts, and no part may exist without its
    // sale.
    std::map<std::string, Json> sales;
    {
        auto stmt = store::Statement::prepare(*db, "SELECT id,payload FROM sales");
        while (*stmt->step()) {
            auto payload = read_json(*stmt->column_text(1));
            ASSERT_TRUE(payload) << "a sale is not JSON";
            sales[*stmt->column_text(0)] = *payload;
        }
    }
    std::map<std::string, std::int64_t> line_rows;
    {
        auto stmt = store::Statement::prepare(*db, "SELECT sale_uuid,COUNT(*) FROM sale_lines GROUP BY sale_uuid");
        while (*stmt->step()) line_rows[*stmt->column_text(0)] = *stmt->column_int(1);
    }
    std::map<std::string, int> commands;
    {
        auto stmt = store::Statement::prepare(*db, "SELECT payload,status FROM offline_commands");
        while (*stmt->step()) {
            auto envelope = read_json(*stmt->column_text(0));
            ASSERT_TRUE(envelope);
            // The child of this test does nothing but sell, so any other command type in the queue
            // is an error here. The counter test below allows other types.
            ASSERT_EQ((*envelope)["command_type"], "CREATE_CASH_SALE");
            std::string sale = (*envelope)["payload"]["sale_uuid"];
            ++commands[sale];
            ASSERT_TRUE(sales.count(sale)) << "a command without its sale: " << sale;
            if (*stmt->column_text(1) == "SYNCING") ++findings.syncing_at_kill;
        }
    }
    for (const auto& id : answered) ASSERT_TRUE(sales.count(id)) << "an answered sale is missing: " << id;
    std::set<std::string> references;
    // Indexing the maps yields 0 for a sale without rows, so missing lines or a missing command
    // fail the comparison just as surplus ones do. The entries this adds belong to known sales and
    // do not disturb the reverse check that follows.
    for (const auto& [id, sale] : sales) {
        ASSERT_EQ(line_rows[id], static_cast<std::int64_t>(sale["lines"].size())) << "lines of " << id;
        ASSERT_EQ(commands[id], 1) << "commands of " << id;
        ASSERT_TRUE(references.insert(sale["offline_reference"].get<std::string>()).second)
            << "a repeated reference " << sale["offline_reference"];
    }
    for (const auto& [id, n] : line_rows) ASSERT_TRUE(sales.count(id)) << "lines without a sale: " << id;
    // The sequence moved exactly once per stored sale.
    auto sequence = store::read_metadata(*db, "sale_sequence");
    // A null sequence counts as 0, which fits a store without sales. With three stored sales it
    // must be 3: a 4 would mean that a number was used up by a payment that left no sale.
    ASSERT_EQ(sequence->is_null() ? 0 : sequence->get<std::int64_t>(), static_cast<std::int64_t>(sales.size()));
    findings.stored_sales = sales.size();
    auto drafts = store::list_payloads(*db, store::PayloadTable::SaleDrafts);
    findings.drafts_left = static_cast<int>(drafts->size());
}

// The next start: no row may stay SYNCING, and the attempts already counted
// are kept.
void restart_and_check(const std::filesystem::path& app_data, const std::filesystem::path& database) {
    // The attempt counts are noted before an engine touches the database, since its setup changes
    // exactly these rows. The inner scope closes the connection before the engine opens its own.
    std::map<std::string, std::int64_t> retries_before;
    {
        auto db = store::open_store_at(database);
        auto stmt = store::Statement::prepare(*db, "SELECT id,retry_count FROM offline_commands WHERE status='SYNCING'");
        while (*stmt->step()) retries_before[*stmt->column_text(0)] = *stmt->column_int(1);
    }
    // Declared before the engine, so the services are destroyed after it.
    test::RecordingPlatform desktop;
    engine::Engine e(desktop.services());
    // No command is dispatched here, so the setup by itself has to bring the interrupted rows
    // back.
    ASSERT_TRUE(e.setup_application(app_data, {"ledora-desktop"}));
    auto db = store::open_store_at(database);
    // An interrupted upload must return to the queue as ordinary work and not be set aside as a
    // conflict.
    EXPECT_EQ(*sales::count_conflicts(*db), 0);
    auto stmt = store::Statement::prepare(*db, "SELECT id,status,retry_count FROM offline_commands");
    while (*stmt->step()) {
        std::string id = *stmt->column_text(0);
        EXPECT_NE(*stmt->column_text(1), "SYNCING");
        // Rows that were PENDING or SYNCED before the start only have to avoid SYNCING. Those that
        // were interrupted must be PENDING with the count unchanged: a row claimed once, from 0 to
        // 1, still reads 1 here.
        if (retries_before.count(id)) {
            EXPECT_EQ(*stmt->column_text(1), "PENDING");
            EXPECT_EQ(*stmt->column_int(2), retries_before[id]);
        }
    }
}

TEST(PaymentCrash, AnsweredSalesSurviveKills) {
    // Parent and child run the same test body, and this line parts them. It has to stay first,
    // before the temporary folder and the database are created.
    if (const char* app_data = std::getenv(kChildVariable)) run_child(app_data);

    int kills = 40;
    // Text that is not a number gives 0 from atoi, and the lower bound makes that one kill, so the
    // loop below runs at least once.
    if (const char* n = std::getenv("LEDORA_CRASH_KILLS")) kills = std::max(1, std::atoi(n));

    TempDir dir;
    const auto app_data = dir / "data";
    std::filesystem::path database;
    {
        // The scope ends this engine and its connection before the first child starts. Only the
        // database path is kept, and the later checks open the file through it.
        test::RecordingPlatform desktop;
        engine::Engine e(desktop.services());
        ASSERT_TRUE(e.setup_application(app_data, {"ledora-desktop"}));
        database = e.state()->database_path;
        auto db = open_store(*e.state());
        ASSERT_TRUE(db);
        for (int id = 1; id <= 3; ++id) {
            // Gives 1.25, 2.25 and 3.25. The tax rate is 0, so the prices with and without tax are
            // the same.
            std::string price = std::to_string(id) + ".25";
            ASSERT_TRUE(db->exec(("INSERT INTO products(id,payload) VALUES('" + std::to_string(id) + "','" +
                                  write_json(Json{{"variation_id", id}, {"name", "P"}, {"unit_price", price},
                                                  {"unit_price_inc_tax", price}, {"tax_rate", "0"}}) + "')")
                                     .c_str()));
        }
        ASSERT_TRUE(db->exec("INSERT INTO customers(id,payload) VALUES('7','{\"id\":7}')"));
        // Writes the open register straight into the metadata, without the open_register command,
        // so no command other than the sales enters the queue.
        ASSERT_TRUE(store::write_metadata(*db, "register", Json{{"local_status", "open"}, {"register_session_uuid", "r"}}));
    }

    std::mt19937 rng(std::random_device{}());
    Findings findings;
    // Grows over all rounds and is never cleared, so each inspection also proves that sales from
    // earlier rounds survived the later kills and restarts.
    std::set<std::string> answered;
    for (int round = 0; round < kills; ++round) {
        // The name is this test's own suite and name and must change along with it; the variable
        // makes the copy take the child's branch.
        Child child = spawn_child("PaymentCrash.AnsweredSalesSurviveKills", {std::string(kChildVariable) + "=" + app_data.string()});
        ASSERT_GT(child.pid, 0);
        // Keeps the unfinished tail of the last read, so a report line split over two reads is
        // joined again. The read after the kill continues with the same buffer.
        std::string pending;
        auto lines = read_lines(child.read_fd, pending, /*until_ready=*/true);
        ASSERT_NE(std::find(lines.begin(), lines.end(), "READY"), lines.end())
            << "the child ended before it was ready: " << (lines.empty() ? "" : lines.back());
        // Waits from 5 ms to just under 405 ms. The pipe is not read meanwhile; the reports
        // collect in it until after the kill.
        std::this_thread::sleep_for(std::chrono::microseconds(5'000 + rng() % 400'000));
        ::kill(child.pid, SIGKILL);
        // Reaping the child makes sure it is gone before its database is opened. The status then
        // separates our SIGKILL from a child that exited or crashed by itself, which would make
        // the round worthless.
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own";
        // What the child wrote to the pipe outlives it, so the answers reported up to the kill can
        // still be read here.
        for (auto& line : read_lines(child.read_fd, pending, false)) lines.push_back(std::move(line));
        for (auto& line : lines) {
            if (line.rfind("S ", 0) == 0) {
                answered.insert(line.substr(2));
                ++findings.answered;
            } else if (line.rfind("E ", 0) == 0) {
                findings.errors.insert(line.substr(2));
            }
        }
        ::close(child.read_fd);
        ++findings.kills;
        // The order matters: first look at what the kill left, then start an engine that repairs
        // it.
        inspect(database, answered, findings);
        if (HasFatalFailure()) return;
        restart_and_check(app_data, database);
    }
    // Any refused command fails this test, because nothing the child asks for should be refused.
    // The message is evaluated only when the check fails, so begin() is not read on an empty set.
    EXPECT_TRUE(findings.errors.empty()) << *findings.errors.begin();
    RecordProperty("kills", findings.kills);
    RecordProperty("answered_sales", findings.answered);
    RecordProperty("rows_syncing_at_kills", findings.syncing_at_kill);
    std::printf("crash test: %d kills, %d answered sales all present, %zu sales in the store, %d rows found SYNCING "
                "after kills (all returned to PENDING at the next start), %d drafts left unpaid\n",
                findings.kills, findings.answered, findings.stored_sales, findings.syncing_at_kill, findings.drafts_left);
}


// ---- the whole counter against the simulated server ---------------------------------
//
// The child sells, synchronises and closes and reopens its register against
// a simulated server that lives in the parent and so outlives every kill.
// The parent aims each kill at one kind of work: a payment, a pass that is
// uploading commands, a pass that is applying a catalog batch, or a register
// close, and checks after every kill that the store is sound, that every
// answered sale is there whole with its command, that the server neither
// lost nor doubled a command, and that the catalog stands at a batch
// boundary.

constexpr const char* kCounterChild = "LEDORA_CRASH_COUNTER_CHILD";
constexpr const char* kCounterServer = "LEDORA_CRASH_COUNTER_SERVER";
constexpr const char* kCounterCredential = "LEDORA_CRASH_COUNTER_CREDENTIAL";
// Sixty products in batches of ten make six batches for each change, which leaves five places
// between batches where a kill can find the catalog half changed.
constexpr std::int64_t kCatalogProducts = 60;
constexpr std::size_t kCatalogBatch = 10;
constexpr const char* kCommandsPath = "/continuity/api/v1/commands";
constexpr const char* kCatalogPath = "/continuity/api/v1/catalog-batch";

// A store that cannot be opened, a failed read and a member that is not text all give an empty
// string. The child's loop takes that as a register that is not open.
std::string metadata_text(const std::filesystem::path& database, const char* key, const char* member) {
    auto db = store::open_store_at(database);
    if (!db) return {};
    auto value = store::read_metadata(*db, key);
    if (!value) return {};
    return json_string(*value, member).value_or("");
}

std::string device_of(const std::filesystem::path& database) {
    auto db = store::open_store_at(database);
    auto device = db ? store::read_metadata(*db, "device_uuid") : Result<Json>(fail("no store"));
    return device && device->is_string() ? device->get<std::string>() : std::string();
}

// The counterpart of run_child for the whole counter. It never returns and marks its work on the
// pipe, so that the parent can time its kill.
[[noreturn]] void run_counter_child(const std::filesystem::path& app_data) {
    ChildEngine child(app_data);
    engine::Engine& e = *child.engine;
    const auto database = e.state()->database_path;
    // The keyring does not outlive the process: the enrollment is handed in.
    child.credentials.put(kCredentialService, device_of(database), std::getenv(kCounterCredential));
    report("READY");
    std::mt19937 rng(std::random_device{}());
    // Puts a B line before the command and an A line after it, also when the command was refused.
    // Between the two the parent knows which work is under way; without the closing line it would
    // aim at work already done.
    auto step = [&](const char* what, const std::string& name, Json args) {
        report(std::string("B ") + what);
        auto answer = call(e, name, std::move(args));
        if (!answer) report("E " + name + ": " + answer.error());
        report(std::string("A ") + what);
        return answer;
    };
    for (;;) {
        // The state is read from the database on every turn, because an earlier child may have
        // been killed in the middle of a close or an opening. Whatever it left, anything but open
        // leads to a sync and another attempt to open.
        if (metadata_text(database, "register", "local_status") != "open") {
            (void)step("sync", "sync", Json::object());
            (void)step("open", "open_register", Json{{"opening", "100"}, {"account", 1}});
            continue;
        }
        // Out of ten turns, on average five sell (0 to 4), three synchronise (5 to 7) and two
        // synchronise and then close the register (8 and 9).
        unsigned pick = rng() % 10;
        if (pick < 5) {
            Json lines = Json::array();
            int n = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < n; ++i)
                lines.push_back(Json{{"variation_id", 1 + static_cast<int>(rng() % 6)}, {"quantity", "1"}});
            // One pair of marks covers both the draft and the payment, so a kill aimed at "pay"
            // can fall into either command or between them.
            report("B pay");
            auto draft = call(e, "save_draft", Json{{"lines", lines}, {"customer", 1}, {"held", false}});
            if (!draft) {
                report("E save_draft: " + draft.error());
            } else if (auto sale = call(e, "pay", Json{{"draftId", (*draft)["id"]}, {"cash", "1000"}}); !sale) {
                report("E pay: " + sale.error());
            } else {
                report("S " + (*sale)["sale_uuid"].get<std::string>());
            }
            report("A pay");
        } else if (pick < 8) {
            (void)step("sync", "sync", Json::object());
        } else {
            (void)step("sync", "sync", Json::object());
            (void)step("close", "close_register", Json{{"counted", "100"}, {"note", ""}});
        }
    }
}

// The name a product has at a catalog version.
std::string product_name(std::int64_t id, int version) { return "P" + std::to_string(id) + " v" + std::to_string(version); }

// Product id -> the version of its cached name (-1: some other name).
std::map<std::int64_t, int> cached_versions(store::Connection& db) {
    std::map<std::int64_t, int> out;
    auto stmt = store::Statement::prepare(db, "SELECT id,payload FROM products");
    while (*stmt->step()) {
        std::int64_t id = std::stoll(*stmt->column_text(0));
        auto payload = read_json(*stmt->column_text(1));
        std::string name = payload ? json_string(*payload, "name").value_or("") : "";
        // For product 7 the prefix is "P7 v": the name "P7 v3" gives 3, and a bare "P7" gives -1.
        // Versions start at 1, so -1 matches neither the current version nor the one before and
        // fails the inspection.
        std::string prefix = "P" + std::to_string(id) + " v";
        out[id] = name.rfind(prefix, 0) == 0 ? std::atoi(name.c_str() + prefix.size()) : -1;
    }
    return out;
}

struct CounterFindings {
    std::map<std::string, int> kills;  // by the work aimed at
    int answered = 0;
    // Added up over all inspections, so a command synchronised early is counted again after each
    // later kill.
    int synced_at_kills = 0;
    int catalog_mid_change = 0;
    // Refusal texts with how often each came. Unlike in the payment test they do not fail the test
    // and are only printed at the end.
    std::map<std::string, int> errors;
};

// What must hold after every kill, at the store and at the server.
void inspect_counter(const std::filesystem::path& database, const std::set<std::string>& answered, sim::Server& server,
                     int version, CounterFindings& findings) {
    auto db = store::open_store_at(database);
    ASSERT_TRUE(db);
    {
        // SQLite answers with a single row "ok" when the file is sound, otherwise with
        // descriptions of the damage.
        auto check = store::Statement::prepare(*db, "PRAGMA integrity_check");
        ASSERT_TRUE(check && *check->step());
        ASSERT_EQ(*check->column_text(0), "ok");
    }
    std::map<std::string, Json> sales;
    {
        auto stmt = store::Statement::prepare(*db, "SELECT id,payload FROM sales");
        while (*stmt->step()) sales[*stmt->column_text(0)] = *read_json(*stmt->column_text(1));
    }
    std::map<std::string, std::int64_t> line_rows;
    {
        auto stmt = store::Statement::prepare(*db, "SELECT sale_uuid,COUNT(*) FROM sale_lines GROUP BY sale_uuid");
        while (*stmt->step()) line_rows[*stmt->column_text(0)] = *stmt->column_int(1);
    }
    std::map<std::string, int> sale_commands;
    std::map<std::string, std::string> local_commands;  // command uuid -> status
    {
        auto stmt = store::Statement::prepare(*db, "SELECT payload,status FROM offline_commands");
        while (*stmt->step()) {
            auto envelope = read_json(*stmt->column_text(0));
            ASSERT_TRUE(envelope);
            std::string uuid = (*envelope)["command_uuid"];
            ASSERT_TRUE(local_commands.emplace(uuid, *stmt->column_text(1)).second) << "a command queued twice: " << uuid;
            // The queue also holds commands that are not sales, so only cash sales are counted
            // towards the one command each sale must have.
            if ((*envelope)["command_type"] == "CREATE_CASH_SALE") ++sale_commands[(*envelope)["payload"]["sale_uuid"]];
        }
    }
    for (const auto& id : answered) ASSERT_TRUE(sales.count(id)) << "an answered sale is missing: " << id;
    for (const auto& [id, sale] : sales) {
        ASSERT_EQ(line_rows[id], static_cast<std::int64_t>(sale["lines"].size())) << "lines of " << id;
        ASSERT_EQ(sale_commands[id], 1) << "commands of " << id;
    }
    // At the server: every command it decided is one of ours, each once,
    // and everything marked SYNCED here reached it.
    std::set<std::string> server_sales;
    // A kill after the server took a command but before the store noted the answer makes the next
    // child send it again. The server must then still hold the sale once.
    for (const auto& sold : server.sales()) {
        std::string id = json_string(sold, "sale_uuid").value_or("");
        ASSERT_TRUE(server_sales.insert(id).second) << "a sale recorded twice at the server: " << id;
    }
    std::set<std::string> decided;
    for (const auto& command : server.commands()) {
        ASSERT_TRUE(decided.insert(command.command_uuid).second);
        ASSERT_TRUE(local_commands.count(command.command_uuid)) << "the server holds a command we lost: " << command.command_uuid;
    }
    for (const auto& [uuid, status] : local_commands) {
        // Only one direction is required: a row still PENDING or SYNCING here may already be
        // decided at the server, because the kill came before the answer was stored.
        if (status != "SYNCED") continue;
        ++findings.synced_at_kills;
        ASSERT_TRUE(decided.count(uuid)) << "a command marked synchronised never reached the server: " << uuid;
    }
    // The catalog: every batch applied whole, in order, so the products at
    // the new version are the first whole batches of the change.
    auto versions = cached_versions(*db);
    ASSERT_EQ(versions.size(), static_cast<std::size_t>(kCatalogProducts));
    // The map runs in ascending id, so changed products must come as 1, 2, 3 and so on without a
    // gap. With 20 changed, ids 1 to 20 are new and 21 to 60 old; if 22 were new while 21 is old,
    // the check would expect 21 and fail.
    std::int64_t at_new = 0;
    for (const auto& [id, v] : versions) {
        // Two versions are all there can be, since the test starts a new change only after the
        // last one has arrived completely.
        ASSERT_TRUE(v == version || v == version - 1) << "product " << id << " at version " << v << ", not " << version;
        if (v == version) {
            ASSERT_EQ(id, at_new + 1) << "product " << id << " changed before an earlier one of its batch";
            ++at_new;
        }
    }
    // Fourteen changed products would leave a remainder of 4, part of a batch. The second
    // condition admits a complete change even if the number of products were not a multiple of the
    // batch size.
    ASSERT_TRUE(at_new % static_cast<std::int64_t>(kCatalogBatch) == 0 || at_new == kCatalogProducts)
        << at_new << " products at the new version: part of a batch";
    if (at_new != 0 && at_new != kCatalogProducts) ++findings.catalog_mid_change;
}

TEST(CounterCrash, KillsDuringPaySyncCatalogAndCloseLoseNothing) {
    if (const char* app_data = std::getenv(kCounterChild)) run_counter_child(app_data);

    // Twelve rounds give each of the four aims three kills.
    int kills = 12;
    if (const char* n = std::getenv("LEDORA_CRASH_COUNTER_KILLS")) kills = std::max(1, std::atoi(n));

    sim::Server server;
    ASSERT_GT(server.start(), 0);
    server.set_catalog_size("products", kCatalogProducts);
    server.set_catalog_size("customers", 2);
    server.set_catalog_size("suppliers", 1);
    server.set_batch_limit(kCatalogBatch);
    int version = 1;
    // Gives the products names that carry a version before the first synchronisation, so
    // cached_versions can read the catalog from the start.
    for (std::int64_t id = 1; id <= kCatalogProducts; ++id)
        ASSERT_TRUE(server.rename_item("products", id, product_name(id, version)));

    TempDir dir;
    const auto app_data = dir / "data";
    std::filesystem::path database;
    std::string credential;
    {
        test::RecordingPlatform desktop;
        auto& credentials = desktop.credentials;
        engine::Engine e(desktop.services());
        ASSERT_TRUE(e.setup_application(app_data, {"ledora-desktop"}));
        database = e.state()->database_path;
        // The steps depend on each other: enroll has to come first so that the device id can be
        // read from the store, the server approves that id, and only then can the enrollment be
        // finished and the catalog fetched.
        ASSERT_TRUE(call(e, "enroll", Json{{"server", server.base_url()}, {"name", "Crash counter"}}));
        const std::string device = device_of(database);
        ASSERT_TRUE(server.approve(device));
        auto finished = call(e, "finish_enrollment", Json::object());
        ASSERT_TRUE(finished) << finished.error();
        auto synced = call(e, "sync", Json::object());
        ASSERT_TRUE(synced) << synced.error();
        // This keyring lives in memory and ends with the scope, so the credential is copied out.
        // Each child gets it through its environment, and the last start below puts it back.
        credential = *credentials.stored(kCredentialService, device);
    }

    std::mt19937 rng(std::random_device{}());
    CounterFindings findings;
    std::set<std::string> answered;
    for (int round = 0; round < kills; ++round) {
        // A new catalog change once the last one is all in.
        {
            auto db = store::open_store_at(database);
            auto versions = cached_versions(*db);
            // Starting version 3 while some products were still at 1 would leave three versions in
            // the cache, and the inspection accepts only the current one and the one before.
            if (std::all_of(versions.begin(), versions.end(), [&](const auto& v) { return v.second == version; })) {
                ++version;
                for (std::int64_t id = 1; id <= kCatalogProducts; ++id)
                    ASSERT_TRUE(server.rename_item("products", id, product_name(id, version)));
            }
        }
        const char* aims[] = {"pay", "upload", "catalog", "close"};
        const std::string aim = aims[round % 4];
        Child child = spawn_child("CounterCrash.KillsDuringPaySyncCatalogAndCloseLoseNothing",
                                  {std::string(kCounterChild) + "=" + app_data.string(),
                                   std::string(kCounterCredential) + "=" + credential});
        ASSERT_GT(child.pid, 0);
        std::string pending;
        auto lines = read_lines(child.read_fd, pending, /*until_ready=*/true);
        ASSERT_NE(std::find(lines.begin(), lines.end(), "READY"), lines.end())
            << "the child ended before it was ready: " << (lines.empty() ? "" : lines.back());

        // Watches the child's reports and the server's log until the aimed
        // work is under way.
        const auto commands_before = server.requests("POST", kCommandsPath).size();
        // The server's log runs on over all rounds, so only requests beyond these counts can show
        // what this child is doing.
        const auto batches_before = server.requests("POST", kCatalogPath).size();
        // The catalog kill comes after a random one of the change's batches.
        const std::size_t batches_wanted = 1 + rng() % (kCatalogProducts / kCatalogBatch);
        // If the aimed work does not come up in 20 seconds the child is killed all the same, and
        // the round is counted under "elsewhere".
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string doing;
        bool hit = false;
        while (!hit && std::chrono::steady_clock::now() < deadline) {
            // Waits at most 1 ms for a report, so the server's log is still checked while the
            // child is silent inside a long command.
            pollfd p{child.read_fd, POLLIN, 0};
            if (::poll(&p, 1, 1) > 0) {
                char buf[4096];
                ssize_t n = ::read(child.read_fd, buf, sizeof buf);
                // The pipe has closed, so the child ended by itself. The status check after the
                // kill then fails the test.
                if (n <= 0) break;
                pending.append(buf, static_cast<size_t>(n));
                size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    lines.push_back(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                    const std::string& line = lines.back();
                    // Only the state after the last line read counts: when the begin and end of
                    // one piece of work arrive together, doing is empty again and the next chance
                    // is awaited.
                    if (line.rfind("B ", 0) == 0) doing = line.substr(2);
                    if (line.rfind("A ", 0) == 0) doing.clear();
                }
            }
            // Payments and closes count as reached once their begin mark is seen. Uploads and
            // catalog batches also need the server to have received requests during a sync: with
            // 12 batch requests before and 3 wanted, the kill waits for the 15th.
            if (aim == "pay" || aim == "close") hit = doing == aim;
            else if (aim == "upload") hit = doing == "sync" && server.requests("POST", kCommandsPath).size() > commands_before;
            else hit = doing == "sync" && server.requests("POST", kCatalogPath).size() >= batches_before + batches_wanted;
        }
        // A further random delay, under 4 ms for payments and under 2 ms for the rest, spreads the
        // kills over different points inside the work.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (aim == "pay" ? 4'000 : 2'000)));
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own";
        for (auto& line : read_lines(child.read_fd, pending, false)) lines.push_back(std::move(line));
        ::close(child.read_fd);
        // The list holds this child's lines from its start to its death, each once, so no answer
        // is counted twice.
        for (auto& line : lines) {
            if (line.rfind("S ", 0) == 0) {
                answered.insert(line.substr(2));
                ++findings.answered;
            } else if (line.rfind("E ", 0) == 0) {
                ++findings.errors[line.substr(2)];
            }
        }
        ++findings.kills[hit ? aim : "elsewhere (" + aim + " not reached)"];
        inspect_counter(database, answered, server, version, findings);
        if (HasFatalFailure()) return;
        // Each round also proves that the next child starts from a store an engine could open and
        // repair.
        restart_and_check(app_data, database);
        if (HasFatalFailure()) return;
    }

    // A last start that synchronises everything: the server holds every
    // answered sale once.
    {
        test::RecordingPlatform desktop;
        auto& credentials = desktop.credentials;
        engine::Engine e(desktop.services());
        ASSERT_TRUE(e.setup_application(app_data, {"ledora-desktop"}));
        auto db = store::open_store_at(database);
        // The new keyring is empty, so the enrollment has to be in place before the first
        // synchronisation.
        credentials.put(kCredentialService, device_of(database), credential);
        // The results of the three passes are not looked at; the count of open operations and the
        // comparison with the server below decide whether they were enough.
        for (int pass = 0; pass < 3; ++pass) (void)call(e, "sync", Json::object());
        auto open = store::count_open_operations(*db);
        EXPECT_EQ(*open, 0);
        std::map<std::string, int> at_server;
        // Counts per sale, so a sale that is missing (0) and one recorded twice (2) both fail the
        // comparison with 1.
        for (const auto& sold : server.sales()) ++at_server[json_string(sold, "sale_uuid").value_or("")];
        for (const auto& id : answered) EXPECT_EQ(at_server[id], 1) << "sale " << id << " at the server";
    }
    // The same checks once more on the fully synchronised store. This inspection also adds to the
    // totals, so they cover one more look than there were kills.
    inspect_counter(database, answered, server, version, findings);

    std::string aimed;
    for (const auto& [what, n] : findings.kills) aimed += " " + what + ": " + std::to_string(n) + ";";
    std::string errors;
    for (const auto& [what, n] : findings.errors) errors += "\n  " + std::to_string(n) + " x " + what;
    std::printf("counter crash test: %d kills (%s ), %d answered sales all present and at the server once, "
                "%zu sales at the server, %d catalog checks between two batches of a change, catalog version %d%s%s\n",
                kills, aimed.c_str(), findings.answered, server.sales().size(), findings.catalog_mid_change, version,
                errors.empty() ? "" : "; answers refused:", errors.c_str());
}

}  // namespace
}  // namespace ledora::test
