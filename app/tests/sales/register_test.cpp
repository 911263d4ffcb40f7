// The cash register: opening through the server with a stored request that is
// sent again after an unanswered or passing failure and dropped after a
// decided refusal; closing by a queued request under the store lock, refused
// while unsynchronised work remains.
#include "sales/register.h"

#include "sim_counter.h"

#include <chrono>
#include <future>
#include <thread>

namespace ledora::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnreachable = "Connect to open the register. The same request will be retried safely.";
// Shown for every refusing status, whether the request is kept for another try (503) or dropped
// (422). The text alone does not tell which; the stored request does.
constexpr const char* kRefused = "The server could not authorize this opening cash or cash account.";
constexpr const char* kInvalid = "Invalid register response.";
constexpr const char* kUnsynchronised = "Synchronize and resolve every saved operation before closing the register.";

// ---- opening --------------------------------------------------------------------

class OpenRegister : public SimCounter {
protected:
    // The server opens the session it is asked for, and says something of
    // its own about the local status that the device must not keep.
    void SetUp() override {
        // A fatal failure in the base SetUp returns only from that function, so it is checked
        // before the endpoint is attached to the server.
        SimCounter::SetUp();
        if (HasFatalFailure()) return;
        // The endpoint echoes the session id and amount it was sent, so a test can tell from the
        // answer which request was served.
        opens = std::make_unique<ScriptedEndpoint>(server, kRegisterPath, [](const Json& request) {
            return json_answer({{"register_session_uuid", json_member(request, "register_session_uuid")},
                                {"opening_cash", json_member(request, "opening_cash")},
                                {"server_register_id", 17},
                                {"opened_at", "2026-03-01T08:00:00Z"},
                                {"local_status", "server-side"}});
        });
    }

    Result<Json> open(const char* opening, std::int64_t account) {
        return f.call("open_register", Json{{"opening", opening}, {"account", account}});
    }
    Json stored_request() { return metadata("register_open_request"); }

    // Held by pointer because it can only be made in SetUp, once the server exists. Tests use
    // then() to script the answer to an opening.
    std::unique_ptr<ScriptedEndpoint> opens;
};

TEST_F(OpenRegister, StoresTheServersRecordAsOpen) {
    auto r = open("100", 5);
    ASSERT_TRUE(r) << r.error();
    auto sent = server.requests("POST", kRegisterPath);
    ASSERT_EQ(sent.size(), 1u);
    // The device makes the session id itself and sends it in lower case. Because the id is in the
    // stored request, a repeated request names the same session.
    Json body = sent[0].json();
    ASSERT_TRUE(body["register_session_uuid"].is_string());
    const std::string session = body["register_session_uuid"];
    EXPECT_TRUE(is_uuid(session));
    EXPECT_EQ(session.find_first_of("ABCDEF"), std::string::npos);
    // Compared as exact text, which pins the order of the members and the amount's four decimals:
    // "100" is sent as "100.0000".
    EXPECT_EQ(sent[0].body, R"({"account_id":5,"opening_cash":"100.0000","register_session_uuid":")" + session + "\"}");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + credential()->secret);

    // The record is the server's answer with local_status replaced: "server-side" becomes "open".
    // The account is not part of it, since the answer does not carry it.
    Json expected{{"register_session_uuid", session}, {"opening_cash", "100.0000"}, {"server_register_id", 17},
                  {"opened_at", "2026-03-01T08:00:00Z"}, {"local_status", "open"}};
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(metadata("register"), expected);
    // A successful opening must drop the stored request; otherwise the next opening would send
    // this old one instead of its own values.
    EXPECT_TRUE(stored_request().is_null());

    // Open now: a second opening is refused before anything is sent.
    EXPECT_EQ(open("1", 5).error(), "A register is already open.");
    EXPECT_EQ(server.requests("POST", kRegisterPath).size(), 1u);
}

