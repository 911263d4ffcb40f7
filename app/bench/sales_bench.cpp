// The counter at work: cash payment, alone and while a catalog batch is
// being written; the status snapshot over a long history; the upload of the
// queue to the simulated server. Each figure stands beside the same work
// done bare in the same run, interleaved call by call. Times in ms.
//
//   pay/lines:N            the `pay` command through the dispatcher (p50,
//                          p99), beside one transaction on a connection of
//                          its own opened for the call that writes the same
//                          rows from ready texts (the sequence, the sale, its
//                          lines, the command, the draft's removal) on a
//                          store of its own made the same way (bare_p50,
//                          bare_p99); x_bare is p50 over bare_p50.
//   pay_during_batch/5k    `pay` started at a random moment while another
//                          thread applies a batch of 5,000 changed products:
//                          p50, p99, max over the payments that started while
//                          the batch was being written; after_commit_* how
//                          long those went on once the batch had committed;
//                          alone_* a payment right after, with nothing else
//                          running; batch_p50 the batch itself.
//   state/N                the `state` command with N sales and N queued
//                          commands (p50, p99) through the dispatcher to its
//                          answer's text, beside the same listings read
//                          bare, rows as text (bare_p50, bare_p99);
//                          answer_mb the answer's size; peak_mb the most
//                          memory a call took above what was in use when
//                          it started (the program's heap and SQLite's),
//                          x_answer that over the answer's size. The first
//                          call of a history is apart (first_ms,
//                          first_peak_mb, first_x_answer): it has no earlier
//                          buffer to write into and no rows checked before.
//   state_shape/<shape>    whole `state` answers over a history of one shape
//                          (below), its sales seeded as texts of a given
//                          length on a counter of its own: answer_mb; for
//                          the history's first answer first_ms, first_peak_mb
//                          (as peak_mb above) and first_rss_mb (the most the
//                          process was resident above where it stood before
//                          it); for the answers after, p50 and peak_mb;
//                          kept_mb what the heap still holds once every
//                          answer is done with, over what it held before the
//                          first (rss_kept_mb the same of the resident
//                          memory); each x_answer over the answer's size.
//                          Shapes: even (20,000 sales of 1 KB), then 64 of
//                          8 KB (latest_8k), of 100 KB (latest_100k), of
//                          300 KB (latest_300k), or one of 3 MB (one_3m);
//                          short_then_20k (100,000 of 500 B, then 64 of
//                          20 KB). A process keeps one buffer for the next
//                          answer: run one shape to a process for figures
//                          of its own.
//   state_again/<shape>    the same whole `state` answer asked for nine
//                          times, nothing written between, as the page host
//                          passes it on (answered on the engine's threads,
//                          then cut into the page's parts, made on two other
//                          threads), in a process of its own: rss_before_mb
//                          the resident memory before the first answer,
//                          rss_<i>_mb after answer i; bare_rss_mb
//                          rss_before_mb and one answer's size, what a
//                          process that holds the answer once would have;
//                          x_bare rss_9_mb over it; growth_mb rss_9_mb over
//                          rss_1_mb, growth_x_answer that over the answer's
//                          size (bound: a quarter of it and 8 MB); first_ms
//                          the first answer, p50 and p99 those after.
//                          Shapes: one_50m (3,000 sales of 200 B, then one
//                          of 50 MiB), five_20m (10,000 of 200 B, then five
//                          of 20 MiB), many_256k (200 of 256 KiB).
//   state_text_room/<MB>   rows of 1 KB written into memory new to the
//                          process through the listing writer, which faults
//                          in a window ahead of what it writes (p50, and
//                          faulted_mb over written_mb), beside the same rows
//                          appended bare to a string with the same room
//                          reserved (bare_p50); x_bare p50 over bare_p50.
//   sync_upload/1000       a synchronisation pass uploading 1,000 pending
//                          sales: pass_ms and cmds_per_s; empty_pass_ms the
//                          pass with nothing to upload, and upload_per_s the
//                          rate net of it; bare_ms the same 1,000 bodies
//                          posted one after another by a server client with
//                          the same settings to the same server and handler;
//                          x_bare and x_bare_upload the pass (whole, net of
//                          the empty pass) over bare_ms; store_ms the pass's
//                          statements for the same number of rows run bare,
//                          texts ready, nothing sent; x_store_http the pass
//                          net of the empty pass over store_ms + bare_ms.
#include "bench_support.h"

#include "base/json.h"
#include "base/thread_pool.h"
#include "base/time.h"
#include "catalog/batch.h"
#include "core/app_state.h"
#include "core/credential.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/engine_fixture.h"
#include "support/enrollment.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <sim/server.h>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace ledora;
using namespace ledora::bench;

