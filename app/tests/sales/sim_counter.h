// A counter enrolled with the simulated server over the real HTTP client,
// with helpers that queue commands and sales directly, script the answers
// of an endpoint, and read the server's request log.
#pragma once

#include "base/uuid.h"
#include "platform/platform.h"
#include "sales/queue.h"
#include "sales_fixture.h"
#include "support/enrollment.h"

#include <sim/server.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ledora::test {

inline constexpr const char* kDevicePath = "/continuity/api/v1/device";
inline constexpr const char* kCommandsPath = "/continuity/api/v1/commands";
inline constexpr const char* kRegisterPath = "/continuity/api/v1/register";
inline constexpr const char* kCatalogPath = "/continuity/api/v1/catalog-batch";

// The session of the register that open_register_locally opens.
inline constexpr const char* kSession = "11111111-1111-4111-8111-111111111111";

// One scripted answer: a status and a raw body.
struct Answer {
    int status = 200;
    std::string body = "{}";
};

inline Answer json_answer(const Json& body, int status = 200) { return Answer{status, write_json(body)}; }

// Answers an endpoint from a script, one answer per arrival, then with the
// fallback (a fixed answer, or one made from the request's JSON body); keeps
// every body it received.
class ScriptedEndpoint {
public:
    using Fallback = std::function<Answer(const Json& request)>;

    ScriptedEndpoint(sim::Server& server, std::string path, Answer fallback)
        : ScriptedEndpoint(server, std::move(path), Fallback([fallback](const Json&) { return fallback; })) {}

    ScriptedEndpoint(sim::Server& server, std::string path, Fallback fallback) : fallback_(std::move(fallback)) {
        server.override("POST", std::move(path), [this](const httplib::Request& req, httplib::Response& res) {
            std::optional<Answer> a;
            {
                std::lock_guard lock(mu_);
                received_.push_back(req.body);
                if (!script_.empty()) {
                    a = script_.front();
                    script_.pop_front();
                }
            }
            if (!a) a = fallback_(read_json(req.body).value_or(Json(nullptr)));
            res.status = a->status;
            res.set_content(a->body, "application/json");
        });
    }

    void then(Answer a) {
        std::lock_guard lock(mu_);
        script_.push_back(std::move(a));
    }
    std::vector<std::string> received() const {
        std::lock_guard lock(mu_);
        return received_;
    }

private:
    mutable std::mutex mu_;
    std::deque<Answer> script_;
    Fallback fallback_;
    std::vector<std::string> received_;
};

class SimCounter : public SalesFixture {
protected:
    SimCounter() : SalesFixture(false) {}

    void SetUp() override {
        ASSERT_GT(server.start(), 0);
        // A small catalog keeps every pass's catalog part short.
        server.set_catalog_size("products", 3);
        server.set_catalog_size("customers", 2);
        server.set_catalog_size("suppliers", 1);
        auto enrolled = enroll_device(f, server);
        ASSERT_TRUE(enrolled) << enrolled.error();
        server.clear_requests();
    }

    // `sync` through the dispatcher; the running flag is down afterwards,
    // whatever the pass answered.
    Result<Json> sync() {
        auto r = f.call("sync");
        EXPECT_FALSE(s().sync_running.load()) << "sync_running left set";
        return r;
    }

    // Queues a command directly, as a writer's transaction would.
    std::string queue_command(const char* type, Json payload) {
        std::string id = platform::new_uuid();
        auto conn = db();
        EXPECT_TRUE(sales::queue_command(conn, {id, type, std::move(payload)}, system_clock()));
        return id;
    }

    // A stored PENDING sale of the open session and its queued command;
    // answers the command's id.
    std::string queue_sale(const std::string& sale_uuid, Json extra = Json::object()) {
        Json sale{{"sale_uuid", sale_uuid}, {"status", "PENDING"}, {"total", "1.0000"},
                  {"register_session_uuid", kSession}};
        for (auto& [k, v] : extra.items()) sale[k] = v;
        put_row("sales", sale_uuid, sale);
        Json payload = sale;
        payload.erase("status");
        return queue_command(sales::kCreateCashSale, payload);
    }

    Json sale(const std::string& sale_uuid) {
        auto conn = db();
        auto text = store::query_sale_payload(conn, sale_uuid);
        if (!text || !*text) return nullptr;
        return read_json(**text).value_or(Json("unreadable"));
    }

    // Every sale row's text, in row order (damaged ones too).
    std::vector<std::string> sale_texts() {
        auto conn = db();
        auto stmt = store::Statement::prepare(conn, "SELECT payload FROM sales ORDER BY rowid");
        std::vector<std::string> out;
        while (stmt && stmt->step().value_or(false)) out.push_back(stmt->column_text(0).value_or("(not text)"));
        return out;
    }

    QueueRow row(const std::string& id) {
        for (auto& r : queue())
            if (r.id == id) return r;
        ADD_FAILURE() << "no row " << id;
        return {};
    }

    // Paths of the logged requests, in arrival order.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.path);
        return out;
    }
    std::size_t sent(const char* path) { return server.requests("", path).size(); }
    // Waits (ten seconds at most) until `count` requests to the path have
    // arrived.
    bool server_has_requests(const char* path, std::size_t count) {
        for (int i = 0; i < 1000; ++i) {
            if (sent(path) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    sim::Server server;
};

// A counter working against the server's own register and commands
// endpoints, with the catalog and the policy (its cash accounts) brought by
// a first pass.
class ServerCounter : public SimCounter {
protected:
    void SetUp() override {
        SimCounter::SetUp();
        if (HasFatalFailure()) return;
        auto first = sync();
        ASSERT_TRUE(first) << first.error();
        server.clear_requests();
    }

    Result<Json> open(const char* opening, std::int64_t account) {
        return f.call("open_register", Json{{"opening", opening}, {"account", account}});
    }

    // One cash sale of product 1 to the walk-in customer; answers the sale.
    Json sell(const char* quantity = "1") {
        auto draft = f.call("save_draft", Json{{"lines", Json::array({Json{{"variation_id", 1}, {"quantity", quantity}}})},
                                               {"customer", 1},
                                               {"held", false}});
        EXPECT_TRUE(draft) << draft.error();
        if (!draft) return nullptr;
        auto sale = f.call("pay", Json{{"draftId", (*draft)["id"]}, {"cash", "100000"}});
        EXPECT_TRUE(sale) << sale.error();
        return sale ? *sale : Json(nullptr);
    }

    // Waits (up to ten seconds) until the server has decided `count` commands.
    bool server_has_commands(std::size_t count) {
        for (int i = 0; i < 1000; ++i) {
            if (server.commands().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

}  // namespace ledora::test