// After no answer or a passing refusal the stored request is sent again,
// byte for byte, whatever the operator enters the next time. The late head
// never comes (its delay ends when the server stops) and meets a limit that
// is short for that one exchange; every other exchange keeps the full
// limit, so that a loaded machine never turns an answer into no answer.
TEST_F(OpenRegister, StoredRequestIsSentAgainAfterNoAnswerOrAPassingRefusal) {
    // Kept so that the limit can be put back right after the one exchange that shortens it.
    const auto full_limit = s().services.server_timeout;
    struct Case {
        const char* name;
        // The passing statuses are 408, 429 and the whole range from 500 to 599. The next test
        // takes 600 to show where the range ends.
        sim::Fault fault;
        const char* message;
    } cases[] = {
        {"dropped", sim::Fault::drop(), kUnreachable},
        {"too late", sim::Fault::delay_head(120s), kUnreachable},
        {"timeout 408", sim::Fault::status_code(408), kRefused},
        {"too many 429", sim::Fault::status_code(429), kRefused},
        {"server error 500", sim::Fault::status_code(500), kRefused},
        {"unavailable 503", sim::Fault::status_code(503), kRefused},
        {"last 5xx 599", sim::Fault::status_code(599), kRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before ended with an open register, which would refuse this opening before
        // anything is sent.
        put_metadata("register", nullptr);
        server.clear_requests();
        server.fail_next(kRegisterPath, c.fault);
        if (c.fault.kind == sim::Fault::Kind::DelayHead) s().services.server_timeout = 2000ms;
        EXPECT_EQ(open("100", 5).error(), c.message);
        s().services.server_timeout = full_limit;
        // Read after the failure and before the repeat, so it is the reference for both the first
        // body and the one sent again.
        const Json stored = stored_request();
        ASSERT_TRUE(stored.is_object());
        EXPECT_EQ(stored["opening_cash"], "100.0000");
        EXPECT_TRUE(metadata("register").is_null());

        // Another account, and an amount that is not even one: neither is
        // read while a request is stored.
        auto r = open("not an amount", 9);
        ASSERT_TRUE(r) << r.error();
        auto sent = server.requests("POST", kRegisterPath);
        ASSERT_GE(sent.size(), 2u);
        // Checks each body, the failed first one included, against the stored request written as
        // JSON. A request rebuilt for the second try would have a new session id and differ here.
        for (const auto& req : sent) EXPECT_EQ(req.body, write_json(stored));
        // Session and amount are those of the first try. The invalid amount and account 9 had no
        // effect, and the answer clears the stored request.
        EXPECT_EQ((*r)["register_session_uuid"], stored["register_session_uuid"]);
        EXPECT_EQ((*r)["opening_cash"], "100.0000");
        EXPECT_TRUE(stored_request().is_null());
    }
}

// After a refusal the server has decided, the stored request is dropped and
// the next opening is built from the operator's new values. A refusal of
// the device's authorisation here does not lock it.
TEST_F(OpenRegister, DecidedRefusalDropsTheStoredRequest) {
    // All of these lie outside the passing set of 408, 429 and 500 to 599. That includes a
    // redirect (302) and 600, one above the last passing status, so anything not known to pass
    // counts as decided.
    const int statuses[] = {400, 401, 403, 404, 409, 422, 302, 600};
    const auto until = credential()->until;
    for (int status : statuses) {
        SCOPED_TRACE(status);
        put_metadata("register", nullptr);
        server.clear_requests();
        server.fail_next(kRegisterPath, sim::Fault::status_code(status));
        EXPECT_EQ(open("100", 5).error(), kRefused);
        EXPECT_TRUE(stored_request().is_null());
        EXPECT_TRUE(metadata("register").is_null());
        // Not equal to true, rather than equal to false, because the key may never have been
        // written.
        EXPECT_NE(metadata("locked"), true);
        // A 401 or 403 for an opening must leave the end of offline access as it was, so the
        // cashier can go on working.
        EXPECT_EQ(credential()->until, until);

        auto r = open("7.5", 9);
        ASSERT_TRUE(r) << r.error();
        auto sent = server.requests("POST", kRegisterPath);
        // Exactly two: the refused request and a fresh one. The second has its own session id,
        // account 9 and "7.5000", which shows that nothing of the refused request was reused.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_NE(sent[1].json()["register_session_uuid"], sent[0].json()["register_session_uuid"]);
        EXPECT_EQ(sent[1].json()["opening_cash"], "7.5000");
        EXPECT_EQ(sent[1].json()["account_id"], 9);
        EXPECT_EQ((*r)["opening_cash"], "7.5000");
    }
}

// The server answers here, but with a body that cannot become a register record: no JSON, a body
// that stops early, or JSON that is neither an object nor null. Such an answer does not settle
// whether a session was opened, so the request stays stored.
TEST_F(OpenRegister, AnswersThatCannotBeStored) {
    // Each case sets either fault or answer, and the loop applies the one that is present.
    struct Case {
        const char* name;
        std::optional<sim::Fault> fault;
        std::optional<Answer> answer;
    } cases[] = {
        {"not JSON", sim::Fault::malformed_json(200), std::nullopt},
        {"cut off", sim::Fault::stall_body(10, 50ms), std::nullopt},
        {"array", std::nullopt, Answer{200, "[1]"}},
        {"text", std::nullopt, Answer{200, "\"open\""}},
        {"number", std::nullopt, Answer{201, "3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault) server.fail_next(kRegisterPath, *c.fault);
        if (c.answer) opens->then(*c.answer);
        // The stored request is not cleared between cases, so from the second case on it is the
        // first case's request that goes out, with the same session id.
        EXPECT_EQ(open("100", 5).error(), kInvalid);
        EXPECT_TRUE(metadata("register").is_null());
        EXPECT_TRUE(stored_request().is_object());  // sent again next time
    }
    // Once the scripted answers are used up, the endpoint answers normally again. The opening
    // succeeds with the body stored before it, not with amount 1 and account 1.
    const Json stored = stored_request();
    ASSERT_TRUE(open("1", 1));
    EXPECT_EQ(server.requests("POST", kRegisterPath).back().body, write_json(stored));
}

// Null is the one answer other than an object that is accepted: it counts as an empty record to
// which local_status is added. The register is then open without a session id, a state the closing
// tests cover too.
TEST_F(OpenRegister, NullAnswerIsStoredAsAnOpenRecord) {
    opens->then(Answer{200, "null"});
    auto r = open("100", 5);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json({{"local_status", "open"}}));
    EXPECT_EQ(metadata("register"), Json({{"local_status", "open"}}));
    EXPECT_TRUE(stored_request().is_null());
}

TEST_F(OpenRegister, InvalidOpeningCashStoresAndSendsNothing) {
    // Two kinds of error are told apart: text that is no number, and a number that does not fit. A
    // fifth decimal, as in 12.34567, counts as out of range and is not rounded; so does
    // 1000000000.0001, which is just above a thousand million.
    struct Case {
        const char* opening;
        const char* message;
    } cases[] = {
        {"abc", "Enter a valid amount."},
        {"", "Enter a valid amount."},
        {"12.34567", "Amount is outside the supported range."},
        {"-1", "Amount is outside the supported range."},
        {"1000000000.0001", "Amount is outside the supported range."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opening);
        EXPECT_EQ(open(c.opening, 5).error(), c.message);
        // The amount is checked before the request is stored. Were a bad one stored, each later
        // opening would send it again, because stored requests are not checked.
        EXPECT_TRUE(stored_request().is_null());
    }
    EXPECT_TRUE(server.requests("POST", kRegisterPath).empty());
}

TEST_F(OpenRegister, StoredRequestIsSentWhateverItHolds) {
    // The stored object has none of the members of a real request and still goes out unchanged.
    // The amount "abc" is not looked at either, which confirms that a stored request takes
    // precedence over the input.
    put_metadata("register_open_request", Json{{"odd", Json::array({1})}});
    ASSERT_TRUE(open("abc", 5));
    EXPECT_EQ(server.requests("POST", kRegisterPath).at(0).body, R"({"odd":[1]})");
}

TEST_F(OpenRegister, NewSessionAfterALocalOrConfirmedClose) {
    // Both words for a closed register allow a new opening; the server need not have confirmed the
    // close yet.
    for (const char* status : {"closed_locally", "closed"}) {
        SCOPED_TRACE(status);
        put_metadata("register", Json{{"local_status", status}, {"register_session_uuid", kSession}, {"counted_cash", "1.0000"}});
        auto r = open("20", 3);
        ASSERT_TRUE(r) << r.error();
        // The new session must not reuse the id of the old record.
        EXPECT_NE((*r)["register_session_uuid"], kSession);
        EXPECT_FALSE(r->contains("counted_cash"));  // the whole record is the new answer
        EXPECT_EQ(metadata("register"), *r);
    }
}

TEST_F(OpenRegister, AccessCheckComesFirst) {
    // Three things are wrong at once: access ended (the -60 puts its end in the past), a register
    // is already open, and the amount is no number. The message shows that access is checked
    // first.
    enroll(cashier_identity(), server.base_url(), -60);
    open_register_locally();
    EXPECT_EQ(open("abc", 5).error(), "Offline access has expired. Sign in again while connected.");
    EXPECT_TRUE(server.requests().empty());
}

// ---- closing ------------------------------------------------------------------------

class CloseRegister : public SalesFixture {
protected:
    // Writes only the register record. The table tests below call it again between cases to get an
    // open register back after a close.
    void SetUp() override {
        put_metadata("register", Json{{"local_status", "open"},
                                      {"register_session_uuid", kSession},
                                      {"opening_cash", "50.0000"},
                                      {"server_register_id", 3}});
    }

    Result<Json> close(const char* counted, const char* note = "") {
        return f.call("close_register", Json{{"counted", counted}, {"note", note}});
    }
    void put_sale(const std::string& id, Json session, const char* status = "PENDING") {
        Json sale{{"sale_uuid", id}, {"status", status}};
        // A null session leaves the member out of the sale altogether, which is how a sale without
        // a session is stored here.
        if (!session.is_null()) sale["register_session_uuid"] = session;
        put_row("sales", id, sale);
    }
    // Inserts the row directly, so that it can have any status. The payload can stay empty because
    // closing looks at the command's status and acknowledgement.
    void put_command(const std::string& id, const char* status) {
        exec("INSERT INTO offline_commands(id,payload,status,created_at) VALUES('" + id + "','{}','" + status +
             "','2026-01-01T00:00:00Z')");
    }
    void put_operation(const std::string& id, const char* status) {
        exec("INSERT INTO workspace_operations(id,kind,payload,status,created_at) VALUES('" + id + "','refund','{}','" +
             status + "','2026-01-01T00:00:00Z')");
    }
    // Nothing written: the register as set up, no close request queued.
    void expect_unchanged(std::size_t commands_before) {
        // commands_before counts the rows the test itself put in. A refused close must leave that
        // number as it was, as well as the status and the missing counted_cash.
        EXPECT_EQ(metadata("register")["local_status"], "open");
        EXPECT_FALSE(metadata("register").contains("counted_cash"));
        EXPECT_EQ(queue().size(), commands_before);
    }
};

TEST_F(CloseRegister, QueuesTheRequestAndMarksTheRegisterClosedLocally) {
    // The sales of this session are SYNCED, CONFLICT and PENDING, and all three are listed in the
    // request: a sale's own status neither blocks the close nor leaves it out. Only the session
    // decides, so s-other and s-none are missing from the list.
    put_sale("s-1", kSession, "SYNCED");
    put_sale("s-other", "22222222-2222-4222-8222-222222222222");
    put_sale("s-2", kSession, "CONFLICT");
    put_sale("s-none", nullptr);
    put_sale("s-3", kSession);
    // A finished command does not block. It takes the first place in the queue, so the close
    // request is expected as the second row.
    put_command("done", "SYNCED");
    auto r = close("12.345", "  counted twice  ");
    ASSERT_TRUE(r) << r.error();

    // Closing changes local_status and adds counted_cash, with 12.345 written as "12.3450"; the
    // other members stay. The note is not kept in the record, only in the request.
    Json expected{{"local_status", "closed_locally"}, {"register_session_uuid", kSession}, {"opening_cash", "50.0000"},
                  {"server_register_id", 3}, {"counted_cash", "12.3450"}};
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(metadata("register"), expected);

    auto rows = queue();
    ASSERT_EQ(rows.size(), 2u);
    const QueueRow& q = rows[1];
    EXPECT_TRUE(is_uuid(q.id));
    EXPECT_EQ(q.status, "PENDING");
    EXPECT_EQ(q.retry_count, 0);
    EXPECT_FALSE(q.last_attempt_at || q.last_error || q.server_result);
    // The row's id is repeated inside the envelope as command_uuid, and the two must be the same.
    // The note keeps its outer spaces.
    Json envelope{{"command_uuid", q.id},
                  {"command_type", "REGISTER_CLOSE_REQUEST"},
                  {"payload",
                   {{"closing_note", "  counted twice  "},
                    {"counted_cash", "12.3450"},
                    {"register_session_uuid", kSession},
                    {"sale_uuids", Json::array({"s-1", "s-2", "s-3"})}}}};
    EXPECT_EQ(q.envelope, envelope);
    auto conn = db();
    // queue() gives the envelope as parsed JSON, so the raw column is read here to check the exact
    // text that was stored, and that the time is in RFC 3339 form.
    auto stmt = store::Statement::prepare(conn, "SELECT payload,created_at FROM offline_commands WHERE id=?");
    ASSERT_TRUE(stmt && stmt->bind_text(1, q.id) && *stmt->step());
    EXPECT_EQ(*stmt->column_text(0), write_json(envelope));
    EXPECT_TRUE(parse_rfc3339(*stmt->column_text(1)).has_value());

    // Closed locally: a second close finds no open register.
    EXPECT_EQ(close("1").error(), "No open register.");
}

TEST_F(CloseRegister, SessionWithoutSalesOrWithoutAnId) {
    ASSERT_TRUE(close("0"));
    // A session without sales still sends the list, as an empty array.
    EXPECT_EQ(queue().at(0).envelope["payload"]["sale_uuids"], Json::array());

    // A record without a session id collects the sales that have none.
    put_metadata("register", Json{{"local_status", "open"}});
    put_sale("s-none", nullptr);
    put_sale("s-1", kSession);
    // The first close left its own request PENDING, and that would block the second close like any
    // other unsynchronised command.
    exec("UPDATE offline_commands SET status='SYNCED'");
    ASSERT_TRUE(close("0"));
    Json payload = queue().at(1).envelope["payload"];
    EXPECT_TRUE(payload["register_session_uuid"].is_null());
    EXPECT_EQ(payload["sale_uuids"], Json::array({"s-none"}));
}

// Calls the function directly, without a store. Session ids are compared as JSON values: the
// number 7 does not match the text "7", while a missing id and a null one are the same. Ids of
// matching sales are copied as they are, so a sale without an id adds null and the list is as long
// as the number of matches.
TEST(CollectSessionSaleUuids, MatchesTheSessionAsAJsonValue) {
    struct Case {
        const char* name;
        Json record;
        std::vector<Json> sales;
        Json expected;
    } cases[] = {
        {"same text", {{"register_session_uuid", "a"}},
         {{{"sale_uuid", "1"}, {"register_session_uuid", "a"}}, {{"sale_uuid", "2"}, {"register_session_uuid", "b"}}},
         Json::array({"1"})},
        {"missing on both sides", Json::object(),
         {{{"sale_uuid", "1"}}, {{"sale_uuid", "2"}, {"register_session_uuid", nullptr}}, {{"sale_uuid", "3"}, {"register_session_uuid", "a"}}},
         Json::array({"1", "2"})},
        {"number is not text", {{"register_session_uuid", 7}},
         {{{"sale_uuid", "1"}, {"register_session_uuid", "7"}}, {{"sale_uuid", "2"}, {"register_session_uuid", 7}}},
         Json::array({"2"})},
        {"sale without its id", {{"register_session_uuid", "a"}},
         {{{"register_session_uuid", "a"}}, {{"sale_uuid", 5}, {"register_session_uuid", "a"}}},
         Json::array({nullptr, 5})},
        {"no sales", {{"register_session_uuid", "a"}}, {}, Json::array()},
    };
    for (const auto& c : cases) EXPECT_EQ(sales::collect_session_sale_uuids(c.sales, c.record), c.expected) << c.name;
}

TEST_F(CloseRegister, OnlyAnOpenRegisterCloses) {
    // Only an object whose local_status is exactly the text "open" can be closed. Other letter
    // case, the value true, and "open" as bare text or inside an array are all treated as no open
    // register, and the record stays as it was.
    const Json records[] = {nullptr,
                            Json{{"local_status", "closed_locally"}},
                            Json{{"local_status", "closed"}},
                            Json{{"local_status", "OPEN"}},
                            Json{{"local_status", true}},
                            Json("open"),
                            Json::array({"open"})};
    for (const auto& record : records) {
        SCOPED_TRACE(write_json(record));
        put_metadata("register", record);
        EXPECT_EQ(close("1").error(), "No open register.");
        EXPECT_EQ(metadata("register"), record);
        EXPECT_TRUE(queue().empty());
    }
}

// What blocks a close: every queued command that is not SYNCED, unless its
// acknowledgement holds true; every back-office operation that is not SYNCED.
TEST_F(CloseRegister, UnsynchronisedWorkBlocks) {
    struct Case {
        const char* name;
        // Stored as a function so that it runs after the loop has cleared the last case, not while
        // the table is being built.
        std::function<void()> arrange;
        bool blocks;
    } cases[] = {
        {"pending command", [this] { put_command("c", "PENDING"); }, true},
        {"command being uploaded", [this] { put_command("c", "SYNCING"); }, true},
        {"conflict", [this] { put_command("c", "CONFLICT"); }, true},
        {"failed review", [this] { put_command("c", "FAILED_REVIEW"); }, true},
        {"acknowledged failed review",
         [this] {
             put_command("c", "FAILED_REVIEW");
             put_metadata("acknowledged:c", true);
         },
         false},
        {"acknowledged conflict",
         [this] {
             put_command("c", "CONFLICT");
             put_metadata("acknowledged:c", true);
         },
         false},
        {"acknowledgement false",
         [this] {
             put_command("c", "FAILED_REVIEW");
             put_metadata("acknowledged:c", false);
         },
         true},
        {"acknowledgement as text",
         [this] {
             put_command("c", "FAILED_REVIEW");
             put_metadata("acknowledged:c", "true");
         },
         true},
        {"another command acknowledged",
         [this] {
             put_command("c", "FAILED_REVIEW");
             put_metadata("acknowledged:d", true);
         },
         true},
        {"synced command", [this] { put_command("c", "SYNCED"); }, false},
        {"pending operation", [this] { put_operation("o", "PENDING"); }, true},
        {"acknowledged operation",
         [this] {
             put_operation("o", "FAILED_REVIEW");
             put_metadata("acknowledged:o", true);
         },
         true},
        {"synced operation", [this] { put_operation("o", "SYNCED"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows and acknowledgements of the last case must go first. A case that closes also leaves
        // a PENDING close request, which would block every case after it.
        exec("DELETE FROM offline_commands; DELETE FROM workspace_operations; DELETE FROM metadata WHERE key LIKE "
             "'acknowledged:%'");
        SetUp();
        c.arrange();
        // Counted after arrange(), so the case's own rows are included and only a newly queued
        // close request would change it.
        const auto before = queue().size();
        auto r = close("10");
        if (c.blocks) {
            EXPECT_EQ(r.error(), kUnsynchronised);
            expect_unchanged(before);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(metadata("register")["local_status"], "closed_locally");
        }
    }
}

// The first six cases break more than one condition at once, and the message shows which check
// comes first. The order is access, open register, queue count, operations count, amount; the last
// three cases break only the amount.
TEST_F(CloseRegister, ChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* counted;
        const char* message;
    } cases[] = {
        {"access before the register",
         [this] {
             put_metadata("register", nullptr);
             enroll(cashier_identity(), kServer, -60);
         },
         "x", "Offline access has expired. Sign in again while connected."},
        {"register before the counts",
         [this] {
             put_metadata("register", nullptr);
             put_command("c", "PENDING");
         },
         "x", "No open register."},
        {"counts before the amount", [this] { put_command("c", "PENDING"); }, "", kUnsynchronised},
        {"queue count", [this] { exec("ALTER TABLE offline_commands RENAME TO moved_commands"); }, "x",
         "Queue unavailable."},
        {"operations count", [this] { exec("ALTER TABLE workspace_operations RENAME TO moved_operations"); }, "x",
         "Operations unavailable."},
        {"both counts", [this] {
             exec("ALTER TABLE offline_commands RENAME TO moved_commands");
             exec("ALTER TABLE workspace_operations RENAME TO moved_operations");
         },
         "x", "Queue unavailable."},
        {"amount not a number", [] {}, "", "Enter a valid amount."},
        {"amount too precise", [] {}, "12.34567", "Amount is outside the supported range."},
        {"amount negative", [] {}, "-0.01", "Amount is outside the supported range."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the first case, which leaves the device with expired access, before SetUp writes
        // the open register again.
        enroll();
        SetUp();
        c.arrange();
        const Json register_before = metadata("register");
        EXPECT_EQ(close(c.counted).error(), c.message);
        EXPECT_EQ(metadata("register"), register_before);
        // Only some cases rename a table, so sqlite_master is asked first. The names must be back
        // before the statements below use offline_commands.
        if (count("SELECT COUNT(*) FROM sqlite_master WHERE name='moved_commands'") == 1)
            exec("ALTER TABLE moved_commands RENAME TO offline_commands");
        if (count("SELECT COUNT(*) FROM sqlite_master WHERE name='moved_operations'") == 1)
            exec("ALTER TABLE moved_operations RENAME TO workspace_operations");
        // The only row a case puts in has the id c; any other row would be a close request.
        EXPECT_EQ(count("SELECT COUNT(*) FROM offline_commands WHERE id<>'c'"), 0);  // nothing queued
        exec("DELETE FROM offline_commands");
    }
}

// A close makes two writes, the queued request and the changed register. Each trigger makes one of
// them fail, and afterwards neither may be there: a register closed without its request would
// never be closed on the server, and a request without the close would leave the register open for
// more sales.
TEST_F(CloseRegister, WriteFailuresLeaveNeitherTheRequestNorTheClose) {
    struct Case {
        const char* trigger;
        const char* message;
    } cases[] = {
        {"CREATE TRIGGER f BEFORE INSERT ON offline_commands BEGIN SELECT RAISE(ABORT,'x'); END",
         "Close request could not be saved."},
        {"CREATE TRIGGER f BEFORE UPDATE ON metadata WHEN new.key='register' BEGIN SELECT RAISE(ABORT,'x'); END",
         "Local data could not be saved."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        exec(c.trigger);
        EXPECT_EQ(close("10").error(), c.message);
        // Both triggers have the same name, so this one must go before the next is created, and
        // before the last close, which has to succeed.
        exec("DROP TRIGGER f");
        expect_unchanged(0);
    }
    ASSERT_TRUE(close("10"));
}

TEST_F(CloseRegister, PoisonedLockAnswersStorageBusy) {
    // Throwing while the guard is held poisons the lock as the stack unwinds. Closing must then
    // answer with an error instead of going on, and must write nothing.
    try {
        auto guard = s().store_lock.lock();
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(close("10").error(), "Storage busy.");
    expect_unchanged(0);
}

TEST_F(CloseRegister, WaitsForTheStoreLock) {
    // Declared outside the block so that held is released first. The future of std::async waits
    // for its thread when destroyed, and that thread cannot finish while the lock is held.
    std::future<Result<Json>> closing;
    {
        auto held = s().store_lock.lock();  // a payment in progress
        ASSERT_TRUE(held);
        closing = std::async(std::launch::async, [&] { return close("10"); });
        // The timeout shows that the close is still waiting after 300 ms, and the next check that
        // it has written nothing meanwhile.
        EXPECT_EQ(closing.wait_for(300ms), std::future_status::timeout);
        expect_unchanged(0);
    }
    auto r = closing.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(metadata("register")["local_status"], "closed_locally");
}

TEST_F(CloseRegister, AnotherWriterDoesNotFailTheClose) {
    // A synchronisation pass applies an answer on its own connection when
    // the close starts, and commits a moment later.
    auto other = db();
    // BEGIN IMMEDIATE takes SQLite's write lock at once, and the update changes no value. The
    // store lock is free here, so the close runs on until it needs the database and has to wait
    // there for the commit instead of failing as busy.
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; UPDATE metadata SET value=value WHERE key='device_uuid';"));
    auto closing = std::async(std::launch::async, [&] { return close("10"); });
    // Gives the closing thread time to meet the held write lock before the other connection
    // commits.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(other.exec("INSERT OR REPLACE INTO metadata(key,value) VALUES('last_sync','\"now\"'); COMMIT;"));
    auto r = closing.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(queue().size(), 1u);
    EXPECT_EQ(metadata("register")["local_status"], "closed_locally");
}

// ---- against the server's own register endpoint ------------------------------------

using RegisterOnTheServer = ServerCounter;

// The server opens the session but its answer is lost: the next opening
// sends the same request and the server answers with the same session.
TEST_F(RegisterOnTheServer, OpeningWhoseAnswerWasLostOpensOneSession) {
    server.fail_next(kRegisterPath, sim::Fault::drop().processed());
    EXPECT_EQ(open("50", 1).error(), kUnreachable);
    const Json stored = metadata("register_open_request");
    // The server already has the session while the device has only the stored request. Both carry
    // the id that the device made, and that lets the server recognise the repeat.
    ASSERT_EQ(server.register_sessions().size(), 1u);
    EXPECT_EQ(server.register_sessions()[0].register_session_uuid, stored["register_session_uuid"]);

    auto r = open("80", 2);
    ASSERT_TRUE(r) << r.error();
    // Still one session, with the account and amount of the first request: 1 and "50.0000", not
    // the 2 and 80 entered the second time.
    ASSERT_EQ(server.register_sessions().size(), 1u);
    const auto session = server.register_sessions()[0];
    EXPECT_EQ((*r)["register_session_uuid"], session.register_session_uuid);
    EXPECT_EQ((*r)["opening_cash"], "50.0000");
    EXPECT_EQ(session.account_id, 1);
    EXPECT_EQ((*r)["local_status"], "open");
    EXPECT_EQ((*r)["server_register_id"], session.server_register_id);
    EXPECT_TRUE(metadata("register_open_request").is_null());
}

// The server refuses an account it does not know; the operator picks
// another and a new request is made for it.
TEST_F(RegisterOnTheServer, RefusedAccountIsForgottenAndAnotherOpens) {
    EXPECT_EQ(open("50", 99).error(), kRefused);
    // The refusal is a decided one, so the request for account 99 is gone. If it were kept, the
    // opening below would send it again and be refused again, whatever account was chosen.
    EXPECT_TRUE(metadata("register_open_request").is_null());
    EXPECT_TRUE(server.register_sessions().empty());
    auto r = open("60", 2);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(server.register_sessions().size(), 1u);
    EXPECT_EQ(server.register_sessions()[0].account_id, 2);
    EXPECT_EQ(server.register_sessions()[0].opening_cash, "60.0000");
}

// A whole session: opened on the server, two sales, closed locally, and
// closed on the server by the next pass with the sales it listed.
TEST_F(RegisterOnTheServer, SessionClosesOnTheServerThroughTheQueue) {
    ASSERT_TRUE(open("50", 1));
    // A braced list is evaluated from left to right, so the ids stand in the order of the sales,
    // as the comparison with the server's list needs.
    Json sold = Json::array({sell("2")["sale_uuid"], sell()["sale_uuid"]});
    // The two sales are still waiting in the queue, so the close is refused until a pass has sent
    // them.
    EXPECT_EQ(f.call("close_register", Json{{"counted", "1"}, {"note", ""}}).error(), kUnsynchronised);
    ASSERT_TRUE(sync());

    auto closed = f.call("close_register", Json{{"counted", "70.5"}, {"note", " short "}});
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ((*closed)["local_status"], "closed_locally");
    const std::string session = (*closed)["register_session_uuid"];
    // The local close does not reach the server by itself. There the session stays open until the
    // next pass delivers the queued request.
    EXPECT_TRUE(server.register_session(session)->open);

    ASSERT_TRUE(sync());
    // The accepted request moves the register from "closed_locally" to "closed". The server then
    // holds the same count, the note with its spaces, and the sales in order.
    EXPECT_EQ(metadata("register")["local_status"], "closed");
    auto on_server = *server.register_session(session);
    EXPECT_FALSE(on_server.open);
    EXPECT_EQ(on_server.counted_cash, "70.5000");
    EXPECT_EQ(on_server.closing_note, " short ");
    EXPECT_EQ(on_server.sale_uuids, sold);
    EXPECT_EQ(queue().back().status, "SYNCED");
    EXPECT_EQ(metadata("connection"), "ONLINE");

    // The next session is a new one.
    auto reopened = open("10", 1);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_NE((*reopened)["register_session_uuid"], session);
    EXPECT_EQ(server.register_sessions().size(), 2u);
}

// A close request still queued when the next session opens: its late
// acceptance closes the session it was made for, not the one now open.
TEST_F(RegisterOnTheServer, LateAcceptedCloseLeavesTheNewSessionOpen) {
    ASSERT_TRUE(open("50", 1));
    // Kept now, because the register record is replaced when the second session opens.
    const std::string first = metadata("register")["register_session_uuid"];
    ASSERT_TRUE(f.call("close_register", Json{{"counted", "50"}, {"note", ""}}));
    // One failure for the close request: the pass itself still succeeds, and the 503 leaves the
    // request PENDING instead of moving it to review.
    server.fail_commands(sim::Fault::status_code(503), 1);
    ASSERT_TRUE(sync());
    EXPECT_EQ(queue().back().status, "PENDING");  // to be sent again later

    // Opening asks only about the register's status, so the close request still in the queue does
    // not stand in its way.
    auto second = open("20", 1);
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(sync());
    EXPECT_EQ(queue().back().status, "SYNCED");
    EXPECT_FALSE(server.register_session(first)->open);
    EXPECT_TRUE(server.register_session((*second)["register_session_uuid"].get<std::string>())->open);
    // The whole record is compared, so the late acceptance may not change even local_status. If it
    // were applied without comparing session ids, the new register would be marked closed, and the
    // sale below would have no open session.
    EXPECT_EQ(metadata("register"), *second);
    Json sold = sell();
    EXPECT_EQ(sold["register_session_uuid"], (*second)["register_session_uuid"]);
}

}  // namespace
}  // namespace ledora::test
