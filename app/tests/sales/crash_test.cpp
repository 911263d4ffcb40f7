// A counter killed at random moments while it takes cash: every sale that
// was answered survives whole with its lines and its queued command, no
// sale is half-written, the sequence never repeats, and the next start
// returns interrupted uploads to the queue.
//
// The test binary runs itself again as the counter (the child): the child
// pays sales in a loop and reports each answered sale on a pipe; the parent
// kills it with SIGKILL and inspects the database after every kill.

#include "core/credential.h"
#include "engine/engine.h"
#include "platform/recording.h"
#include "store/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace ledora::test {
namespace {

constexpr const char* kChildVariable = "LEDORA_CRASH_CHILD";
constexpr int kReportFd = 3;

void report(const std::string& line) {
    std::string text = line + "\n";
    // One short write: the pipe delivers it whole or not at all.
    (void)!::write(kReportFd, text.data(), text.size());
}

Result<Json> call(engine::Engine& e, const std::string& name, Json args) {
    std::promise<Result<Json>> answer;
    auto future = answer.get_future();
    CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.respond = [&](Result<Json> r) { answer.set_value(std::move(r)); };
    e.dispatch_command(std::move(c));
    return future.get();
}

// Stands in for the upload side of a synchronisation pass: claims the oldest
// pending row exactly as the pass does, holds it a moment, then records an
// outcome; a kill in between leaves it SYNCING.
void claim_loop(const std::filesystem::path& database, std::atomic<bool>& stop) {
    std::mt19937 rng(std::random_device{}());
    while (!stop.load()) {
        auto db = store::open_store_at(database);
        if (!db) continue;
        auto next = store::query_next_pending_command(*db);
        if (next && *next) {
            const std::string id = (*next)->id;
            auto mark = store::Statement::prepare(
                *db, "UPDATE offline_commands SET status='SYNCING',retry_count=retry_count+1,last_attempt_at=? WHERE id=?");
            if (mark && mark->bind_text(1, "2026-12-16T00:00:00+00:00") && mark->bind_text(2, id) && mark->run()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 8));
                const char* outcome = rng() % 4 == 0 ? "PENDING" : "SYNCED";
                auto done = store::Statement::prepare(*db, "UPDATE offline_commands SET status=? WHERE id=?");
                if (done && done->bind_text(1, outcome) && done->bind_text(2, id)) (void)done->run();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 4));
    }
}

[[noreturn]] void run_child(const std::filesystem::path& app_data) {
    platform::MemoryCredentialStore credentials;
    platform::RecordingUrlOpener urls;
    platform::RecordingLauncher launcher;
    Services services;
    services.credentials = &credentials;
    services.urls = &urls;
    services.processes = &launcher;
    engine::Engine e(services);
    if (auto rc = e.setup_application(app_data, {"ledora-desktop"}); !rc) {
        report("E setup: " + rc.error());
        std::_Exit(2);
    }
    {
        auto db = open_store(*e.state());
        Credential c;
        c.secret = std::string(64, 'c');
        c.server = "https://ledora.example";
        c.until = unix_seconds(system_clock().now()) + 86'400;
        c.identity = Json{{"access", Json::array({"pos", "cash", "register"})}, {"cashier", "Crash"}};
        if (!db || !save_credential(*e.state(), *db, c)) std::_Exit(3);
    }
    report("READY");
    std::atomic<bool> stop{false};
    std::thread uploader(claim_loop, e.state()->database_path, std::ref(stop));
    std::mt19937 rng(std::random_device{}());
    for (;;) {
        Json lines = Json::array();
        int n = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i)
            lines.push_back(Json{{"variation_id", 1 + static_cast<int>(rng() % 3)}, {"quantity", std::to_string(1 + rng() % 3)}});
        auto draft = call(e, "save_draft", Json{{"lines", lines}, {"customer", 7}, {"held", false}});
        if (!draft) {
            report("E save_draft: " + draft.error());
            continue;
        }
        auto sale = call(e, "pay", Json{{"draftId", (*draft)["id"]}, {"cash", "1000"}});
        if (!sale) {
            report("E pay: " + sale.error());
            continue;
        }
        report("S " + (*sale)["sale_uuid"].get<std::string>());
    }
}

struct Child {
    pid_t pid = -1;
    int read_fd = -1;
};

Child spawn_child(const std::filesystem::path& app_data) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
    // The child's own test output would only clutter the parent's.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kChildVariable) + "=" + app_data.string());
    std::vector<char*> envp;
    for (auto& t : env_text) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=PaymentCrash.AnsweredSalesSurviveKills";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    Child child;
    if (posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    child.read_fd = fds[0];
    return child;
}

