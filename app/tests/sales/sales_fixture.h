// A counter ready to sell: an engine on a database of its own, an enrolled
// device, and helpers that put catalog rows, a policy and a register in
// place and read the queue back.
#pragma once

#include "core/credential.h"
#include "store/store.h"
#include "support/engine_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ledora::test {

// Builds the database state a selling test starts from and reads it back afterwards. The setup
// helpers write credential, catalog and metadata rows straight into the engine's database, while
// drafts go through the engine's own command dispatcher. The fixture keeps no copy of those rows:
// each helper asks db() for a connection of its own, so a read sees what the engine has committed
// by then. Enrolment happens in the constructor, before a derived SetUp runs.
inline constexpr const char* kServer = "https://ledora.example";

// The device document a server issues to a cashier who may take cash.
inline Json cashier_identity() {
    return Json{{"access", Json::array({"pos", "cash", "register"})},
                {"cashier", "Ada"},
                {"user_id", 42},
                {"device_uuid", "device-1"},
                {"offline_until", "2099-01-01T00:00:00+00:00"}};
}

// One row of offline_commands copied out of the database, so a snapshot taken before a pass can be
// compared with one taken after it.
struct QueueRow {
    std::string id;
    Json envelope;
    std::string status;
    std::int64_t retry_count = 0;
    std::optional<std::string> last_attempt_at;
    std::optional<std::string> last_error;
    std::optional<Json> server_result;
};

class SalesFixture : public ::testing::Test {
protected:
    // Pass enrolled = false when a derived fixture enrols the device itself, as SimCounter does
    // through its server.
    explicit SalesFixture(bool enrolled = true, std::vector<std::string> argv = {"ledora-desktop"}) : f(std::move(argv)) {
        // A failed assertion in enroll() only leaves enroll(), but gtest does not run a test whose
        // constructor recorded a fatal failure.
        if (enrolled) enroll();
    }

    AppState& s() { return f.state(); }
    store::Connection db() { return *open_store(f.state()); }

    // Stores a credential whose offline access lasts another day (or ended
    // `valid_for` ago, when negative).
    void enroll(Json identity = cashier_identity(), std::string server = kServer, std::int64_t valid_for = 86'400) {
        auto conn = db();
        Credential c;
        c.secret = std::string(64, 'a');
        c.server = std::move(server);
        // This is set apart from the identity's offline_until: a valid_for of -60 gives an until
        // one minute in the past even though the identity still says 2099.
        c.until = unix_seconds(system_clock().now()) + valid_for;
        c.last_clock = 0;
        c.identity = std::move(identity);
        ASSERT_TRUE(save_credential(s(), conn, c));
    }

    std::optional<Credential> credential() {
        auto conn = db();
        auto c = load_credential(s(), conn);
        // A failed load becomes nullopt and its error text is dropped.
        if (!c) return std::nullopt;
        return *c;
    }

    void exec(const std::string& sql) {
        auto conn = db();
        auto rc = conn.exec(sql.c_str());
        ASSERT_TRUE(rc) << rc.error() << " in " << sql;
    }

    void put_metadata(const std::string& key, const Json& value) {
        auto conn = db();
        ASSERT_TRUE(store::write_metadata(conn, key, value));
    }
    Json metadata(const std::string& key) {
        auto conn = db();
        return *store::read_metadata(conn, key);
    }

