// The synchronisation pass against the simulated server over the real HTTP
// client: the device check, the recovery of interrupted uploads, every
// outcome of an upload and how it is applied, the catalog pass at the end,
// the connection word, and one pass at a time.
#include "sales/sync.h"

#include "sim_counter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

namespace ledora::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotAccepted = "Server could not accept this item.";

class SyncPass : public SimCounter {
protected:
    // Every upload answered SYNCED with a result naming the command, unless
    // a test scripts something else.
    void SetUp() override {
        SimCounter::SetUp();
        if (HasFatalFailure()) return;
        commands = std::make_unique<ScriptedEndpoint>(
            server, kCommandsPath, json_answer({{"status", "SYNCED"}, {"result", {{"final_invoice_url", "x"}}}}));
    }

    std::size_t catalog_requests() { return sent(kCatalogPath); }

    // The pass failed with `failure`, or (when that is null) answered `status`.
    static void expect_outcome(const Result<Json>& r, const char* failure, const char* status) {
        if (failure) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), failure);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, Json({{"status", status}}));
        }
    }

    std::unique_ptr<ScriptedEndpoint> commands;
};

// ---- the device check ---------------------------------------------------------

struct DeviceCase {
    const char* name;
    sim::Fault fault;
    const char* failure;     // nullptr: the pass answers OFFLINE
    const char* connection;  // the word left in `connection`
    bool locked;
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class DeviceCheck : public SyncPass, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceCheck, OutcomeLeavesTheQueueAlone) {
    const DeviceCase& c = GetParam();
    put_metadata("connection", "ONLINE");
    std::string pending = queue_sale("sale-a");
    std::string interrupted = queue_sale("sale-b");
    exec("UPDATE offline_commands SET status='SYNCING',retry_count=2 WHERE id='" + interrupted + "'");
    const auto before_rows = queue();
    const auto before = *credential();
    // For the late answer, which never comes: a limit that still lets every
    // other answer arrive on a loaded machine.
    s().services.server_timeout = 2000ms;

    server.fail_next(kDevicePath, c.fault);
    expect_outcome(sync(), c.failure, "OFFLINE");
    EXPECT_EQ(metadata("connection"), c.connection);
    EXPECT_EQ(metadata("locked") == Json(true), c.locked);
    auto after = *credential();
    EXPECT_EQ(after.until, c.locked ? 0 : before.until);
    EXPECT_EQ(after.identity, before.identity);
    // Nothing of the queue moved, not even the interrupted row.
    auto rows = queue();
    ASSERT_EQ(rows.size(), before_rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].status, before_rows[i].status);
        EXPECT_EQ(rows[i].retry_count, before_rows[i].retry_count);
        EXPECT_EQ(rows[i].last_attempt_at, before_rows[i].last_attempt_at);
    }
    EXPECT_EQ(paths(), std::vector<std::string>{kDevicePath});
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DeviceCheck,
    ::testing::Values(
        DeviceCase{"NoAnswer", sim::Fault::drop(), nullptr, "OFFLINE", false},
        DeviceCase{"TooLate", sim::Fault::delay_head(120s), nullptr, "OFFLINE", false},
        DeviceCase{"ServerError", sim::Fault::status_code(500), nullptr, "OFFLINE", false},
        DeviceCase{"Unavailable", sim::Fault::status_code(503), nullptr, "OFFLINE", false},
        DeviceCase{"NotFound", sim::Fault::status_code(404), nullptr, "OFFLINE", false},
        DeviceCase{"BadRequest", sim::Fault::status_code(400), nullptr, "OFFLINE", false},
        DeviceCase{"Redirect", sim::Fault::status_code(302), nullptr, "OFFLINE", false},
        DeviceCase{"Unauthorized", sim::Fault::status_code(401), sales::kDeviceRefused, "CONFLICT", true},
        DeviceCase{"Forbidden", sim::Fault::status_code(403), sales::kDeviceRefused, "CONFLICT", true},
        DeviceCase{"NotJson", sim::Fault::malformed_json(200), "Server authorization response was incomplete.", "ONLINE",
                   false},
        DeviceCase{"CutOff", sim::Fault::stall_body(8, 50ms), "Server authorization response was incomplete.", "ONLINE",
                   false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SyncPass, DeviceDocumentReplacesTheIdentityButNeverExtendsAccess) {
    const auto before = *credential();
    server.set_offline_period(std::chrono::hours(24 * 90));
    server.patch_device_document({{"cashier", "Grace"}, {"access", Json::array({"pos"})}});
    auto r = sync();
    ASSERT_TRUE(r) << r.error();
    auto after = *credential();
    EXPECT_EQ(after.identity["cashier"], "Grace");
    EXPECT_EQ(after.identity["access"], Json::array({"pos"}));
    EXPECT_NE(after.identity["offline_until"], before.identity["offline_until"]);
    EXPECT_EQ(after.until, before.until);
    EXPECT_EQ(after.secret, before.secret);
    EXPECT_EQ(after.server, before.server);
}

TEST_F(SyncPass, AccessCheckFailureSendsNothing) {
    enroll(cashier_identity(), server.base_url(), -60);  // offline access ended a minute ago
    auto r = sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Offline access has expired. Sign in again while connected.");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(metadata("connection").is_null());
}

// ---- a complete pass ------------------------------------------------------------

TEST_F(SyncPass, EmptyQueueChecksTheDeviceThenRunsTheCatalog) {
    auto r = sync();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json({{"status", "ONLINE"}}));
    EXPECT_EQ(metadata("connection"), "ONLINE");
    auto p = paths();
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p[0], kDevicePath);
    for (std::size_t i = 1; i < p.size(); ++i) EXPECT_EQ(p[i], kCatalogPath);
    EXPECT_EQ(metadata("products_ready"), true);
}

