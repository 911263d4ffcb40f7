#include "catalog_fixture.h"

#include "store/schema.h"
#include "store/store.h"

#include <stdexcept>

namespace ledora::test {

CatalogStore::CatalogStore() : state_(dir_ / "continuity.sqlite3", Services{desktop_.services(), pool_}) {
    auto db = connect();
    if (auto rc = store::apply_schema(db); !rc) throw std::runtime_error(rc.error());
    if (auto rc = store::write_metadata(db, "device_uuid", "0b7c2a8e-4f41-4d7e-9a51-2f3c1d0e9b77"); !rc)
        throw std::runtime_error(rc.error());
}

void CatalogStore::enroll() {
    Credential c = test_credential();
    auto now = unix_seconds(system_clock().now());
    c.until = now + 7 * 24 * 3600;
    c.last_clock = now;
    c.identity = {{"device_uuid", "0b7c2a8e-4f41-4d7e-9a51-2f3c1d0e9b77"}, {"access", {"pos"}}};
    desktop_.credentials.put(kCredentialService, "0b7c2a8e-4f41-4d7e-9a51-2f3c1d0e9b77", write_credential(c));
}

store::Connection CatalogStore::connect(int busy_ms) {
    auto db = store::open_connection(state_.database_path, busy_ms);
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
}

void CatalogStore::put(const char* table, const std::string& id, const std::string& payload_text) {
    auto db = connect();
    auto stmt = store::Statement::prepare(db, std::string("INSERT OR REPLACE INTO ") + table + "(id,payload) VALUES(?,?)");
    if (!stmt || !stmt->bind_text(1, id) || !stmt->bind_text(2, payload_text) || !stmt->run())
        throw std::runtime_error(db.error());
}

void CatalogStore::put_product(const std::string& id, const Json& payload) { put("products", id, write_json(payload)); }
void CatalogStore::put_customer(const std::string& id, const Json& payload) { put("customers", id, write_json(payload)); }

void CatalogStore::put_many(const char* table, const std::vector<std::pair<std::string, Json>>& rows) {
    auto db = connect();
    auto tx = store::Transaction::begin(db, store::Transaction::Mode::Immediate);
    if (!tx) throw std::runtime_error(tx.error());
    auto stmt = store::Statement::prepare(db, std::string("INSERT OR REPLACE INTO ") + table + "(id,payload) VALUES(?,?)");
    if (!stmt) throw std::runtime_error(stmt.error());
    for (const auto& [id, payload] : rows) {
        sqlite3_reset(stmt->get());
        if (!stmt->bind_text(1, id) || !stmt->bind_text(2, write_json(payload)) || !stmt->run())
            throw std::runtime_error(db.error());
    }
    if (auto rc = tx->commit(); !rc) throw std::runtime_error(rc.error());
}

void CatalogStore::exec(const std::string& sql) {
    auto db = connect();
    if (auto rc = db.exec(sql.c_str()); !rc) throw std::runtime_error(rc.error());
}

void CatalogStore::put_damaged_product(const std::string& id, const std::string& text, const std::string& name,
                                       const std::string& sku) {
    exec("DROP TRIGGER catalog_insert");
    put("products", id, text);
    auto db = connect();
    auto stmt = store::Statement::prepare(db, "INSERT INTO product_search VALUES(CAST(?1 AS INTEGER),?3,?3,?2,'')");
    if (!stmt || !stmt->bind_text(1, id) || !stmt->bind_text(2, name) || !stmt->bind_text(3, sku) || !stmt->run())
        throw std::runtime_error(db.error());
    if (auto rc = store::apply_schema(db); !rc) throw std::runtime_error(rc.error());
}

std::int64_t CatalogStore::count(const std::string& sql) {
    auto db = connect();
    auto stmt = store::Statement::prepare(db, sql);
    if (!stmt) throw std::runtime_error(stmt.error());
    auto row = stmt->step();
    if (!row || !*row) throw std::runtime_error("no row");
    return sqlite3_column_int64(stmt->get(), 0);
}

std::vector<std::string> CatalogStore::texts(const std::string& sql) {
    auto db = connect();
    auto stmt = store::Statement::prepare(db, sql);
    if (!stmt) throw std::runtime_error(stmt.error());
    std::vector<std::string> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) throw std::runtime_error(row.error());
        if (!*row) break;
        const unsigned char* t = sqlite3_column_text(stmt->get(), 0);
        out.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    return out;
}

Json CatalogStore::metadata(const std::string& key) {
    auto db = connect();
    auto value = store::read_metadata(db, key);
    if (!value) throw std::runtime_error(value.error());
    return *value;
}

void CatalogStore::set_metadata(const std::string& key, const Json& value) {
    auto db = connect();
    if (auto rc = store::write_metadata(db, key, value); !rc) throw std::runtime_error(rc.error());
}

net::Response FakeClient::send(const net::Request& request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    return handler_(request);
}

net::Response FakeClient::stream(const net::Request& request, const std::function<void(const net::Response&)>&,
                                 const std::function<bool(std::string_view)>&) {
    return send(request);
}

std::vector<net::Request> FakeClient::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<Json> FakeClient::bodies() const {
    std::vector<Json> out;
    for (const auto& r : requests()) out.push_back(r.json_body.value_or(Json()));
    return out;
}

net::Response json_response(int status, const Json& body) {
    net::Response r;
    r.status = status;
    r.body = write_json(body);
    r.body_complete = true;
    r.json = body;
    return r;
}

Credential test_credential(const std::string& server) {
    Credential c;
    c.secret = std::string(64, 'a');
    c.server = server;
    c.until = 4'000'000'000;
    c.last_clock = 1'700'000'000;
    return c;
}

}  // namespace ledora::test