namespace {

constexpr const char* kCommandsPath = "/continuity/api/v1/commands";

Json parsed(const std::string& text) {
    auto value = read_json(text);
    if (!value) throw std::runtime_error("not JSON: " + text.substr(0, 80));
    return std::move(*value);
}

double ms_between(Clock_::time_point a, Clock_::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---- a counter ready to sell ------------------------------------------------

// An engine enrolled with a simulated server of its own, its catalog brought
// in by a first synchronisation pass, and a register open.
struct Counter {
    sim::Server server;
    std::unique_ptr<test::EngineFixture> fx;
    std::int64_t products;
    std::int64_t drafts_made = 0;

    explicit Counter(std::int64_t product_count) : products(product_count) {
        if (server.start() < 0) throw std::runtime_error("the simulated server cannot listen");
        server.set_catalog_size("products", products);
        // The whole catalog in the first pass.
        server.set_batch_limit(static_cast<std::size_t>(std::max<std::int64_t>(products, 500)));
        fx = std::make_unique<test::EngineFixture>();
        must(test::enroll_device(*fx, server), "enrollment");
        call("sync");
        auto db = connect(state().database_path);
        check(store::write_metadata(db, "register",
                                    Json{{"local_status", "open"}, {"register_session_uuid", platform::new_uuid()}}),
              "register");
    }

    AppState& state() { return fx->state(); }

    Json call(const std::string& name, Json args = Json::object()) {
        auto answer = fx->call(name, std::move(args));
        if (!answer) throw std::runtime_error(name + ": " + answer.error());
        return std::move(*answer);
    }

    // A saved draft of `lines` different products, one of each, for the
    // walk-in customer.
    Json save_draft(int lines) {
        Json items = Json::array();
        for (int i = 0; i < lines; ++i) {
            std::int64_t id = 1 + (drafts_made * lines + i) % products;
            items.push_back(Json{{"variation_id", id}, {"quantity", "1"}});
        }
        ++drafts_made;
        return call("save_draft", Json{{"lines", items}, {"customer", 1}, {"held", false}});
    }

    Json pay(const Json& draft) {
        return call("pay", Json{{"draftId", draft["id"]}, {"cash", "1000000"}});
    }

    Credential credential() {
        auto db = connect(state().database_path);
        return must(load_credential(state(), db), "credential");
    }
};

// The queued row of a sale: its id, envelope text and time.
struct CommandRow {
    std::string id, payload, created_at;
};

CommandRow command_of(const std::filesystem::path& path, const std::string& sale_uuid) {
    auto db = connect(path);
    auto stmt = must(store::Statement::prepare(
                         db, "SELECT id,payload,created_at FROM offline_commands WHERE "
                             "json_extract(payload,'$.payload.sale_uuid')=? ORDER BY rowid DESC LIMIT 1"),
                     "prepare");
    check(stmt.bind_text(1, sale_uuid), "bind");
    if (!must(stmt.step(), "step")) throw std::runtime_error("the sale has no command");
    return {must(stmt.column_text(0), "id"), must(stmt.column_text(1), "payload"),
            must(stmt.column_text(2), "created_at")};
}

// `count` more sales like `sale` (new ids), each with its lines and its
// PENDING command, in one transaction. Answers the envelopes queued.
std::vector<Json> seed_sales(const std::filesystem::path& path, const Json& sale, const Json& envelope,
                             std::int64_t count) {
    auto db = connect(path);
    auto tx = must(store::Transaction::begin(db, store::Transaction::Mode::Immediate), "begin");
    auto sales = must(store::Statement::prepare(db, "INSERT INTO sales(id,payload) VALUES(?,?)"), "prepare");
    auto lines = must(store::Statement::prepare(db, "INSERT INTO sale_lines(sale_uuid,payload) VALUES(?,?)"), "prepare");
    auto commands = must(store::Statement::prepare(
                             db, "INSERT INTO offline_commands(id,payload,status,created_at) VALUES(?,?,'PENDING',?)"),
                         "prepare");
    std::vector<std::string> line_texts;
    for (const Json& line : sale["lines"]) line_texts.push_back(write_json(line));
    const std::string now = format_rfc3339(system_clock().now());
    std::vector<Json> queued;
    Json record = sale, command = envelope;
    for (std::int64_t i = 0; i < count; ++i) {
        std::string sale_uuid = platform::new_uuid();
        record["sale_uuid"] = sale_uuid;
        command["command_uuid"] = platform::new_uuid();
        command["payload"]["sale_uuid"] = sale_uuid;
        sqlite3_reset(sales.get());
        check(sales.bind_text(1, sale_uuid), "bind");
        check(sales.bind_text(2, write_json(record)), "bind");
        check(sales.run(), "sale");
        for (const auto& text : line_texts) {
            sqlite3_reset(lines.get());
            check(lines.bind_text(1, sale_uuid), "bind");
            check(lines.bind_text(2, text), "bind");
            check(lines.run(), "line");
        }
        sqlite3_reset(commands.get());
        check(commands.bind_text(1, command["command_uuid"].get<std::string>()), "bind");
        check(commands.bind_text(2, write_json(command)), "bind");
        check(commands.bind_text(3, now), "bind");
        check(commands.run(), "command");
        queued.push_back(command);
    }
    check(tx.commit(), "commit");
    return queued;
}

// ---- cash payment -------------------------------------------------------------

Counter& pay_counter() {
    static Counter counter(5'000);
    return counter;
}

// What one payment wrote, as text.
struct PaidTexts {
    std::string draft_id, draft, sale_uuid, sale;
    std::vector<std::string> lines;
    CommandRow command;
    std::int64_t sequence = 0;
};

// The writes of one payment, with every text ready: one transaction on a
// connection opened for it. The draft it removes is put in place first.
double bare_pay(const std::filesystem::path& path, const PaidTexts& t) {
    {
        auto db = connect(path);
        auto put = must(store::Statement::prepare(db, "INSERT INTO sale_drafts(id,payload) VALUES(?,?)"), "prepare");
        check(put.bind_text(1, t.draft_id), "bind");
        check(put.bind_text(2, t.draft), "bind");
        check(put.run(), "draft");
    }
    auto started = Clock_::now();
    auto db = connect(path);
    auto tx = must(store::Transaction::begin(db, store::Transaction::Mode::Immediate), "begin");
    auto sequence = must(store::Statement::prepare(db, "INSERT INTO metadata(key,value) VALUES('sale_sequence',?) "
                                                       "ON CONFLICT(key) DO UPDATE SET value=excluded.value"),
                         "prepare");
    check(sequence.bind_text(1, std::to_string(t.sequence)), "bind");
    check(sequence.run(), "sequence");
    auto sale = must(store::Statement::prepare(db, "INSERT INTO sales(id,payload) VALUES(?,?)"), "prepare");
    check(sale.bind_text(1, t.sale_uuid), "bind");
    check(sale.bind_text(2, t.sale), "bind");
    check(sale.run(), "sale");
    auto line = must(store::Statement::prepare(db, "INSERT INTO sale_lines(sale_uuid,payload) VALUES(?,?)"), "prepare");
    for (const auto& text : t.lines) {
        sqlite3_reset(line.get());
        check(line.bind_text(1, t.sale_uuid), "bind");
        check(line.bind_text(2, text), "bind");
        check(line.run(), "line");
    }
    auto command = must(store::Statement::prepare(
                            db, "INSERT INTO offline_commands(id,payload,status,created_at) VALUES(?,?,'PENDING',?)"),
                        "prepare");
    check(command.bind_text(1, t.command.id), "bind");
    check(command.bind_text(2, t.command.payload), "bind");
    check(command.bind_text(3, t.command.created_at), "bind");
    check(command.run(), "command");
    auto remove = must(store::Statement::prepare(db, "DELETE FROM sale_drafts WHERE id=?"), "prepare");
    check(remove.bind_text(1, t.draft_id), "bind");
    check(remove.run(), "remove");
    check(tx.commit(), "commit");
    return ms_since(started);
}

PaidTexts texts_of(Counter& c, const Json& draft, const Json& sale, std::int64_t sequence) {
    PaidTexts t;
    t.draft_id = draft["id"].get<std::string>();
    t.draft = write_json(draft);
    t.sale_uuid = sale["sale_uuid"].get<std::string>();
    t.sale = write_json(sale);
    for (const Json& line : sale["lines"]) t.lines.push_back(write_json(line));
    t.command = command_of(c.state().database_path, t.sale_uuid);
    t.sequence = sequence;
    return t;
}

void BM_Pay(benchmark::State& state, int lines) {
    Counter& c = pay_counter();
    BareStore bare;
    std::vector<double> pay_ms, bare_ms;
    std::int64_t sequence = 0;
    for (auto _ : state) {
        Json draft = c.save_draft(lines);
        auto t = Clock_::now();
        Json sale = c.pay(draft);
        double took = ms_since(t);
        state.SetIterationTime(took / 1000.0);
        pay_ms.push_back(took);
        if (sale["lines"].size() != static_cast<std::size_t>(lines)) throw std::runtime_error("lines lost");
        bare_ms.push_back(bare_pay(bare.path, texts_of(c, draft, sale, ++sequence)));
    }
    report(state, "", pay_ms);
    report(state, "bare_", bare_ms);
    double bare50 = percentile(bare_ms, 0.5);
    state.counters["x_bare"] = bare50 > 0 ? percentile(pay_ms, 0.5) / bare50 : 0;
    auto db = connect(c.state().database_path);
    auto sync_mode = must(store::Statement::prepare(db, "PRAGMA synchronous"), "prepare");
    (void)must(sync_mode.step(), "step");
    state.counters["synchronous"] = static_cast<double>(must(sync_mode.column_int(0), "synchronous"));
}

// Every product of the counter's catalog once more, renamed, with hashes of
// our own so that each application rewrites every item.
Json renamed_catalog(Counter& c, int version) {
    Json changed = Json::object(), versions = Json::object();
    for (std::int64_t id = 1; id <= c.products; ++id) {
        auto item = c.server.item("products", id);
        if (!item) throw std::runtime_error("the server has no product " + std::to_string(id));
        std::string key = std::to_string(id);
        (*item)["name"] = (*item)["name"].get<std::string>() + " v" + std::to_string(version);
        changed[key] = std::move(*item);
        versions[key] = "bench-" + std::to_string(version) + "-" + key;
    }
    return {{"group", "products"},
            {"changed", std::move(changed)},
            {"versions", std::move(versions)},
            {"deleted", Json::array()},
            {"policy", c.server.policy()},
            {"server_time", format_rfc3339(system_clock().now())}};
}

void BM_PayDuringBatch(benchmark::State& state) {
    Counter& c = pay_counter();
    const auto& path = c.state().database_path;
    const Json batches[] = {renamed_catalog(c, 1), renamed_catalog(c, 2)};
    // The batch alone, to place the payments inside it.
    std::vector<double> warm;
    for (int i = 0; i < 4; ++i) {
        auto t = Clock_::now();
        check(catalog::apply_catalog_batch(path, batches[i % 2]), "batch");
        warm.push_back(ms_since(t));
    }
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> offset(0.0, 0.9 * percentile(warm, 0.5));

    std::vector<double> waited, after_commit, alone, batch_ms;
    std::int64_t round = 0, overlapped = 0;
    for (auto _ : state) {
        Json draft = c.save_draft(1);
        Json next = c.save_draft(1);
        Clock_::time_point batch_start, batch_end;
        std::atomic<bool> started{false};
        Status applied;
        std::thread writer([&] {
            batch_start = Clock_::now();
            started.store(true);
            applied = catalog::apply_catalog_batch(path, batches[round % 2]);
            batch_end = Clock_::now();
        });
        while (!started.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(offset(rng)));
        auto pay_start = Clock_::now();
        c.pay(draft);
        auto pay_end = Clock_::now();
        writer.join();
        check(applied, "batch");
        ++round;
        double took = ms_between(pay_start, pay_end);
        state.SetIterationTime(took / 1000.0);
        batch_ms.push_back(ms_between(batch_start, batch_end));
        if (pay_start < batch_end) {
            ++overlapped;
            waited.push_back(took);
            after_commit.push_back(std::max(0.0, ms_between(batch_end, pay_end)));
        }
        auto t = Clock_::now();
        c.pay(next);
        alone.push_back(ms_since(t));
    }
    report(state, "", waited);
    state.counters["max"] = waited.empty() ? 0 : *std::max_element(waited.begin(), waited.end());
    report(state, "after_commit_", after_commit);
    state.counters["after_commit_max"] =
        after_commit.empty() ? 0 : *std::max_element(after_commit.begin(), after_commit.end());
    report(state, "alone_", alone);
    state.counters["batch_p50"] = percentile(batch_ms, 0.5);
    state.counters["overlapped"] = static_cast<double>(overlapped);
}

// ---- the status snapshot ----------------------------------------------------

// A counter with `n` sales of one line, each with its queued command.
Counter& history(std::int64_t n) {
    static std::map<std::int64_t, std::unique_ptr<Counter>> made;
    auto& slot = made[n];
    if (!slot) {
        auto started = Clock_::now();
        slot = std::make_unique<Counter>(240);
        Json sale = slot->pay(slot->save_draft(1));
        auto row = command_of(slot->state().database_path, sale["sale_uuid"].get<std::string>());
        seed_sales(slot->state().database_path, sale, parsed(row.payload), n - 1);
        std::fprintf(stderr, "history of %lld sales built in %.1f s\n", static_cast<long long>(n),
                     ms_since(started) / 1000.0);
    }
    return *slot;
}

// The memory a call takes at its peak over what was in use when it started:
// the heap of the program's own allocations and SQLite's, each at its own
// highest (so the sum errs high).
std::atomic<std::int64_t> heap_in_use{0}, heap_highest{0};

class HeapPeak {
public:
    HeapPeak() : heap_start_(heap_in_use.load()) {
        heap_highest.store(heap_start_);
        sqlite3_int64 highest = 0;
        sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &sqlite_start_, &highest, /*reset=*/1);
    }
    std::int64_t bytes() const {
        sqlite3_int64 now = 0, highest = 0;
        sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &highest, 0);
        return (heap_highest.load() - heap_start_) + (highest - sqlite_start_);
    }

private:
    std::int64_t heap_start_;
    sqlite3_int64 sqlite_start_ = 0;
};

// The snapshot's two long listings, rows read as text.
double bare_listings(const std::filesystem::path& path) {
    auto started = Clock_::now();
    auto db = connect(path);
    for (const char* sql : {"SELECT payload FROM sale_drafts ORDER BY rowid", "SELECT payload FROM sales ORDER BY rowid",
                            "SELECT payload,status,server_result FROM offline_commands ORDER BY rowid"}) {
        auto stmt = must(store::Statement::prepare(db, sql), "prepare");
        while (sqlite3_step(stmt.get()) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(stmt.get(), 0));
    }
    return ms_since(started);
}

void BM_State(benchmark::State& state, std::int64_t n) {
    Counter& c = history(n);
    std::vector<double> snapshot_ms, bare_ms;
    std::size_t answer_bytes = 0;
    std::int64_t peak_bytes = 0;
    // The history's first snapshot, before the timed ones.
    static std::map<std::int64_t, std::pair<double, std::int64_t>> first_calls;
    if (!first_calls.contains(n)) {
        HeapPeak peak;
        auto t = Clock_::now();
        auto answer = c.fx->call_answer("state");
        first_calls[n] = {ms_since(t), peak.bytes()};
        if (!answer) throw std::runtime_error("state: " + answer.error());
    }
    for (auto _ : state) {
        HeapPeak peak;
        auto t = Clock_::now();
        auto answer = c.fx->call_answer("state");
        double took = ms_since(t);
        peak_bytes = std::max(peak_bytes, peak.bytes());
        if (!answer) throw std::runtime_error("state: " + answer.error());
        state.SetIterationTime(took / 1000.0);
        snapshot_ms.push_back(took);
        if (!answer_bytes) {
            std::string text = answer_text(std::move(*answer));
            answer_bytes = text.size();
            Json value = parsed(text);
            if (value["sales"].size() != static_cast<std::size_t>(n) ||
                value["commands"].size() != static_cast<std::size_t>(n))
                throw std::runtime_error("the snapshot lost rows");
        }
        bare_ms.push_back(bare_listings(c.state().database_path));
    }
    report(state, "", snapshot_ms);
    report(state, "bare_", bare_ms);
    double bare50 = percentile(bare_ms, 0.5);
    state.counters["x_bare"] = bare50 > 0 ? percentile(snapshot_ms, 0.5) / bare50 : 0;
    state.counters["answer_mb"] = static_cast<double>(answer_bytes) / 1e6;
    state.counters["peak_mb"] = static_cast<double>(peak_bytes) / 1e6;
    state.counters["x_answer"] = answer_bytes ? static_cast<double>(peak_bytes) / static_cast<double>(answer_bytes) : 0;
    const auto [first_ms, first_peak] = first_calls[n];
    state.counters["first_ms"] = first_ms;
    state.counters["first_peak_mb"] = static_cast<double>(first_peak) / 1e6;
    state.counters["first_x_answer"] =
        answer_bytes ? static_cast<double>(first_peak) / static_cast<double>(answer_bytes) : 0;
}

// A page's refresh after one more sale: the snapshot to a page that holds
// the latest one, which answers only what changed.
void BM_StateRefresh(benchmark::State& state, std::int64_t n) {
    Counter& c = history(n);
    auto whole = c.fx->call_answer("state");
    if (!whole) throw std::runtime_error("state: " + whole.error());
    std::string revision = std::get<JsonText>(*whole).revision()->tag;
    std::vector<double> refresh_ms, whole_ms;
    std::size_t delta_bytes = 0;
    for (auto _ : state) {
        c.pay(c.save_draft(1));
        auto t = Clock_::now();
        auto answer = c.fx->call_answer("state", Json::object(), revision);
        double took = ms_since(t);
        if (!answer) throw std::runtime_error("state: " + answer.error());
        const auto& text = std::get<JsonText>(*answer);
        if (!text.revision() || !text.revision()->delta) throw std::runtime_error("the refresh was answered whole");
        revision = text.revision()->tag;
        delta_bytes = std::max(delta_bytes, text.size());
        state.SetIterationTime(took / 1000.0);
        refresh_ms.push_back(took);
    }
    report(state, "", refresh_ms);
    state.counters["delta_kb"] = static_cast<double>(delta_bytes) / 1e3;
    // Of each refresh: the check that every trigger of the change log stands
    // with the engine's own text, alone.
    auto db = connect(c.state().database_path);
    constexpr int kChecks = 1000;
    auto t = Clock_::now();
    for (int i = 0; i < kChecks; ++i)
        if (auto sound = store::listing_log_triggers_sound(db); !sound || !*sound)
            throw std::runtime_error("the change log's triggers are not the engine's");
    state.counters["log_check_us"] = ms_since(t) * 1000.0 / kChecks;
}

// ---- a whole answer's memory over histories of several shapes ---------------

struct HistoryShape {
    std::int64_t count;
    std::size_t size;
    std::int64_t later;
    std::size_t later_size;
};

// Sales as texts of `size` bytes each, numbered from `first`, in one
// transaction.
void seed_sale_texts(const std::filesystem::path& path, std::int64_t first, std::int64_t count, std::size_t size) {
    auto db = connect(path);
    auto tx = must(store::Transaction::begin(db, store::Transaction::Mode::Immediate), "begin");
    auto sales = must(store::Statement::prepare(db, "INSERT INTO sales(id,payload) VALUES(?,?)"), "prepare");
    for (std::int64_t i = first; i < first + count; ++i) {
        const std::string number = "{\"row\":" + std::to_string(i);
        const std::string text = number + ",\"text\":\"" + std::string(size - number.size() - 11, 'x') + "\"}";
        sqlite3_reset(sales.get());
        check(sales.bind_text(1, "shape-" + std::to_string(i)), "bind");
        check(sales.bind_text(2, text), "bind");
        check(sales.run(), "sale");
    }
    check(tx.commit(), "commit");
}

// What the process has resident now (VmRSS) or at its highest since the
// last reset (VmHWM), in bytes.
std::int64_t resident(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size())) * 1024;
    return 0;
}