TEST_F(SyncPass, UploadsEachStoredEnvelopeInQueueOrderThenTheCatalog) {
    std::vector<std::string> ids = {queue_sale("sale-1"), queue_command(sales::kRegisterCloseRequest, {{"a", 1}}),
                                    queue_sale("sale-2")};
    // The connection reads SYNCING while the uploads are on the way.
    std::vector<Json> seen;
    server.override("POST", kCommandsPath, [&](const httplib::Request&, httplib::Response& res) {
        seen.push_back(metadata("connection"));
        res.set_content(R"({"status":"SYNCED"})", "application/json");
    });
    auto r = sync();
    ASSERT_TRUE(r) << r.error();
    auto uploads = server.requests("POST", kCommandsPath);
    ASSERT_EQ(uploads.size(), 3u);
    auto rows = queue();
    for (std::size_t i = 0; i < 3; ++i) {
        // The stored text goes out as it is, with the bearer secret.
        auto stored = db();
        auto stmt = store::Statement::prepare(stored, "SELECT payload FROM offline_commands WHERE id=?");
        ASSERT_TRUE(stmt && stmt->bind_text(1, ids[i]) && *stmt->step());
        EXPECT_EQ(uploads[i].body, *stmt->column_text(0));
        EXPECT_EQ(uploads[i].header("Authorization"), "Bearer " + credential()->secret);
        EXPECT_EQ(uploads[i].header("Content-Type"), "application/json");
        EXPECT_EQ(rows[i].status, "SYNCED");
        EXPECT_EQ(rows[i].retry_count, 1);
        EXPECT_TRUE(rows[i].last_attempt_at && parse_rfc3339(*rows[i].last_attempt_at));
    }
    EXPECT_EQ(seen, std::vector<Json>(3, Json("SYNCING")));
    // The catalog pass comes after the last upload.
    auto p = paths();
    auto last_upload = std::find(p.rbegin(), p.rend(), kCommandsPath).base() - p.begin() - 1;
    auto first_catalog = std::find(p.begin(), p.end(), kCatalogPath) - p.begin();
    ASSERT_LT(first_catalog, static_cast<std::ptrdiff_t>(p.size()));
    EXPECT_LT(last_upload, first_catalog);
    EXPECT_EQ(metadata("connection"), "ONLINE");
}

TEST_F(SyncPass, InterruptedUploadIsReturnedAndSentAgain) {
    std::string id = queue_sale("sale-1");
    exec("UPDATE offline_commands SET status='SYNCING',retry_count=2 WHERE id='" + id + "'");
    ASSERT_TRUE(sync());
    auto r = row(id);
    EXPECT_EQ(r.status, "SYNCED");
    EXPECT_EQ(r.retry_count, 3);
    EXPECT_EQ(sent(kCommandsPath), 1u);
}

TEST_F(SyncPass, RecoveryFailureEndsThePassBeforeTheUploads) {
    put_metadata("connection", "ONLINE");
    std::string id = queue_sale("sale-1");
    exec("UPDATE offline_commands SET status='SYNCING' WHERE id='" + id + "'");
    exec("CREATE TRIGGER no_reset BEFORE UPDATE ON offline_commands BEGIN SELECT RAISE(ABORT,'x'); END");
    auto r = sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Queue recovery failed.");
    EXPECT_EQ(row(id).status, "SYNCING");
    EXPECT_EQ(metadata("connection"), "ONLINE");
    EXPECT_EQ(paths(), std::vector<std::string>{kDevicePath});
}

// ---- each outcome of an upload ------------------------------------------------------

