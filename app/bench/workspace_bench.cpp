// The back office's local commands over a large store. Each figure stands
// beside the same rows read or written by bare statements in the same run,
// interleaved call by call. Times in ms.
//
//   workspace_local/10k    the `workspace_local` command through the
//                          dispatcher with 10,000 journalled operations and
//                          10,000 drafts (p50, p99), beside its two listing
//                          statements run on a connection opened for the
//                          call, every column read as text (bare_p50,
//                          bare_p99); x_bare is p50 over bare_p50.
//   workspace_queue/1000   1,000 sale returns queued through the dispatcher
//                          against a cache of 10,000 sale views, one an
//                          iteration (p50, p99, total_ms), beside the same
//                          rows done bare on a store of their own made the
//                          same way, texts ready: on a connection opened for
//                          the call, the cache look-up, BEGIN IMMEDIATE, the
//                          id look-up, the insert and the commit (bare_p50,
//                          bare_p99, bare_total_ms); x_bare as above.
#include "bench_support.h"

#include "base/json.h"
#include "base/time.h"
#include "core/app_state.h"
#include "core/credential.h"
#include "platform/platform.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/engine_fixture.h"
#include "support/temp_dir.h"
#include "workspace/read.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ledora;
using namespace ledora::bench;

namespace {

constexpr int kRows = 10'000;

// The sale source the server answers for transaction `id`.
Json sale_source(int id) {
    Json lines = Json::array();
    for (int i = 1; i <= 3; ++i)
        lines.push_back(Json{{"eligible_quantity", "2.0000"},
                             {"id", id * 10 + i},
                             {"name", "Product " + std::to_string(i)},
                             {"quantity", "2.0000"},
                             {"unit_price", "4.9900"},
                             {"variation_id", i}});
    return Json{{"customer_id", 2},
                {"date", "2026-12-01"},
                {"id", id},
                {"invoice_no", "INV-" + std::to_string(id)},
                {"lines", std::move(lines)},
                {"location_id", 1},
                {"source_fingerprint", std::string(64, 'f')},
                {"total", "29.9400"}};
}

Json return_input(int id) {
    return Json{{"lines", Json::array({Json{{"id", id * 10 + 1}, {"quantity", "1"}}})},
                {"location_id", 1},
                {"reason", "Damaged"},
                {"transaction_id", id}};
}

void run(store::Connection& db, const char* sql, std::initializer_list<std::string> texts) {
    auto stmt = must(store::Statement::prepare(db, sql), "prepare");
    int i = 0;
    for (const auto& t : texts) check(stmt.bind_text(++i, t), "bind");
    check(stmt.run(), sql);
}

// 10,000 cached sale views, keyed as workspace_read keys them.
void seed_cache(const std::filesystem::path& path) {
    auto db = connect(path);
    auto tx = must(store::Transaction::begin(db, store::Transaction::Mode::Immediate), "begin");
    for (int id = 1; id <= kRows; ++id)
        run(db, "INSERT INTO workspace_cache VALUES(?,?,'2026-12-16T08:00:00+00:00')",
            {workspace::fingerprint_view("sale_source", Json{{"id", id}}), write_json(sale_source(id))});
    check(tx.commit(), "commit");
}

// A store for the engine: enrolled with the location, the policy offering
// both offline operations, an open register.
struct Device {
    test::EngineFixture fx;