// Reads the child's report lines until `until` says stop or the pipe ends.
std::vector<std::string> read_lines(int fd, std::string& pending, bool until_ready) {
    std::vector<std::string> out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        bool ready = false;
        while ((nl = pending.find('\n')) != std::string::npos) {
            out.push_back(pending.substr(0, nl));
            if (out.back() == "READY") ready = true;
            pending.erase(0, nl + 1);
        }
        if (until_ready && ready) break;
    }
    return out;
}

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
    auto db = store::open_store_at(database);
    ASSERT_TRUE(db);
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
            ASSERT_EQ((*envelope)["command_type"], "CREATE_CASH_SALE");
            std::string sale = (*envelope)["payload"]["sale_uuid"];
            ++commands[sale];
            ASSERT_TRUE(sales.count(sale)) << "a command without its sale: " << sale;
            if (*stmt->column_text(1) == "SYNCING") ++findings.syncing_at_kill;
        }
    }
    for (const auto& id : answered) ASSERT_TRUE(sales.count(id)) << "an answered sale is missing: " << id;
    std::set<std::string> references;
    for (const auto& [id, sale] : sales) {
        ASSERT_EQ(line_rows[id], static_cast<std::int64_t>(sale["lines"].size())) << "lines of " << id;
        ASSERT_EQ(commands[id], 1) << "commands of " << id;
        ASSERT_TRUE(references.insert(sale["offline_reference"].get<std::string>()).second)
            << "a repeated reference " << sale["offline_reference"];
    }
    for (const auto& [id, n] : line_rows) ASSERT_TRUE(sales.count(id)) << "lines without a sale: " << id;
    // The sequence moved exactly once per stored sale.
    auto sequence = store::read_metadata(*db, "sale_sequence");
    ASSERT_EQ(sequence->is_null() ? 0 : sequence->get<std::int64_t>(), static_cast<std::int64_t>(sales.size()));
    findings.stored_sales = sales.size();
    auto drafts = store::list_payloads(*db, store::PayloadTable::SaleDrafts);
    findings.drafts_left = static_cast<int>(drafts->size());
}

// The next start: no row may stay SYNCING, and the attempts already counted
// are kept.
void restart_and_check(const std::filesystem::path& app_data, const std::filesystem::path& database) {
    std::map<std::string, std::int64_t> retries_before;
    {
        auto db = store::open_store_at(database);
        auto stmt = store::Statement::prepare(*db, "SELECT id,retry_count FROM offline_commands WHERE status='SYNCING'");
        while (*stmt->step()) retries_before[*stmt->column_text(0)] = *stmt->column_int(1);
    }
    platform::MemoryCredentialStore credentials;
    Services services;
    services.credentials = &credentials;
    engine::Engine e(services);
    ASSERT_TRUE(e.setup_application(app_data, {"ledora-desktop"}));
    auto db = store::open_store_at(database);
    EXPECT_EQ(*store::count_conflicts(*db), 0);
    auto stmt = store::Statement::prepare(*db, "SELECT id,status,retry_count FROM offline_commands");
    while (*stmt->step()) {
        std::string id = *stmt->column_text(0);
        EXPECT_NE(*stmt->column_text(1), "SYNCING");
        if (retries_before.count(id)) {
            EXPECT_EQ(*stmt->column_text(1), "PENDING");
            EXPECT_EQ(*stmt->column_int(2), retries_before[id]);
        }
    }
}

TEST(PaymentCrash, AnsweredSalesSurviveKills) {
    if (const char* app_data = std::getenv(kChildVariable)) run_child(app_data);

    int kills = 40;
    if (const char* n = std::getenv("LEDORA_CRASH_KILLS")) kills = std::max(1, std::atoi(n));

    TempDir dir;
    const auto app_data = dir / "data";
    std::filesystem::path database;
    {
        platform::MemoryCredentialStore credentials;
        Services services;
        services.credentials = &credentials;
        engine::Engine e(services);
        ASSERT_TRUE(e.setup_application(app_data, {"ledora-desktop"}));
        database = e.state()->database_path;
        auto db = open_store(*e.state());
        ASSERT_TRUE(db);
        for (int id = 1; id <= 3; ++id) {
            std::string price = std::to_string(id) + ".25";
            ASSERT_TRUE(db->exec(("INSERT INTO products(id,payload) VALUES('" + std::to_string(id) + "','" +
                                  write_json(Json{{"variation_id", id}, {"name", "P"}, {"unit_price", price},
                                                  {"unit_price_inc_tax", price}, {"tax_rate", "0"}}) + "')")
                                     .c_str()));
        }
        ASSERT_TRUE(db->exec("INSERT INTO customers(id,payload) VALUES('7','{\"id\":7}')"));
        ASSERT_TRUE(store::write_metadata(*db, "register", Json{{"local_status", "open"}, {"register_session_uuid", "r"}}));
    }

    std::mt19937 rng(std::random_device{}());
    Findings findings;
    std::set<std::string> answered;
    for (int round = 0; round < kills; ++round) {
        Child child = spawn_child(app_data);
        ASSERT_GT(child.pid, 0);
        std::string pending;
        auto lines = read_lines(child.read_fd, pending, /*until_ready=*/true);
        ASSERT_NE(std::find(lines.begin(), lines.end(), "READY"), lines.end())
            << "the child ended before it was ready: " << (lines.empty() ? "" : lines.back());
        std::this_thread::sleep_for(std::chrono::microseconds(5'000 + rng() % 400'000));
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own";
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
        inspect(database, answered, findings);
        if (HasFatalFailure()) return;
        restart_and_check(app_data, database);
    }
    EXPECT_TRUE(findings.errors.empty()) << *findings.errors.begin();
    RecordProperty("kills", findings.kills);
    RecordProperty("answered_sales", findings.answered);
    RecordProperty("rows_syncing_at_kills", findings.syncing_at_kill);
    std::printf("crash test: %d kills, %d answered sales all present, %zu sales in the store, %d rows found SYNCING "
                "after kills (all returned to PENDING at the next start), %d drafts left unpaid\n",
                findings.kills, findings.answered, findings.stored_sales, findings.syncing_at_kill, findings.drafts_left);
}

}  // namespace
}  // namespace ledora::test