// The first of two queued sales meets the answer; the second is answered
// SYNCED whenever the loop reaches it.
struct UploadCase {
    const char* name;
    std::optional<Answer> answer;  // nullopt: no answer (the connection drops)
    const char* row_status;        // the first row afterwards
    bool refused;                  // last_error "Server could not accept this item."
    bool stored;                   // server_result holds the answer, last_error NULL
    const char* sale_status;       // the first sale afterwards
    bool canonical;                // its canonical is the answer's result (else the earlier one)
    bool loop_goes_on;             // the second row is uploaded in the same pass
    const char* failure;           // nullptr: the pass answers `status`
    const char* status;
    const char* connection;
    bool catalog;
    bool locked = false;
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class UploadOutcome : public SyncPass, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(UploadOutcome, IsRecordedInTheRowAndTheSale) {
    const UploadCase& c = GetParam();
    const Json earlier{{"earlier", true}};
    std::string first = queue_sale("sale-a", {{"canonical", earlier}});
    std::string second = queue_sale("sale-b");
    const auto until = credential()->until;
    if (c.answer) {
        commands->then(*c.answer);
    } else {
        // On the connection the device check left open: closed unanswered,
        // it ends the exchange, and the upload is not sent again.
        server.fail_next(kCommandsPath, sim::Fault::drop());
    }

    expect_outcome(sync(), c.failure, c.status);

    auto a = row(first);
    EXPECT_EQ(a.status, c.row_status);
    EXPECT_EQ(a.retry_count, 1);
    EXPECT_TRUE(a.last_attempt_at.has_value());
    EXPECT_EQ(a.last_error, c.refused ? std::optional<std::string>(kNotAccepted) : std::nullopt);
    if (c.stored) {
        ASSERT_TRUE(a.server_result.has_value());
        EXPECT_EQ(write_json(*a.server_result), c.answer->body);
    } else {
        EXPECT_FALSE(a.server_result.has_value());
    }
    Json sold = sale("sale-a");
    EXPECT_EQ(sold["status"], c.sale_status);
    EXPECT_EQ(sold["canonical"], c.canonical ? json_member(*read_json(c.answer->body), "result") : earlier);

    auto b = row(second);
    EXPECT_EQ(b.status, c.loop_goes_on ? "SYNCED" : "PENDING");
    EXPECT_EQ(b.retry_count, c.loop_goes_on ? 1 : 0);
    EXPECT_EQ(sale("sale-b")["status"], c.loop_goes_on ? "SYNCED" : "PENDING");

    EXPECT_EQ(sent(kCommandsPath), c.loop_goes_on ? 2u : 1u) << "each upload reaches the server once";
    EXPECT_EQ(metadata("connection"), c.connection);
    EXPECT_EQ(catalog_requests() > 0, c.catalog);
    EXPECT_EQ(metadata("locked") == Json(true), c.locked);
    EXPECT_EQ(credential()->until, c.locked ? 0 : until);
}

const Json kResult{{"final_invoice_url", "https://ledora.example/invoices/1"}, {"invoice_no", "INV-1"}};

INSTANTIATE_TEST_SUITE_P(
    Outcomes, UploadOutcome,
    ::testing::Values(
        // 2xx with a recognised word: applied; the sale's canonical only on SYNCED.
        UploadCase{"Synced", json_answer({{"status", "SYNCED"}, {"result", kResult}}), "SYNCED", false, true, "SYNCED",
                   true, true, nullptr, "ONLINE", "ONLINE", true},
        UploadCase{"SyncedWithoutResult", json_answer({{"status", "SYNCED"}}, 201), "SYNCED", false, true, "SYNCED", true,
                   true, nullptr, "ONLINE", "ONLINE", true},
        UploadCase{"Conflict", json_answer({{"status", "CONFLICT"}, {"result", kResult}}), "CONFLICT", false, true,
                   "CONFLICT", false, true, nullptr, "ONLINE", "CONFLICT", true},
        UploadCase{"NeedsAttention", json_answer({{"status", "NEEDS_ATTENTION"}, {"result", kResult}}, 202), "CONFLICT",
                   false, true, "CONFLICT", false, true, nullptr, "ONLINE", "CONFLICT", true},
        UploadCase{"FailedReview", json_answer({{"status", "FAILED_REVIEW"}, {"reason", "x"}}), "FAILED_REVIEW", false,
                   true, "FAILED_REVIEW", false, true, nullptr, "ONLINE", "ONLINE", true},
        // 2xx without a recognised word: nothing written, the row stays taken.
        UploadCase{"LowerCaseWord", json_answer({{"status", "synced"}, {"result", kResult}}), "SYNCING", false, false,
                   "PENDING", false, false, "Unrecognized synchronization result.", nullptr, "SYNCING", false},
        UploadCase{"NoWord", json_answer({{"result", kResult}}), "SYNCING", false, false, "PENDING", false, false,
                   "Unrecognized synchronization result.", nullptr, "SYNCING", false},
        UploadCase{"WordNotText", json_answer({{"status", 1}}), "SYNCING", false, false, "PENDING", false, false,
                   "Unrecognized synchronization result.", nullptr, "SYNCING", false},
        UploadCase{"AnswerNotObject", Answer{200, R"(["SYNCED"])"}, "SYNCING", false, false, "PENDING", false, false,
                   "Unrecognized synchronization result.", nullptr, "SYNCING", false},
        UploadCase{"WordOfTheQueueOnly", json_answer({{"status", "PENDING"}}), "SYNCING", false, false, "PENDING",
                   false, false, "Unrecognized synchronization result.", nullptr, "SYNCING", false},
        // 2xx that is not JSON: back to the queue, the uploads stop, the pass completes.
        UploadCase{"NotJson", Answer{200, R"({"status":"SYN)"}, "PENDING", false, false, "PENDING", false, false,
                   nullptr, "ONLINE", "ONLINE", true},
        // The whole body is the answer: a proxy's error page after a NUL
        // makes it no JSON, whatever came before.
        UploadCase{"SyncedThenAnErrorPageAfterANul",
                   Answer{200, std::string(R"({"status":"SYNCED"})") + '\0' + "<html><body>502 Bad Gateway</body></html>"},
                   "PENDING", false, false, "PENDING", false, false, nullptr, "ONLINE", "ONLINE", true},
        // Refusals without a 2xx answer: the row only.
        UploadCase{"Conflict409", Answer{409, R"({"status":"SYNCED"})"}, "CONFLICT", true, false, "PENDING", false, true,
                   nullptr, "ONLINE", "CONFLICT", true},
        UploadCase{"TooMany429", Answer{429}, "PENDING", true, false, "PENDING", false, false, nullptr, "ONLINE",
                   "ONLINE", true},
        UploadCase{"ServerError500", Answer{500}, "PENDING", true, false, "PENDING", false, false, nullptr, "ONLINE",
                   "ONLINE", true},
        UploadCase{"Unavailable503", Answer{503}, "PENDING", true, false, "PENDING", false, false, nullptr, "ONLINE",
                   "ONLINE", true},
        UploadCase{"Last5xx599", Answer{599}, "PENDING", true, false, "PENDING", false, false, nullptr, "ONLINE",
                   "ONLINE", true},
        UploadCase{"BadRequest400", Answer{400}, "FAILED_REVIEW", true, false, "PENDING", false, true, nullptr, "ONLINE",
                   "ONLINE", true},
        UploadCase{"NotFound404", Answer{404}, "FAILED_REVIEW", true, false, "PENDING", false, true, nullptr, "ONLINE",
                   "ONLINE", true},
        UploadCase{"Unprocessable422", Answer{422}, "FAILED_REVIEW", true, false, "PENDING", false, true, nullptr,
                   "ONLINE", "ONLINE", true},
        UploadCase{"Redirect302", Answer{302}, "FAILED_REVIEW", true, false, "PENDING", false, true, nullptr, "ONLINE",
                   "ONLINE", true},
        UploadCase{"Unusual600", Answer{600}, "FAILED_REVIEW", true, false, "PENDING", false, true, nullptr, "ONLINE",
                   "ONLINE", true},
        // No answer: back to the queue, the pass ends OFFLINE without the catalog.
        UploadCase{"NoAnswer", std::nullopt, "PENDING", false, false, "PENDING", false, false, nullptr, "OFFLINE",
                   "OFFLINE", false},
        // A withdrawn device: back to the queue, the device locked, SYNCING stays.
        UploadCase{"Unauthorized401", Answer{401}, "PENDING", false, false, "PENDING", false, false, sales::kDeviceRefused,
                   nullptr, "SYNCING", false, true},
        UploadCase{"Forbidden403", Answer{403}, "PENDING", false, false, "PENDING", false, false, sales::kDeviceRefused, nullptr,
                   "SYNCING", false, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SyncPass, UnrecognisedAnswerIsSentAgainAtEveryPass) {
    std::string id = queue_sale("sale-a");
    commands->then(json_answer({{"status", "synced"}}));
    commands->then(json_answer({{"status", "synced"}}));
    for (int pass = 1; pass <= 2; ++pass) {
        auto r = sync();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Unrecognized synchronization result.");
        EXPECT_EQ(row(id).status, "SYNCING");
        EXPECT_EQ(row(id).retry_count, pass);
    }
    ASSERT_TRUE(sync());
    EXPECT_EQ(row(id).status, "SYNCED");
    EXPECT_EQ(row(id).retry_count, 3);
    auto bodies = commands->received();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], bodies[2]);  // the same envelope every time
}

TEST_F(SyncPass, RefusedRowIsClearedByALaterAcceptance) {
    std::string id = queue_sale("sale-a");
    commands->then(Answer{503});
    ASSERT_TRUE(sync());
    EXPECT_EQ(row(id).last_error, kNotAccepted);
    ASSERT_TRUE(sync());
    auto r = row(id);
    EXPECT_EQ(r.status, "SYNCED");
    EXPECT_EQ(r.retry_count, 2);
    EXPECT_FALSE(r.last_error.has_value());
    ASSERT_TRUE(r.server_result.has_value());
    EXPECT_EQ((*r.server_result)["status"], "SYNCED");
}

// ---- what an accepted answer changes besides the row --------------------------------

TEST_F(SyncPass, CloseRequestClosesTheRegisterOnlyWhenSynced) {
    const Json closing{{"local_status", "closed_locally"}, {"register_session_uuid", kSession}, {"counted_cash", "5.0000"}};
    struct Case {
        const char* word;
        Json before;
        Json after;
    } cases[] = {
        {"SYNCED", closing, Json{{"local_status", "closed"}, {"register_session_uuid", kSession}, {"counted_cash", "5.0000"}}},
        {"CONFLICT", closing, closing},
        {"FAILED_REVIEW", closing, closing},
        {"NEEDS_ATTENTION", closing, closing},
        {"SYNCED", nullptr, Json{{"local_status", "closed"}}},
        // A later session opened while the request waited stays open.
        {"SYNCED", Json{{"local_status", "open"}, {"register_session_uuid", "later"}},
         Json{{"local_status", "open"}, {"register_session_uuid", "later"}}},
        {"SYNCED", Json{{"local_status", "open"}}, Json{{"local_status", "open"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        put_metadata("register", c.before);
        std::string id = queue_command(sales::kRegisterCloseRequest, {{"register_session_uuid", kSession}});
        commands->then(json_answer({{"status", c.word}}));
        ASSERT_TRUE(sync());
        EXPECT_EQ(metadata("register"), c.after);
        EXPECT_EQ(row(id).server_result, Json({{"status", c.word}}));
    }
}

TEST_F(SyncPass, BackOfficeCommandsChangeOnlyTheirRow) {
    put_row("sales", "sale-x", {{"sale_uuid", "sale-x"}, {"status", "PENDING"}});
    open_register_locally();
    const Json register_before = metadata("register");
    std::string purchase = queue_command(sales::kCreateCashPurchase, {{"sale_uuid", "sale-x"}});
    std::string ret = queue_command(sales::kCreateSaleReturn, {{"sale_uuid", "sale-x"}});
    ASSERT_TRUE(sync());
    EXPECT_EQ(row(purchase).status, "SYNCED");
    EXPECT_EQ(row(ret).status, "SYNCED");
    EXPECT_EQ(sale("sale-x")["status"], "PENDING");
    EXPECT_EQ(metadata("register"), register_before);
}

// A failure while applying an answer rolls the row, the sale and the register
// back; the row stays SYNCING and is sent again by the next pass.
TEST_F(SyncPass, ApplyFailuresRollBackAndRetry) {
    const char* fails_on_update = "BEGIN SELECT RAISE(ABORT,'x'); END";
    struct Case {
        const char* name;
        const char* type;
        Json payload;     // the queued payload; null: the sale "sale" and its command
        std::string sql;  // run once the command is queued
        const char* failure;
        bool undone;      // dropping trigger f lets the next pass succeed
    } cases[] = {
        {"sale identity missing", sales::kCreateCashSale, {{"sale_uuid", 12}}, "", "Sale identity missing.", false},
        {"sale row missing", sales::kCreateCashSale, {{"sale_uuid", "nowhere"}}, "", "Sale result unavailable.", false},
        {"sale row not JSON", sales::kCreateCashSale, nullptr, "UPDATE sales SET payload='{\"status\":'",
         "Sale result invalid.", false},
        {"sale row not an object", sales::kCreateCashSale, nullptr, "UPDATE sales SET payload='[1,2]'",
         "Sale result invalid.", false},
        {"sale write fails", sales::kCreateCashSale, nullptr,
         std::string("CREATE TRIGGER f BEFORE UPDATE ON sales ") + fails_on_update, "Sale result could not be saved.",
         true},
        {"row update fails", sales::kCreateCashSale, nullptr,
         std::string("CREATE TRIGGER f BEFORE UPDATE OF server_result ON offline_commands ") + fails_on_update,
         "Result could not be saved.", true},
        {"register write fails", sales::kRegisterCloseRequest, {{"register_session_uuid", kSession}},
         "INSERT OR REPLACE INTO metadata(key,value) VALUES('register','" +
             write_json({{"local_status", "closed_locally"}, {"register_session_uuid", kSession}}) +
             "');CREATE TRIGGER f BEFORE UPDATE ON metadata WHEN new.key='register' " + fails_on_update,
         "Local data could not be saved.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM offline_commands; DELETE FROM sales");
        std::string id = c.payload.is_null() ? queue_sale("sale") : queue_command(c.type, c.payload);
        if (!c.sql.empty()) exec(c.sql);
        const auto sales_before = sale_texts();
        const Json register_before = metadata("register");
        for (int pass = 1; pass <= 2; ++pass) {
            auto r = sync();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.failure);
            auto q = row(id);
            EXPECT_EQ(q.status, "SYNCING");
            EXPECT_EQ(q.retry_count, pass);
            EXPECT_FALSE(q.server_result.has_value());
            EXPECT_EQ(sale_texts(), sales_before);
            EXPECT_EQ(metadata("register"), register_before);
            EXPECT_EQ(metadata("connection"), "SYNCING");
        }
        if (c.undone) {
            exec("DROP TRIGGER f");
            ASSERT_TRUE(sync());
            EXPECT_EQ(row(id).status, "SYNCED");
        }
    }
}

// ---- failures of the queue itself ------------------------------------------------------

TEST_F(SyncPass, DamagedEvidenceStopsTheQueueAtIt) {
    // SQL text of the damaged payload: cut short, or a whole envelope with
    // text after a NUL (the stored text is read by its length).
    int round = 0;
    for (const char* payload : {"'{\"command_uuid\":'", "'{\"command_uuid\":\"c\",\"type\":\"sale\"}' || char(0) || 'junk'"}) {
        exec(std::string("INSERT INTO offline_commands(id,payload,status,created_at) VALUES('damaged',") + payload +
             ",'PENDING','t')");
        std::string behind = queue_sale("sale-behind-" + std::to_string(++round));
        for (int pass = 0; pass < 2; ++pass) {
            auto r = sync();
            ASSERT_FALSE(r) << payload;
            EXPECT_EQ(r.error(), "Queued evidence is damaged.") << payload;
            EXPECT_EQ(row("damaged").status, "PENDING");
            EXPECT_EQ(row("damaged").retry_count, 0);
            EXPECT_EQ(row(behind).status, "PENDING");
            EXPECT_EQ(metadata("connection"), "SYNCING");
        }
        exec("DELETE FROM offline_commands");
    }
    EXPECT_EQ(sent(kCommandsPath), 0u);
    EXPECT_EQ(catalog_requests(), 0u);
}

TEST_F(SyncPass, QueueFailuresEndThePassWithTheirMessage) {
    struct Case {
        const char* name;
        const char* setup;
        const char* failure;
        const char* status_after;  // of row 'q' (nullptr: the row is not readable as text)
    } cases[] = {
        {"row cannot be taken",
         "INSERT INTO offline_commands(id,payload,status,created_at) VALUES('q','{}','PENDING','t');"
         "CREATE TRIGGER f BEFORE UPDATE OF retry_count ON offline_commands BEGIN SELECT RAISE(ABORT,'x'); END",
         "Queue update failed.", "PENDING"},
        {"oldest row unreadable",
         "INSERT INTO offline_commands(id,payload,status,created_at) VALUES(x'71','{}','PENDING','t')",
         "Queue unavailable.", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM offline_commands");
        exec(c.setup);
        auto r = sync();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.failure);
        if (c.status_after) {
            EXPECT_EQ(row("q").status, c.status_after);
        }
        EXPECT_EQ(metadata("connection"), "SYNCING");
        EXPECT_EQ(sent(kCommandsPath), 0u);
        exec("DROP TRIGGER IF EXISTS f");
    }
}

// Returning the row to the queue, or recording a refusal, fails: the row
// stays taken until the next pass returns it.
TEST_F(SyncPass, RowThatCannotBeReturnedStaysTaken) {
    struct Case {
        const char* name;
        std::optional<Answer> answer;
    } cases[] = {
        {"no answer", std::nullopt},
        {"retry later", Answer{503}},
        {"not JSON", Answer{200, "{"}},
        {"device refused", Answer{401}},
        {"conflict", Answer{409}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_faults();
        exec("DELETE FROM offline_commands");
        std::string id = queue_sale("sale-" + std::string(c.name));
        if (c.answer)
            commands->then(*c.answer);
        else
            server.fail_next(kCommandsPath, sim::Fault::drop());
        exec("CREATE TRIGGER f BEFORE UPDATE OF status ON offline_commands WHEN old.status='SYNCING' BEGIN "
             "SELECT RAISE(ABORT,'x'); END");
        auto r = sync();
        exec("DROP TRIGGER f");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Queue recovery failed.");
        EXPECT_EQ(row(id).status, "SYNCING");
        EXPECT_NE(metadata("locked"), true);  // the row is seen to before the device is locked
    }
}

TEST_F(SyncPass, CatalogFailureComesAfterTheUploads) {
    std::string id = queue_sale("sale-a");
    server.fail_next(kCatalogPath, sim::Fault::status_code(500));
    auto r = sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Catalog update unavailable. Cached products remain available.");
    EXPECT_EQ(row(id).status, "SYNCED");
    EXPECT_EQ(sale("sale-a")["status"], "SYNCED");
    EXPECT_EQ(metadata("connection"), "SYNCING");
}

// ---- the pass among the other commands ----------------------------------------------

TEST_F(SyncPass, SaleQueuedWhileTheLoopRunsGoesInTheSamePass) {
    ready_to_sell();
    auto draft = save({{1, "1"}});
    ASSERT_TRUE(draft) << draft.error();
    std::string first = queue_sale("sale-a");
    std::atomic<bool> paid{false};
    server.override("POST", kCommandsPath, [&](const httplib::Request&, httplib::Response& res) {
        if (!paid.exchange(true)) {
            // The cashier takes cash while the first upload is on the way.
            auto sale = f.call("pay", Json{{"draftId", (*draft)["id"]}, {"cash", "20"}});
            EXPECT_TRUE(sale) << sale.error();
        }
        res.set_content(R"({"status":"SYNCED","result":{}})", "application/json");
    });
    ASSERT_TRUE(sync());
    auto rows = queue();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, first);
    EXPECT_EQ(rows[1].status, "SYNCED");
    EXPECT_EQ(sent(kCommandsPath), 2u);
}

TEST_F(SyncPass, AnotherWriterDoesNotFailTheAppliedAnswer) {
    std::string id = queue_sale("sale-a");
    std::thread committer;
    server.override("POST", kCommandsPath, [&](const httplib::Request&, httplib::Response& res) {
        // A payment is in the middle of its transaction when the answer
        // arrives, and commits a moment later.
        auto other = std::make_shared<store::Connection>(db());
        EXPECT_TRUE(other->exec("BEGIN IMMEDIATE; UPDATE metadata SET value=value WHERE key='device_uuid';"));
        committer = std::thread([other] {
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(other->exec("INSERT OR REPLACE INTO metadata(key,value) VALUES('sale_sequence','9'); COMMIT;"));
        });
        res.set_content(R"({"status":"SYNCED","result":{"n":1}})", "application/json");
    });
    auto r = sync();
    committer.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(row(id).status, "SYNCED");
    EXPECT_EQ(sale("sale-a")["canonical"], Json({{"n", 1}}));
    EXPECT_EQ(metadata("sale_sequence"), 9);
}

// One pass at a time: a second call answers SYNCING at once and leaves the
// first pass and the flag alone.
TEST_F(SyncPass, SecondCallWhileAPassRunsAnswersSyncing) {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false, release = false;
    server.override("GET", kDevicePath, [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mu);
        arrived = true;
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return release; });
        res.set_content(write_json(cashier_identity()), "application/json");
    });
    auto first = std::async(std::launch::async, [&] { return f.call("sync"); });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived; }));
    }
    auto second = f.call("sync");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, Json({{"status", "SYNCING"}}));
    EXPECT_TRUE(s().sync_running.load());
    EXPECT_EQ(sent(kDevicePath), 1u);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    auto done = first.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, Json({{"status", "ONLINE"}}));
    EXPECT_FALSE(s().sync_running.load());

    server.clear_override("GET", kDevicePath);
    ASSERT_TRUE(sync());
    EXPECT_EQ(sent(kDevicePath), 2u);
}