    Device() {
        auto db = connect(state().database_path);
        Credential c;
        c.secret = std::string(64, 'a');
        c.server = "https://ledora.example";
        c.until = unix_seconds(system_clock().now()) + 86'400;
        c.identity = Json{{"access", Json::array({"pos", "cash", "register"})}, {"location_id", 1}};
        check(save_credential(state(), db, c), "credential");
        check(store::write_metadata(db, "policy", Json{{"offline_purchase", "AVAILABLE"}, {"offline_return", "AVAILABLE"}}),
              "policy");
        check(store::write_metadata(db, "register",
                                    Json{{"local_status", "open"}, {"register_session_uuid", platform::new_uuid()}}),
              "register");
    }
    AppState& state() { return fx.state(); }
    Json call(const std::string& name, Json args = Json::object()) {
        auto answer = fx.call(name, std::move(args));
        if (!answer) throw std::runtime_error(name + ": " + answer.error());
        return std::move(*answer);
    }
};

// ---- the listing -------------------------------------------------------------------

Device& listing_device() {
    static Device* d = [] {
        auto* device = new Device;
        auto db = connect(device->state().database_path);
        auto tx = must(store::Transaction::begin(db, store::Transaction::Mode::Immediate), "begin");
        for (int i = 1; i <= kRows; ++i) {
            const std::string id = platform::new_uuid();
            Json payload{{"amount", "125.5000"}, {"contact_id", i % 40 + 1}, {"date", "2026-12-16"}, {"location_id", 1},
                         {"money_account_id", 1}, {"notes", "Receipt " + std::to_string(i)}};
            run(db, "INSERT INTO workspace_operations VALUES(?,'customer_receive_money',?,'SYNCED',?,'2026-12-16T09:00:00+00:00')",
                {id, write_json(payload), write_json(Json{{"id", i}, {"status", "SYNCED"}})});
            // Every other draft belongs to a journalled operation.
            Json lines = Json::array();
            for (int l = 1; l <= 5; ++l)
                lines.push_back(Json{{"counted", "3"}, {"expected", "4"}, {"variation_id", l}});
            Json draft{{"cost_reference", ""}, {"date", "2026-12-16"}, {"kind", "count"}, {"lines", lines},
                       {"location_id", 1},     {"reason", "Weekly count"}};
            run(db, "INSERT INTO workspace_drafts VALUES(?,?)", {i % 2 ? id : platform::new_uuid(), write_json(draft)});
        }
        check(tx.commit(), "commit");
        return device;
    }();
    return *d;
}

double bare_listing(const std::filesystem::path& path) {
    auto started = Clock_::now();
    auto db = connect(path);
    std::size_t texts = 0;
    auto ops = must(store::Statement::prepare(db, "SELECT id,kind,payload,status,result,created_at FROM workspace_operations "
                                                  "ORDER BY rowid DESC LIMIT 200"),
                    "prepare");
    while (must(ops.step(), "step"))
        for (int col = 0; col < 6; ++col) texts += must(ops.column_optional_text(col), "column").has_value();
    auto drafts = must(store::Statement::prepare(db, "SELECT d.id,d.payload,o.status,o.result FROM workspace_drafts d LEFT "
                                                     "JOIN workspace_operations o ON o.id=d.id ORDER BY d.rowid DESC LIMIT 100"),
                       "prepare");
    while (must(drafts.step(), "step"))
        for (int col = 0; col < 4; ++col) texts += must(drafts.column_optional_text(col), "column").has_value();
    double took = ms_since(started);
    if (texts < 200 * 6) throw std::runtime_error("the bare listing read too little");
    return took;
}

void BM_Local(benchmark::State& state) {
    Device& d = listing_device();
    std::vector<double> local_ms, bare_ms;
    for (auto _ : state) {
        auto t = Clock_::now();
        Json answer = d.call("workspace_local");
        double took = ms_since(t);
        state.SetIterationTime(took / 1000.0);
        local_ms.push_back(took);
        if (answer["operations"].size() != 200 || answer["drafts"].size() != 100)
            throw std::runtime_error("the listing is short");
        bare_ms.push_back(bare_listing(d.state().database_path));
    }
    report(state, "", local_ms);
    report(state, "bare_", bare_ms);
    double bare50 = percentile(bare_ms, 0.5);
    state.counters["x_bare"] = bare50 > 0 ? percentile(local_ms, 0.5) / bare50 : 0;
}

// ---- the queue ---------------------------------------------------------------------

struct QueueStores {
    Device device;
    BareStore bare;
    int next = 0;
    QueueStores() {
        seed_cache(device.state().database_path);
        seed_cache(bare.path);
    }
};

QueueStores& queue_stores() {
    static QueueStores* q = new QueueStores;
    return *q;
}

// One return's rows, bare: the evidence looked up, then the queue's
// look-up and insert in one IMMEDIATE transaction.
double bare_queue(const std::filesystem::path& path, const std::string& key, const std::string& id,
                  const std::string& envelope, const std::string& created_at) {
    auto started = Clock_::now();
    auto db = connect(path);
    {
        auto cached = must(store::Statement::prepare(db, "SELECT payload FROM workspace_cache WHERE id=?"), "prepare");
        check(cached.bind_text(1, key), "bind");
        if (!must(cached.step(), "step") || !must(cached.column_text(0), "column").size())
            throw std::runtime_error("no cached view");
    }
    auto tx = must(store::Transaction::begin(db, store::Transaction::Mode::Immediate), "begin");
    {
        auto known = must(store::Statement::prepare(db, "SELECT payload FROM offline_commands WHERE id=?"), "prepare");
        check(known.bind_text(1, id), "bind");
        if (must(known.step(), "step")) throw std::runtime_error("the id is taken");
    }
    run(db, "INSERT INTO offline_commands(id,payload,status,created_at) VALUES(?,?,'PENDING',?)", {id, envelope, created_at});
    check(tx.commit(), "commit");
    return ms_since(started);
}

void BM_Queue(benchmark::State& state) {
    QueueStores& q = queue_stores();
    std::vector<double> queue_ms, bare_ms;
    for (auto _ : state) {
        const int transaction = 1 + (q.next++ * 7) % kRows;  // spread over the cache
        const std::string id = platform::new_uuid();
        Json source = sale_source(transaction);
        Json args{{"id", id}, {"input", return_input(transaction)}, {"kind", "sale_return"}, {"source", source}};
        auto t = Clock_::now();
        Json envelope = q.device.call("workspace_queue", std::move(args));
        double took = ms_since(t);
        state.SetIterationTime(took / 1000.0);
        queue_ms.push_back(took);
        if (envelope["command_uuid"] != id) throw std::runtime_error("another envelope");
        bare_ms.push_back(bare_queue(q.bare.path, workspace::fingerprint_view("sale_source", Json{{"id", transaction}}), id,
                                     write_json(envelope), format_rfc3339(system_clock().now())));
    }
    report(state, "", queue_ms);
    report(state, "bare_", bare_ms);
    state.counters["total_ms"] = std::accumulate(queue_ms.begin(), queue_ms.end(), 0.0);
    state.counters["bare_total_ms"] = std::accumulate(bare_ms.begin(), bare_ms.end(), 0.0);
    double bare50 = percentile(bare_ms, 0.5);
    state.counters["x_bare"] = bare50 > 0 ? percentile(queue_ms, 0.5) / bare50 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    register_timed("workspace_local/10k", 100, BM_Local);
    register_timed("workspace_queue/1000", 1'000, BM_Queue);
    return run_registered(argc, argv);
}