void reset_resident_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_StateShape(benchmark::State& state, HistoryShape shape) {
    Counter c(240);
    seed_sale_texts(c.state().database_path, 0, shape.count, shape.size);
    seed_sale_texts(c.state().database_path, shape.count, shape.later, shape.later_size);
    const std::size_t rows = static_cast<std::size_t>(shape.count + shape.later);
    const std::int64_t heap_before = heap_in_use.load(), rss_before = resident("VmRSS:");
    std::size_t answer_bytes = 0;
    auto whole = [&](std::int64_t& peak_bytes) -> bool {
        HeapPeak peak;
        auto answer = c.fx->call_answer("state");
        peak_bytes = std::max(peak_bytes, peak.bytes());
        if (!answer) {
            state.SkipWithError(("state: " + answer.error()).c_str());
            return false;
        }
        const auto& text = std::get<JsonText>(*answer);
        if (text.seams().size() != 3 || text.seams()[2].at.size() != rows)
            throw std::runtime_error("the snapshot lost rows");
        answer_bytes = text.size();
        return true;
    };
    reset_resident_peak();
    std::int64_t first_peak = 0, peak_bytes = 0;
    auto t = Clock_::now();
    if (!whole(first_peak)) return;
    const double first_ms = ms_since(t);
    const std::int64_t first_rss = resident("VmHWM:") - rss_before;
    std::vector<double> whole_ms;
    for (auto _ : state) {
        t = Clock_::now();
        if (!whole(peak_bytes)) return;
        const double took = ms_since(t);
        state.SetIterationTime(took / 1000.0);
        whole_ms.push_back(took);
    }
    const double answer = static_cast<double>(answer_bytes);
    const double kept = static_cast<double>(heap_in_use.load() - heap_before);
    report(state, "", whole_ms);
    state.counters["answer_mb"] = answer / 1e6;
    state.counters["first_ms"] = first_ms;
    state.counters["first_peak_mb"] = static_cast<double>(first_peak) / 1e6;
    state.counters["first_x_answer"] = static_cast<double>(first_peak) / answer;
    state.counters["first_rss_mb"] = static_cast<double>(first_rss) / 1e6;
    state.counters["peak_mb"] = static_cast<double>(peak_bytes) / 1e6;
    state.counters["x_answer"] = static_cast<double>(peak_bytes) / answer;
    state.counters["kept_mb"] = kept / 1e6;
    state.counters["kept_x_answer"] = kept / answer;
    state.counters["rss_kept_mb"] = static_cast<double>(resident("VmRSS:") - rss_before) / 1e6;
}