TEST_F(SyncPass, FlagIsReleasedAfterEveryOutcome) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"complete", [] {}},
        {"offline", [this] { server.fail_next(kDevicePath, sim::Fault::drop()); }},
        {"failure", [this] { server.fail_next(kDevicePath, sim::Fault::malformed_json(200)); }},
        {"catalog failure", [this] { server.fail_next(kCatalogPath, sim::Fault::status_code(500)); }},
        {"refused", [this] { server.fail_next(kDevicePath, sim::Fault::status_code(403)); }},
        {"access check", [] {}},  // the device is locked by now
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        (void)f.call("sync");
        EXPECT_FALSE(s().sync_running.load());
    }
}

// ---- against the server's own commands endpoint ----------------------------------------

// With the register open on the server.
class OnTheServer : public ServerCounter {
protected:
    void SetUp() override {
        ServerCounter::SetUp();
        if (HasFatalFailure()) return;
        auto opened = open("50", 1);
        ASSERT_TRUE(opened) << opened.error();
        server.clear_requests();
    }
};

// The server decides the sale and its answer is lost. The next pass sends
// the same command again and the server takes it as the one it has.
TEST_F(OnTheServer, CommandSentAgainAfterALostAnswerIsAcceptedOnce) {
    Json sold = sell();
    const std::string sale_uuid = sold["sale_uuid"];
    server.fail_commands(sim::Fault::drop().processed());

    auto lost = sync();
    ASSERT_TRUE(lost) << lost.error();
    EXPECT_EQ(*lost, Json({{"status", "OFFLINE"}}));
    auto row_after = queue().at(0);
    EXPECT_EQ(row_after.status, "PENDING");
    EXPECT_EQ(sale(sale_uuid)["status"], "PENDING");
    ASSERT_EQ(server.commands().size(), 1u);  // decided, though the device does not know it

    auto again = sync();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, Json({{"status", "ONLINE"}}));
    auto uploads = server.requests("POST", kCommandsPath);
    ASSERT_EQ(uploads.size(), 2u);
    for (const auto& u : uploads) EXPECT_EQ(u.body, uploads[0].body);
    auto decided = server.commands();
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0].command_uuid, row_after.id);
    EXPECT_EQ(decided[0].deliveries, 2);
    ASSERT_EQ(server.sales().size(), 1u);

    auto r = queue().at(0);
    EXPECT_EQ(r.status, "SYNCED");
    EXPECT_EQ(r.retry_count, 2);
    EXPECT_EQ(r.server_result, decided[0].answer);
    Json local = sale(sale_uuid);
    EXPECT_EQ(local["status"], "SYNCED");
    EXPECT_EQ(local["canonical"], *server.sale(sale_uuid));

    // The final invoice is the server's page for that sale.
    ASSERT_TRUE(f.call("final_invoice", Json{{"saleId", sale_uuid}}));
    EXPECT_EQ(f.urls.opened().back(), server.base_url() + "/continuity/invoices/" + sale_uuid);
}