    // A cached product with its catalog prices.
    void put_product(std::int64_t id, const char* price, Json extra = Json::object()) {
        // Both prices are the same because the tax is zero: "9.99" is stored as unit_price and as
        // unit_price_inc_tax.
        Json p{{"variation_id", id}, {"name", "Item " + std::to_string(id)}, {"sku", "SKU" + std::to_string(id)},
               {"unit", "pc"},       {"unit_price", price},                  {"tax_rate", "0"},
               {"item_tax", "0.0000"}, {"unit_price_inc_tax", price}};
        // Fields in extra replace those above, but nothing is recalculated, so a test that changes
        // tax_rate must also pass a matching item_tax and unit_price_inc_tax.
        for (auto& [k, v] : extra.items()) p[k] = v;
        put_row("products", std::to_string(id), p);
    }
    void put_customer(std::int64_t id) {
        put_row("customers", std::to_string(id), Json{{"id", id}, {"name", "Customer " + std::to_string(id)}});
    }
    void put_row(const char* table, const std::string& id, const Json& payload) {
        auto conn = db();
        // SQLite cannot bind a table name, so it is joined into the text; the id and payload are
        // bound.
        auto stmt = store::Statement::prepare(conn, std::string("INSERT OR REPLACE INTO ") + table + "(id,payload) VALUES(?,?)");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_text(1, id));
        ASSERT_TRUE(stmt->bind_text(2, write_json(payload)));
        ASSERT_TRUE(stmt->run());
    }
    void put_policy(Json pos) { put_metadata("policy", Json{{"pos", std::move(pos)}, {"business", {{"name", "Shop"}}}}); }
    void open_register_locally(const char* session = "11111111-1111-4111-8111-111111111111") {
        put_metadata("register", Json{{"local_status", "open"}, {"register_session_uuid", session}});
    }

    // A draft with one line per (variation id, quantity), saved through the command.
    Result<Json> save(const std::vector<std::pair<std::int64_t, const char*>>& items, Json customer = 7,
                      Json discount = nullptr, Json id = nullptr) {
        Json lines = Json::array();
        for (auto& [v, q] : items) lines.push_back(Json{{"variation_id", v}, {"quantity", q}});
        Json args{{"lines", lines}, {"customer", customer}, {"held", false}};
        // A null id or discount is left out of the arguments instead of being sent as null;
        // customer is sent as given.
        if (!id.is_null()) args["id"] = id;
        if (!discount.is_null()) args["discount"] = discount;
        return f.call("save_draft", args);
    }

    // Everything a sale needs: a product, a customer, an open register.
    void ready_to_sell() {
        put_product(1, "9.99");
        put_product(2, "0.5");
        // Matches the default customer of save().
        put_customer(7);
        open_register_locally();
    }

    std::vector<QueueRow> queue() {
        auto conn = db();
        auto stmt = store::Statement::prepare(
            conn,
            "SELECT id,payload,status,retry_count,last_attempt_at,last_error,server_result FROM offline_commands ORDER "
            "BY rowid");
        std::vector<QueueRow> out;
        while (*stmt->step()) {
            QueueRow r;
            r.id = *stmt->column_text(0);
            // A payload that does not parse becomes null, so tests can still list a damaged row.
            r.envelope = read_json(*stmt->column_text(1)).value_or(Json(nullptr));
            r.status = *stmt->column_text(2);
            r.retry_count = *stmt->column_int(3);
            r.last_attempt_at = *stmt->column_optional_text(4);
            r.last_error = *stmt->column_optional_text(5);
            if (auto t = *stmt->column_optional_text(6)) r.server_result = read_json(*t);
            out.push_back(std::move(r));
        }
        return out;
    }

    std::int64_t count(const std::string& sql) {
        auto conn = db();
        auto stmt = store::Statement::prepare(conn, sql);
        // EXPECT is used because ASSERT needs a function returning void. The query must yield a
        // row, as SELECT COUNT(*) does even on an empty table.
        EXPECT_TRUE(stmt) << sql;
        EXPECT_TRUE(*stmt->step());
        return *stmt->column_int(0);
    }

    std::vector<Json> payloads(store::PayloadTable table) {
        auto conn = db();
        return *store::list_payloads(conn, table);
    }

    // Built before the constructor body, which enroll() relies on, and destroyed after the members
    // of derived fixtures.
    EngineFixture f;
};

}  // namespace ledora::test
