// A store of the test's own with the full schema, and a stand-in for the
// server's HTTP client that answers from a handler and records requests.
#pragma once

#include "base/thread_pool.h"
#include "core/app_state.h"
#include "core/credential.h"
#include "net/http_client.h"
#include "store/sqlite.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ledora::test {

class CatalogStore {
public:
    CatalogStore();

    AppState& state() { return state_; }
    platform::MemoryCredentialStore& credentials() { return desktop_.credentials; }
    // Stores an enrollment that lets the offline access check pass for the
    // next week.
    void enroll();
    const std::filesystem::path& path() const { return state_.database_path; }
    store::Connection connect(int busy_ms = 5000);

    // Raw rows, through the triggers.
    void put(const char* table, const std::string& id, const std::string& payload_text);
    void put_product(const std::string& id, const Json& payload);
    void put_customer(const std::string& id, const Json& payload);
    // Many rows in one transaction.
    void put_many(const char* table, const std::vector<std::pair<std::string, Json>>& rows);
    void exec(const std::string& sql);
    // A product row whose payload is not JSON (the triggers cannot read it),
    // with a search row of the given name and SKU beside it.
    void put_damaged_product(const std::string& id, const std::string& text, const std::string& name,
                             const std::string& sku);

    std::int64_t count(const std::string& sql);
    // Column 0 of every row, as text (NULL as "<null>").
    std::vector<std::string> texts(const std::string& sql);
    Json metadata(const std::string& key);
    void set_metadata(const std::string& key, const Json& value);

private:
    TempDir dir_;
    ThreadPool pool_{2};
    RecordingPlatform desktop_;
    AppState state_;
};

// Answers every request with the handler's response and keeps the requests.
class FakeClient final : public net::ServerClient {
public:
    using Handler = std::function<net::Response(const net::Request&)>;
    explicit FakeClient(Handler handler) : handler_(std::move(handler)) {}

    net::Response send(const net::Request& request) override;
    net::Response stream(const net::Request&, const std::function<void(const net::Response&)>&,
                         const std::function<bool(std::string_view)>&) override;

    std::vector<net::Request> requests() const;
    // The JSON bodies sent, in order.
    std::vector<Json> bodies() const;

private:
    Handler handler_;
    mutable std::mutex mutex_;
    std::vector<net::Request> requests_;
};

net::Response json_response(int status, const Json& body);
Credential test_credential(const std::string& server = "https://ledora.test");

}  // namespace ledora::test