// The device check passes, then the server withdraws the device while the
// first upload's answer is on its way (held until then): the second upload
// is refused.
TEST_F(OnTheServer, DeviceWithdrawnDuringTheUploadsIsLocked) {
    std::string first = sell()["sale_uuid"];
    std::string second = sell()["sale_uuid"];
    server.fail_commands(sim::Fault::delay_head(std::chrono::milliseconds(15'000)), 1);
    std::thread admin([&] {
        if (server_has_commands(1)) server.revoke(device_uuid(f));
        server.release_pauses();
    });
    auto r = sync();
    admin.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), sales::kDeviceRefused);
    EXPECT_EQ(sale(first)["status"], "SYNCED");
    EXPECT_EQ(sale(second)["status"], "PENDING");
    auto rows = queue();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status, "SYNCED");
    EXPECT_EQ(rows[1].status, "PENDING");
    EXPECT_EQ(rows[1].retry_count, 1);
    EXPECT_EQ(metadata("locked"), true);
    EXPECT_EQ(credential()->until, 0);
    EXPECT_EQ(metadata("connection"), "SYNCING");
    EXPECT_EQ(sent(kCatalogPath), 0u);
    EXPECT_EQ(server.commands().size(), 1u);

    // Offline access has ended (the gate tests `until` before `locked`): the
    // next pass stops at the access check and sends nothing.
    server.clear_requests();
    auto next = sync();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), "Offline access has expired. Sign in again while connected.");
    EXPECT_TRUE(server.requests().empty());
}