// ---- the same whole answer asked for again, in a process of its own ---------

struct AgainShape {
    const char* name;
    HistoryShape history;
};

constexpr AgainShape kAgainShapes[] = {
    {"one_50m", {3'000, 200, 1, 50u << 20}},
    {"five_20m", {10'000, 200, 5, 20u << 20}},
    {"many_256k", {0, 0, 200, 256u << 10}},
};
constexpr int kAnswersAgain = 9;
constexpr const char* kAgainOption = "--state-again=";
// How long the child may take for its history and nine answers.
constexpr std::chrono::seconds kAgainBound{300};

// The child: the history, then its nine answers, each line one figure:
// "BEFORE <resident bytes>", "ANSWER <bytes>", "CALL <ms> <resident bytes>".
int answer_again(std::string_view name) {
    const AgainShape* shape = nullptr;
    for (const auto& s : kAgainShapes)
        if (name == s.name) shape = &s;
    if (!shape) return 2;
    Counter c(240);
    seed_sale_texts(c.state().database_path, 0, shape->history.count, shape->history.size);
    seed_sale_texts(c.state().database_path, shape->history.count, shape->history.later, shape->history.later_size);
    std::printf("BEFORE %lld\n", static_cast<long long>(resident("VmRSS:")));
    // The page's two part workers, and its part limits (the first, the rest).
    ThreadPool part_workers(2);
    constexpr std::size_t kFirstPart = 256u << 10, kPart = 2u << 20;
    for (int call = 0; call < kAnswersAgain; ++call) {
        const auto t = Clock_::now();
        {
            auto answer = c.fx->call_answer("state");
            if (!answer) throw std::runtime_error("state: " + answer.error());
            const JsonText whole = std::get<JsonText>(std::move(*answer));
            if (call == 0) std::printf("ANSWER %zu\n", whole.size());
            const auto parts = plan_parts(whole, kPart, kFirstPart);
            std::latch made(static_cast<std::ptrdiff_t>(parts.size()));
            for (const auto& part : parts)
                part_workers.post([&, part] {
                    benchmark::DoNotOptimize(part_text(whole, part).view().data());
                    made.count_down();
                });
            made.wait();
        }
        std::printf("CALL %.3f %lld\n", ms_since(t), static_cast<long long>(resident("VmRSS:")));
    }
    std::fflush(stdout);
    return 0;
}

// Runs this program again as the child for `shape`; answers its lines, or
// throws when it fails or outlasts the bound (it is killed then).
std::vector<std::string> run_again_child(const char* shape) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string option = std::string(kAgainOption) + shape;
    char* argv[] = {exe.data(), option.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        throw std::runtime_error("the child did not start");
    }
    std::string out;
    const auto until = Clock_::now() + kAgainBound;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock_::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (timed_out) throw std::runtime_error(std::string("state_again/") + shape + ": no end within the bound");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(std::string("state_again/") + shape + ": the child failed");
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(out.substr(at, nl - at));
    return lines;
}

void BM_StateAgain(benchmark::State& state, const char* shape) {
    std::vector<std::string> lines;
    for (auto _ : state) {
        const auto t = Clock_::now();
        lines = run_again_child(shape);
        state.SetIterationTime(ms_since(t) / 1000.0);
    }
    double before = 0, answer = 0;
    std::vector<double> rss, ms;
    for (const auto& line : lines) {
        std::istringstream in(line);
        std::string what;
        in >> what;
        if (what == "BEFORE") in >> before;
        if (what == "ANSWER") in >> answer;
        if (what == "CALL") {
            double took = 0, resident_now = 0;
            in >> took >> resident_now;
            ms.push_back(took);
            rss.push_back(resident_now);
        }
    }
    if (rss.size() != static_cast<std::size_t>(kAnswersAgain) || answer <= 0) {
        state.SkipWithError("the child reported no answers");
        return;
    }
    state.counters["answer_mb"] = answer / 1e6;
    state.counters["rss_before_mb"] = before / 1e6;
    for (std::size_t i = 0; i < rss.size(); ++i) state.counters["rss_" + std::to_string(i + 1) + "_mb"] = rss[i] / 1e6;
    state.counters["bare_rss_mb"] = (before + answer) / 1e6;
    state.counters["x_bare"] = rss.back() / (before + answer);
    const double growth = rss.back() - rss.front();
    state.counters["growth_mb"] = growth / 1e6;
    state.counters["growth_x_answer"] = growth / answer;
    state.counters["first_ms"] = ms.front();
    report(state, "", std::vector<double>(ms.begin() + 1, ms.end()));
    if (growth > answer / 4 + 8e6) {
        // The figures go with the error: a skipped run prints no counters.
        std::string figures;
        for (double r : rss) figures += " " + std::to_string(static_cast<long>(r / 1e6));
        state.SkipWithError(("the answers took more memory each time than the bound (a quarter of the answer and 8 MB): "
                             "rss_before_mb " + std::to_string(static_cast<long>(before / 1e6)) + ", rss_mb after each" +
                             figures + ", answer_mb " + std::to_string(static_cast<long>(answer / 1e6)) +
                             ", first_ms " + std::to_string(static_cast<long>(ms.front())) + ", p50 " +
                             std::to_string(static_cast<long>(percentile({ms.begin() + 1, ms.end()}, 0.5))))
                                .c_str());
    }
}

// `bytes` of rows written into a string with room for them reserved afresh,
// through the listing writer or appended bare; answers the time it took.
double write_rows(std::size_t bytes, bool listed) {
    const std::string row = "{\"row\":1,\"text\":\"" + std::string(979, 'x') + "\"}";
    auto started = Clock_::now();
    std::string out;
    out.reserve(bytes + bytes / 8);
    if (listed) {
        JsonArrayText list(out);
        while (out.size() < bytes) list.next(row.size()) += row;
        list.close();
    } else {
        out += '[';
        while (out.size() < bytes) {
            if (out.size() > 1) out += ',';
            out += row;
        }
        out += ']';
    }
    benchmark::DoNotOptimize(out.data());
    return ms_since(started);
}

void BM_TextRoom(benchmark::State& state, std::size_t mb) {
    const std::size_t bytes = mb << 20;
    std::vector<double> listed_ms, bare_ms;
    std::size_t faulted = 0;
    bool listed_first = true;
    for (auto _ : state) {
        // In turn first and second, so that neither always follows the other.
        const std::size_t before = text_bytes_faulted_in();
        if (!listed_first) bare_ms.push_back(write_rows(bytes, false));
        listed_ms.push_back(write_rows(bytes, true));
        if (listed_first) bare_ms.push_back(write_rows(bytes, false));
        listed_first = !listed_first;
        faulted = std::max(faulted, text_bytes_faulted_in() - before);
        state.SetIterationTime(listed_ms.back() / 1000.0);
    }
    report(state, "", listed_ms);
    report(state, "bare_", bare_ms);
    state.counters["x_bare"] = percentile(listed_ms, 0.5) / percentile(bare_ms, 0.5);
    state.counters["written_mb"] = static_cast<double>(bytes) / 1e6;
    state.counters["faulted_mb"] = static_cast<double>(faulted) / 1e6;
}

// ---- the upload of the queue ------------------------------------------------

void answer_synced(const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(R"({"status":"SYNCED"})", "application/json");
}

std::int64_t count_rows(const std::filesystem::path& path, const char* sql) {
    auto db = connect(path);
    auto stmt = must(store::Statement::prepare(db, sql), "prepare");
    (void)must(stmt.step(), "step");
    return must(stmt.column_int(0), "count");
}

// The bodies posted one after another by a client built as the pass builds
// its own, with the pass's bearer.
double bare_round_trips(Counter& c, const std::vector<Json>& envelopes) {
    Credential credential = c.credential();
    auto started = Clock_::now();
    auto client = must(net::ServerClient::build(c.state().services.server_timeout), "client");
    for (const Json& envelope : envelopes) {
        net::Request post;
        post.method = "POST";
        post.url = credential.server + kCommandsPath;
        post.bearer = credential.secret;
        post.json_body = envelope;
        net::Response response = client->send(post);
        if (!response.success() || !response.json) throw std::runtime_error("bare upload failed: " + response.error);
    }
    return ms_since(started);
}

// The pass's own statements for each of the queued commands, with every
// text ready and nothing sent: take the oldest pending row, mark it SYNCING,
// then store the answer and the sale's new status in one transaction, each
// step on a connection opened for it, as the pass does.
double bare_store_steps(const std::filesystem::path& path, const std::vector<Json>& envelopes, const Json& sale) {
    struct Ready {
        std::string id, sale_uuid, sale;
    };
    std::vector<Ready> ready;
    const std::string answer = R"({"status":"SYNCED"})";
    for (const Json& envelope : envelopes) {
        Json record = sale;
        std::string sale_uuid = envelope["payload"]["sale_uuid"].get<std::string>();
        record["sale_uuid"] = sale_uuid;
        record["status"] = "SYNCED";
        record["canonical"] = nullptr;
        ready.push_back({envelope["command_uuid"].get<std::string>(), sale_uuid, write_json(record)});
    }
    auto started = Clock_::now();
    for (const auto& r : ready) {
        {
            auto db = connect(path);
            auto next = must(store::Statement::prepare(
                                 db, "SELECT id,payload FROM offline_commands WHERE status='PENDING' ORDER BY rowid LIMIT 1"),
                             "prepare");
            if (!must(next.step(), "step") || must(next.column_text(0), "id") != r.id)
                throw std::runtime_error("the queue is not in seeding order");
            benchmark::DoNotOptimize(sqlite3_column_text(next.get(), 1));
        }
        {
            auto db = connect(path);
            auto mark = must(store::Statement::prepare(db, "UPDATE offline_commands SET status='SYNCING',"
                                                           "retry_count=retry_count+1,last_attempt_at=? WHERE id=?"),
                             "prepare");
            check(mark.bind_text(1, format_rfc3339(system_clock().now())), "bind");
            check(mark.bind_text(2, r.id), "bind");
            check(mark.run(), "mark");
        }
        auto db = connect(path);
        auto tx = must(store::Transaction::begin(db, store::Transaction::Mode::Immediate), "begin");
        auto row = must(store::Statement::prepare(
                            db, "UPDATE offline_commands SET status=?,server_result=?,last_error=NULL WHERE id=?"),
                        "prepare");
        check(row.bind_text(1, "SYNCED"), "bind");
        check(row.bind_text(2, answer), "bind");
        check(row.bind_text(3, r.id), "bind");
        check(row.run(), "row");
        auto read = must(store::Statement::prepare(db, "SELECT payload FROM sales WHERE id=?"), "prepare");
        check(read.bind_text(1, r.sale_uuid), "bind");
        if (!must(read.step(), "step")) throw std::runtime_error("no sale");
        auto write = must(store::Statement::prepare(db, "UPDATE sales SET payload=? WHERE id=?"), "prepare");
        check(write.bind_text(1, r.sale), "bind");
        check(write.bind_text(2, r.sale_uuid), "bind");
        check(write.run(), "sale");
        check(tx.commit(), "commit");
    }
    return ms_since(started);
}

void BM_SyncUpload(benchmark::State& state, std::int64_t n) {
    static Counter c(240);
    c.server.override("POST", kCommandsPath, answer_synced);
    const auto& path = c.state().database_path;
    Json sale = c.pay(c.save_draft(1));
    Json envelope = parsed(command_of(path, sale["sale_uuid"].get<std::string>()).payload);
    c.call("sync");

    std::vector<double> pass_ms, empty_ms, bare_ms, store_ms;
    for (auto _ : state) {
        auto queued = seed_sales(path, sale, envelope, n);
        c.server.clear_requests();
        auto t = Clock_::now();
        Json answer = c.call("sync");
        double took = ms_since(t);
        state.SetIterationTime(took / 1000.0);
        pass_ms.push_back(took);
        if (answer["status"] != "ONLINE") throw std::runtime_error("the pass ended " + write_json(answer));
        if (count_rows(path, "SELECT COUNT(*) FROM offline_commands WHERE status<>'SYNCED'") != 0)
            throw std::runtime_error("the pass left commands behind");
        if (c.server.requests("POST", kCommandsPath).size() != static_cast<std::size_t>(n))
            throw std::runtime_error("the pass did not upload every command");

        t = Clock_::now();
        c.call("sync");
        empty_ms.push_back(ms_since(t));

        c.server.clear_requests();
        bare_ms.push_back(bare_round_trips(c, queued));
        // A fresh batch of rows for the bare statements, which leave them
        // as the pass would.
        store_ms.push_back(bare_store_steps(path, seed_sales(path, sale, envelope, n), sale));
    }
    double pass50 = percentile(pass_ms, 0.5), empty50 = percentile(empty_ms, 0.5), bare50 = percentile(bare_ms, 0.5);
    double per_s = static_cast<double>(n) * 1000.0;
    state.counters["pass_ms"] = pass50;
    state.counters["cmds_per_s"] = per_s / pass50;
    state.counters["empty_pass_ms"] = empty50;
    state.counters["upload_per_s"] = pass50 > empty50 ? per_s / (pass50 - empty50) : 0;
    state.counters["bare_ms"] = bare50;
    state.counters["bare_per_s"] = per_s / bare50;
    state.counters["x_bare"] = pass50 / bare50;
    state.counters["x_bare_upload"] = (pass50 - empty50) / bare50;
    double store50 = percentile(store_ms, 0.5);
    state.counters["store_ms"] = store50;
    state.counters["x_store_http"] = (pass50 - empty50) / (store50 + bare50);
}

}  // namespace

// Every allocation of the program counted, for the memory figures.
void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    std::int64_t now = heap_in_use.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                       static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t highest = heap_highest.load();
    while (now > highest && !heap_highest.compare_exchange_weak(highest, now)) {
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    heap_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]).starts_with(kAgainOption))
        return answer_again(std::string_view(argv[1]).substr(std::string_view(kAgainOption).size()));
    for (int lines : {1, 200}) register_timed("pay/lines:" + std::to_string(lines), lines == 1 ? 300 : 150, BM_Pay, lines);
    register_timed("pay_during_batch/5k", 25, BM_PayDuringBatch);
    for (std::int64_t n : {1'000, 10'000, 100'000})
        register_timed("state/" + std::to_string(n / 1000) + "k", n >= 100'000 ? 5 : n >= 10'000 ? 20 : 50, BM_State, n);
    for (std::int64_t n : {10'000, 100'000})
        register_timed("state_refresh/" + std::to_string(n / 1000) + "k", 20, BM_StateRefresh, n);
    const std::pair<const char*, HistoryShape> shapes[] = {
        {"even", {20'000, 1'000, 0, 0}},
        {"latest_8k", {20'000, 1'000, 64, 8'000}},
        {"latest_100k", {20'000, 1'000, 64, 100'000}},
        {"one_3m", {20'000, 1'000, 1, 3'000'000}},
        {"short_then_20k", {100'000, 500, 64, 20'000}},
        {"latest_300k", {20'000, 1'000, 64, 300'000}},
    };
    for (const auto& [name, shape] : shapes)
        register_timed(std::string("state_shape/") + name, 5, BM_StateShape, shape);
    for (const auto& shape : kAgainShapes)
        register_timed(std::string("state_again/") + shape.name, 1, BM_StateAgain, shape.name);
    for (std::size_t mb : {64, 256}) register_timed("state_text_room/" + std::to_string(mb), 15, BM_TextRoom, mb);
    register_timed("sync_upload/1000", 3, BM_SyncUpload, 1'000);
    return run_registered(argc, argv);
}