// The program opened twice on one database: the second copy takes a command
// up while this pass waits for its answer (its pass returns the row to the
// queue and uploads it again) and settles it. What this pass then hears
// must not set the settled row back.
TEST_F(OnTheServer, ALateOutcomeNeverSetsBackARowAnotherCopySettled) {
    struct Case {
        const char* name;
        sim::Fault held;
        const char* ours;  // what the waiting pass answers in the end
    };
    for (const Case& c : {Case{"no answer", sim::Fault::drop().held(2min), "OFFLINE"},
                          Case{"try later", sim::Fault::status_code(503).held(2min), "ONLINE"}}) {
        SCOPED_TRACE(c.name);
        const std::string sale_uuid = sell()["sale_uuid"];
        const std::size_t before = sent(kCommandsPath);
        server.fail_commands(c.held, 1);
        auto waiting = std::async(std::launch::async, [&] { return f.call("sync"); });
        const bool arrived = server_has_requests(kCommandsPath, before + 1);
        if (!arrived) server.release_pauses();
        ASSERT_TRUE(arrived) << "the upload never reached the server";

        AppState copy(s().database_path, s().services);
        auto theirs = sales::sync(copy);
        ASSERT_TRUE(theirs) << theirs.error();
        const QueueRow settled = queue().back();
        ASSERT_EQ(settled.status, "SYNCED");

        server.release_pauses();
        auto ours = waiting.get();
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_EQ(*ours, Json({{"status", c.ours}}));
        const QueueRow after = queue().back();
        EXPECT_EQ(after.status, "SYNCED");
        EXPECT_EQ(after.server_result, settled.server_result);
        EXPECT_EQ(after.last_error, std::nullopt);
        EXPECT_EQ(sale(sale_uuid)["status"], "SYNCED");
        EXPECT_EQ(sent(kCommandsPath), before + 2);
    }
}

// While a held answer keeps one pass waiting, a second call answers at once
// and sends nothing; the server sees each request once.
TEST_F(OnTheServer, PassNeverRunsTwiceAtOnce) {
    sell();
    server.fail_commands(sim::Fault::delay_head(std::chrono::milliseconds(15'000)), 1);
    auto running = std::async(std::launch::async, [&] { return f.call("sync"); });
    ASSERT_TRUE(server_has_commands(1));
    for (int i = 0; i < 3; ++i) {
        auto second = f.call("sync");
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(*second, Json({{"status", "SYNCING"}}));
    }
    server.release_pauses();
    auto done = running.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, Json({{"status", "ONLINE"}}));
    EXPECT_FALSE(s().sync_running.load());
    EXPECT_EQ(server.requests("GET", kDevicePath).size(), 1u);
    EXPECT_EQ(server.requests("POST", kCommandsPath).size(), 1u);
    EXPECT_EQ(server.commands().at(0).deliveries, 1);
    EXPECT_EQ(queue().at(0).status, "SYNCED");
}

}  // namespace
}  // namespace ledora::test
