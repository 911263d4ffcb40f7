// Workspace reads against the simulated server: live answers and their
// cache, the offline answers, the query string, denials and every refusal.
#include "base/sha256.h"
#include "base/time.h"
#include "sales/sim_counter.h"
#include "workspace/read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ledora::test {
namespace {

// The resource name is appended as it is, and the test of the listed names appends "*" instead, so
// the trailing slash has to stay.
constexpr const char* kViews = "/continuity/api/v1/workspace/";
// Three refusals are told apart by their text: this one answers the read that the server itself
// refused with 401 or 403, kLockedView answers later offline reads of that resource, and kNoCopy
// means that no row exists under the exact key.
constexpr const char* kDeniedMessage = "Access denied. Connect and renew authorization; cached financial reads are locked.";
constexpr const char* kLockedView = "Cached view locked after server access denial. Connect to revalidate permission.";
constexpr const char* kNoCopy = "Offline: no cached result for this view.";

std::string view_path(const std::string& resource) { return kViews + resource; }

// Reads go through the "workspace_read" command, so the access check, the request and the cache
// all run together. The helpers look at the two ends directly: the server's request log on one
// side and the workspace_cache table on the other.
class WorkspaceRead : public SimCounter {
protected:
    // A successful result is an object with "cached", "data" and "as_of". The default params are
    // an empty object, not null, because the value is part of the cache key: tests that call
    // read(name) look up or plant the row with Json::object().
    Result<Json> read(const std::string& resource, Json params = Json::object()) {
        return f.call("workspace_read", Json{{"resource", resource}, {"params", std::move(params)}});
    }

    // Answers every read of the resource with this status and raw body.
    void answer(const std::string& resource, int status, std::string body) {
        // Status and body are captured by value because the handler runs on later requests, after
        // this function has returned. The override stays until it is replaced or cleared, unlike
        // fail_next, which spends itself on one request.
        server.override("GET", view_path(resource), [status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    }

    std::vector<sim::LoggedRequest> reads(const std::string& resource) { return server.requests("GET", view_path(resource)); }

    // The cached row under the read's key: {payload, updated_at} or null.
    Json cached_row(const std::string& resource, const Json& params) {
        auto conn = db();
        // The key comes from the same fingerprint function that the tests below pin down. The
        // payload is returned as stored text and is not parsed, so a test can compare its exact
        // form.
        auto row = workspace::load_cached_view(conn, workspace::fingerprint_view(resource, params));
        EXPECT_TRUE(row);
        // A failed lookup has already failed the test in the line above; a row that is simply
        // absent gives null without a failure.
        if (!row || !*row) return nullptr;
        return Json{{"payload", (*row)->payload}, {"updated_at", (*row)->updated_at}};
    }

    // payload_sql is a piece of SQL, not a value: text must bring its own quotes, as in "'[]'",
    // which also lets a test store a blob. The fixed updated_at can later be recognized as the
    // "as_of" of an offline answer.
    void put_cache(const std::string& resource, const Json& params, const std::string& payload_sql) {
        exec("INSERT OR REPLACE INTO workspace_cache VALUES('" + workspace::fingerprint_view(resource, params) + "'," +
             payload_sql + ",'2026-01-02T03:04:05+00:00')");
    }

    void put_supplier(std::int64_t id, const std::string& name) {
        put_row("suppliers", std::to_string(id), Json{{"id", id}, {"name", name}});
    }

    // Takes the server away: every read then finds nobody listening.
    void go_offline() { server.stop(); }
};

// ---- names and arguments ---------------------------------------------------------

TEST_F(WorkspaceRead, OnlyTheListedNamesAreRead) {
    put_metadata("locked", true);  // refused before the access check looks
    go_offline();
    // Matching is exact: a capital letter, a trailing space, an empty name and the bare prefix of
    // the denial flags all fail. With the device locked and the server gone, a name that got past
    // this check would end in some other message.
    for (const char* name : {"Dashboard", "", "settings", "bootstrap ", "workspace", "denied_"}) {
        auto r = read(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "Workspace unavailable.") << name;
    }
}

TEST_F(WorkspaceRead, EveryListedNameFormsItsServerPath) {
    const char* names[] = {"bootstrap", "dashboard", "receivables", "payables", "cash_total", "low_stock",
                           "report", "sales", "purchases", "customers", "suppliers", "register",
                           "money_accounts", "invoices", "sale_source", "purchase_source", "receipt",
                           "command_review", "party", "party_statement", "products", "orders", "cash_bank"};
    // One wildcard answer serves every path, so the result depends only on the path formed from
    // the name and not on what the simulator holds for it.
    server.override("GET", std::string(kViews) + "*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"ok\":true}", "application/json");
    });
    for (const char* name : names) {
        EXPECT_TRUE(workspace::is_workspace_resource(name)) << name;
        auto r = read(name);
        ASSERT_TRUE(r) << name << ": " << r.error();
        EXPECT_EQ(reads(name).size(), 1u) << name;
    }
}

TEST_F(WorkspaceRead, ArgumentsOfAnotherTypeAreRefusedBeforeTheBody) {
    EXPECT_FALSE(f.call("workspace_read", Json{{"resource", 5}, {"params", Json::object()}}));
    EXPECT_FALSE(f.call("workspace_read", Json{{"resource", "bootstrap"}}));
    // A null params value is accepted while a missing one is refused. The count below is 1, from
    // this call alone, so the call without params never reached the server.
    EXPECT_TRUE(f.call("workspace_read", Json{{"resource", "bootstrap"}, {"params", nullptr}}));
    EXPECT_EQ(reads("bootstrap").size(), 1u);
}

// ---- the access check ------------------------------------------------------------

TEST_F(WorkspaceRead, ARefusedAccessCheckGetsNoCachedCopyEither) {
    ASSERT_TRUE(read("dashboard"));
    go_offline();
    ASSERT_TRUE(read("dashboard"));  // the copy is there

    auto c = credential();
    ASSERT_TRUE(c);
    // The end of offline access is moved ten seconds into the past. The read before this one
    // proved that a copy exists, so the refusal below can only come from the access check and not
    // from an empty cache.
    c->until = unix_seconds(system_clock().now()) - 10;
    {
        auto conn = db();
        ASSERT_TRUE(save_credential(s(), conn, *c));
    }
    auto r = read("dashboard");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Offline access has expired. Sign in again while connected.");
}

// ---- the live path ---------------------------------------------------------------

TEST_F(WorkspaceRead, ALiveAnswerIsPassedOnAndCached) {
    // The body has extra spaces and "b" before "a", so the stored payload checked below shows that
    // the answer was parsed and written out again with sorted keys.
    answer("report", 200, "{ \"b\": [1, 2.5], \"a\": \"x\" }");
    const Json params{{"report", "sales"}, {"start_date", "2026-01-01"}};
    auto r = read("report", params);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["cached"], false);
    EXPECT_EQ((*r)["data"], (Json{{"a", "x"}, {"b", Json::array({1, 2.5})}}));
    ASSERT_TRUE((*r)["as_of"].is_string());
    EXPECT_TRUE(parse_rfc3339((*r)["as_of"].get<std::string>()));

    Json row = cached_row("report", params);
    EXPECT_EQ(row["payload"], "{\"a\":\"x\",\"b\":[1,2.5]}");  // compact, not the raw body
    // The answer and the row carry the same time, which is why a later offline read can report
    // when the data was fetched.
    EXPECT_EQ(row["updated_at"], (*r)["as_of"]);
    // A successful read writes the flag as false even where no denial came before it; this is also
    // what unlocks a resource again.
    EXPECT_EQ(metadata("denied_report"), false);

    auto sent = reads("report");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + credential()->secret);
    EXPECT_EQ(sent[0].body, "");
}

TEST_F(WorkspaceRead, ALaterLiveAnswerReplacesTheCopy) {
    answer("dashboard", 200, "{\"kpis\":1}");
    ASSERT_TRUE(read("dashboard"));
    // An empty array is a full answer and replaces the earlier object; it is not taken for missing
    // data.
    answer("dashboard", 200, "[]");
    auto r = read("dashboard");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["data"], Json::array());
    EXPECT_EQ(cached_row("dashboard", Json::object())["payload"], "[]");
}

TEST_F(WorkspaceRead, AnIncompleteOrNonJsonBodyWritesNothing) {
    // Both traces of a success are planted in their opposite state. A read that counted as
    // successful would turn the flag to false and replace the payload, so finding both unchanged
    // shows that the body is checked before anything is written.
    put_metadata("denied_dashboard", true);
    put_cache("dashboard", Json::object(), "'{\"old\":1}'");
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"text ok", [&] { answer("dashboard", 200, "ok"); }},
        {"cut short", [&] { server.fail_next(view_path("dashboard"), sim::Fault::malformed_json()); }},
        {"stalled body", [&] { server.fail_next(view_path("dashboard"), sim::Fault::stall_body(3, std::chrono::milliseconds(50))); }},
    };
    for (auto& c : cases) {
        // Without this the "text ok" override of the first case would still stand for the cases
        // after it.
        server.clear_override("GET", view_path("dashboard"));
        c.arrange();
        auto r = read("dashboard");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), "Incomplete server response.") << c.name;
        EXPECT_EQ(cached_row("dashboard", Json::object())["payload"], "{\"old\":1}") << c.name;
        EXPECT_EQ(metadata("denied_dashboard"), true) << c.name;
    }
}

TEST_F(WorkspaceRead, OtherStatusesAreRejectedWithTheirText) {
    // These statuses are errors even though a copy exists: unlike a 5xx, they do not fall back to
    // the cache. The 302 is reported as it came, and 499, which has no standard reason phrase,
    // shows the placeholder text.
    struct Case {
        int status;
        const char* message;
    } cases[] = {
        {302, "Server rejected this read (302 Found)."},
        {404, "Server rejected this read (404 Not Found)."},
        {400, "Server rejected this read (400 Bad Request)."},
        {409, "Server rejected this read (409 Conflict)."},
        {499, "Server rejected this read (499 <unknown status code>)."},
    };
    put_cache("dashboard", Json::object(), "'{\"old\":1}'");
    for (const auto& c : cases) {
        answer("dashboard", c.status, "{}");
        auto r = read("dashboard");
        ASSERT_FALSE(r) << c.status;
        EXPECT_EQ(r.error(), c.message);
    }
    EXPECT_EQ(cached_row("dashboard", Json::object())["payload"], "{\"old\":1}");
    // Null means the key was never written: only 401 and 403 set the denial flag, so a 404 or 400
    // leaves the resource readable offline.
    EXPECT_TRUE(metadata("denied_dashboard").is_null());
}

TEST_F(WorkspaceRead, ACacheThatCannotBeWrittenFailsTheRead) {
    // The row must exist beforehand. The trigger fires on UPDATE only, so with an empty table the
    // upsert would insert and the read would succeed.
    put_cache("dashboard", Json::object(), "'{\"old\":1}'");
    put_metadata("denied_dashboard", true);
    exec("CREATE TRIGGER no_cache BEFORE UPDATE ON workspace_cache BEGIN SELECT RAISE(ABORT,'no'); END;");
    auto r = read("dashboard");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cache could not be saved.");
    // The flag and the payload are not written as one unit: the flag stays cleared although the
    // read fails, and the old copy becomes readable offline again.
    EXPECT_EQ(metadata("denied_dashboard"), false);  // written before the upsert
    EXPECT_EQ(cached_row("dashboard", Json::object())["payload"], "{\"old\":1}");
}

// ---- the offline path ------------------------------------------------------------

TEST_F(WorkspaceRead, WithoutTheServerTheCopyIsAnswered) {
    auto live = read("register");
    ASSERT_TRUE(live) << live.error();
    go_offline();
    auto r = read("register");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["cached"], true);
    EXPECT_EQ((*r)["data"], (*live)["data"]);
    // The time is that of the live read, not of the moment the copy was handed out.
    EXPECT_EQ((*r)["as_of"], (*live)["as_of"]);

    auto other = read("register", Json{{"page", 2}});  // another key
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), kNoCopy);
}

TEST_F(WorkspaceRead, AServerErrorAnswersTheCopyOrNothing) {
    // The first, a middle and the last of the 5xx range behave like an absent server. Getting
    // kNoCopy each time also shows that a failed read leaves no row behind.
    for (int status : {500, 503, 599}) {
        server.fail_next(view_path("payables"), sim::Fault::status_code(status));
        auto none = read("payables");
        ASSERT_FALSE(none) << status;
        EXPECT_EQ(none.error(), kNoCopy);
    }
    ASSERT_TRUE(read("payables"));
    server.fail_next(view_path("payables"), sim::Fault::status_code(503));
    auto r = read("payables");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["cached"], true);
    EXPECT_EQ((*r)["data"]["label"], "Payables");
}

TEST_F(WorkspaceRead, ALostConnectionOrALateHeadIsOffline) {
    ASSERT_TRUE(read("receivables"));
    server.fail_next(view_path("receivables"), sim::Fault::drop());
    auto r = read("receivables");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["cached"], true);
}

// The limit is long enough for any head to arrive on a loaded machine; the
// server's delays outlast it (they end when the server stops).
TEST_F(WorkspaceRead, TheTimeLimitBeforeTheHeadIsOfflineAndWithinTheBodyIncomplete) {
    ASSERT_TRUE(read("cash_total"));
    // The limit is 2 seconds and the delays are 120, so both reads below end by the limit and not
    // by the server.
    s().services.server_timeout = std::chrono::milliseconds(2000);
    const auto forever = std::chrono::milliseconds(120'000);
    server.fail_next(view_path("cash_total"), sim::Fault::delay_head(forever));
    auto late = read("cash_total");
    ASSERT_TRUE(late) << late.error();
    EXPECT_EQ((*late)["cached"], true);

    // The copy from the first read is still there but is not used: once the head has arrived the
    // server counts as reached, and a body that does not finish is an error instead of a reason to
    // go offline.
    server.fail_next(view_path("cash_total"), sim::Fault::stall_body(2, forever, false));
    auto stalled = read("cash_total");
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), "Incomplete server response.");
}

TEST_F(WorkspaceRead, DamagedCopiesAreReported) {
    go_offline();
    // Three stages are told apart: text that does not parse is "Cache damaged.", a column that
    // cannot be read as text is "Cached read unavailable.", and a valid payload is answered with
    // its stored time.
    put_cache("orders", Json::object(), "'not json'");
    auto damaged = read("orders");
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), "Cache damaged.");

    put_cache("orders", Json::object(), "X'7B7D'");  // a blob, not text
    auto unreadable = read("orders");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Cached read unavailable.");

    put_cache("orders", Json::object(), "'[]'");
    auto empty = read("orders");
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["data"], Json::array());
    EXPECT_EQ((*empty)["as_of"], "2026-01-02T03:04:05+00:00");
}

// ---- denials ---------------------------------------------------------------------

TEST_F(WorkspaceRead, AForbiddenReadLocksEveryCopyOfItsResource) {
    ASSERT_TRUE(read("party", Json{{"id", 1}, {"role", "customer"}}));
    answer("party", 403, "{\"message\":\"no\"}");
    // The denial comes for id 2, but the flag is named after the resource and not after the key.
    // The copy for id 1, fetched while access was allowed, is therefore locked as well.
    auto denied = read("party", Json{{"id", 2}, {"role", "customer"}});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), kDeniedMessage);
    EXPECT_EQ(metadata("denied_party"), true);
    // A 403 concerns this one resource; only a 401 also locks the whole device.
    EXPECT_TRUE(metadata("locked").is_null() || metadata("locked") == false);

    go_offline();
    auto locked = read("party", Json{{"id", 1}, {"role", "customer"}});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), kLockedView);

    // The server comes back on its former port, so the address the application already uses stays
    // valid.
    ASSERT_GT(server.start(server.port()), 0);
    server.clear_override("GET", view_path("party"));
    // A live success for id 2 clears the flag for the resource, which makes the old copy for id 1
    // readable again without fetching it anew.
    ASSERT_TRUE(read("party", Json{{"id", 2}, {"role", "customer"}}));
    EXPECT_EQ(metadata("denied_party"), false);
    go_offline();
    EXPECT_TRUE(read("party", Json{{"id", 1}, {"role", "customer"}}));
}

TEST_F(WorkspaceRead, AnUnauthorizedReadLocksTheDevice) {
    answer("bootstrap", 401, "{}");
    auto r = read("bootstrap");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kDeniedMessage);
    EXPECT_EQ(metadata("denied_bootstrap"), true);
    EXPECT_EQ(metadata("locked"), true);
    // This read is stopped by the access check, so its message speaks of the device and not of a
    // view.
    auto next = read("dashboard");
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), "This device is no longer authorized. Contact an administrator.");
}

TEST_F(WorkspaceRead, AFailedWriteOfTheDenialKeepsWhatWasWrittenBefore) {
    // The trigger blocks only the "locked" key. The resource flag is written first and survives,
    // so the two writes are not rolled back together, and the caller sees the storage error in
    // place of the denial.
    exec("CREATE TRIGGER no_lock BEFORE INSERT ON metadata WHEN NEW.key='locked' BEGIN SELECT RAISE(ABORT,'no'); END;");
    answer("bootstrap", 401, "{}");
    auto r = read("bootstrap");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Local data could not be saved.");
    EXPECT_EQ(metadata("denied_bootstrap"), true);
}

TEST_F(WorkspaceRead, OnlyJsonTrueLocks) {
    ASSERT_TRUE(read("low_stock"));
    go_offline();
    // The flag is compared strictly with JSON true: the text "true" and the number 1 do not lock,
    // and the copy is answered.
    for (Json flag : {Json("true"), Json(false), Json(nullptr), Json(1)}) {
        put_metadata("denied_low_stock", flag);
        auto r = read("low_stock");
        EXPECT_TRUE(r) << flag.dump();
    }
}

// ---- the query string and the key ------------------------------------------------

TEST_F(WorkspaceRead, ParametersGoAsAFormEncodedQuery) {
    // Members go out in key order, so b=2, a=1 becomes "a=1&b=2". Null members are dropped while
    // an empty string stays as "q=". Numbers keep their JSON form, so 2.0 is sent as "2.0". A
    // space becomes "+", é becomes its two UTF-8 bytes, and "~" is escaped while "*", "-", "." and
    // "_" are not.
    struct Case {
        Json params;
        const char* query;
    } cases[] = {
        {Json::object(), ""},
        {nullptr, ""},
        {Json::array(), ""},
        {Json{{"summary", 1}, {"q", "a b&c"}}, "q=a+b%26c&summary=1"},
        {Json{{"kind", "invoice"}, {"start_date", nullptr}, {"q", ""}}, "kind=invoice&q="},
        {Json{{"b", 2}, {"a", 1}}, "a=1&b=2"},
        {Json{{"x", 2.5}, {"y", 2.0}, {"t", true}, {"f", false}, {"n", -3}}, "f=false&n=-3&t=true&x=2.5&y=2.0"},
        {Json{{"q", "é/*-._~+"}}, "q=%C3%A9%2F*-._%7E%2B"},
        {Json{{"only", nullptr}}, ""},
    };
    for (const auto& c : cases) {
        // The log is emptied for each case, so the single request found below belongs to the
        // current params.
        server.clear_requests();
        ASSERT_TRUE(read("sales", c.params)) << c.params.dump();
        auto sent = reads("sales");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].query, c.query) << c.params.dump();
    }
}

TEST_F(WorkspaceRead, ParametersThatCannotBeEncodedAreNotSent) {
    // Nested values and params that are neither an object, null nor an empty array cannot form a
    // query. No request is made, and the read goes on as if offline, which is why the error is
    // kNoCopy and not a complaint about the arguments.
    for (Json params : {Json{{"q", Json::array({1})}}, Json{{"q", Json::object()}}, Json("text"), Json(5), Json(true),
                        Json::array({1})}) {
        auto r = read("sales", params);
        ASSERT_FALSE(r) << params.dump();
        EXPECT_EQ(r.error(), kNoCopy);
    }
    EXPECT_TRUE(reads("sales").empty());
    // The key can still be computed for a value that cannot be sent, so a row planted under it is
    // found.
    put_cache("sales", Json("text"), "'{\"kept\":true}'");
    auto r = read("sales", Json("text"));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["data"]["kept"], true);
}

TEST(FingerprintView, HashesTheNameAndTheCanonicalValue) {
    using workspace::fingerprint_view;
    // The hashed text is the name, a colon and the compact JSON with sorted keys. Any change to
    // this form gives new keys, and rows already stored are no longer found.
    EXPECT_EQ(fingerprint_view("bootstrap", Json::object()), sha256_hex("bootstrap:{}"));
    EXPECT_EQ(fingerprint_view("sales", Json{{"b", 2}, {"a", 1}}), sha256_hex("sales:{\"a\":1,\"b\":2}"));
    // Sorting applies at every depth: "a" comes before "ab", and inside it "y" before "z". The
    // null member is kept here, unlike in the query.
    EXPECT_EQ(fingerprint_view("x", Json{{"ab", 1}, {"a", Json{{"z", nullptr}, {"y", 2.0}}}}),
              sha256_hex("x:{\"a\":{\"y\":2.0,\"z\":null},\"ab\":1}"));
    EXPECT_EQ(fingerprint_view("x", Json("\"\\\b\t\n\f\r\x01/é")),
              sha256_hex("x:\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001/é\""));
    EXPECT_EQ(fingerprint_view("x", Json::array({true, false, nullptr, -7})), sha256_hex("x:[true,false,null,-7]"));
    // Null members count, and 42, "42" and 42.0 are three keys.
    EXPECT_NE(fingerprint_view("sales", Json{{"q", ""}, {"after", nullptr}}), fingerprint_view("sales", Json{{"q", ""}}));
    EXPECT_NE(fingerprint_view("a", Json(42)), fingerprint_view("a", Json("42")));
    EXPECT_NE(fingerprint_view("a", Json(42)), fingerprint_view("a", Json(42.0)));
    EXPECT_EQ(fingerprint_view("a", Json(1)).size(), 64u);
}

TEST_F(WorkspaceRead, NullMembersShareAQueryButNotACopy) {
    // Both forms send "q=", but the second hashes an extra null member. A caller has to build its
    // params the same way each time to find its own copy offline.
    ASSERT_TRUE(read("sales", Json{{"q", ""}}));
    go_offline();
    auto r = read("sales", Json{{"q", ""}, {"after", nullptr}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNoCopy);
    EXPECT_TRUE(read("sales", Json{{"q", ""}}));
}

// ---- the local supplier page -----------------------------------------------------

TEST_F(WorkspaceRead, OfflineSuppliersComeFromTheLocalCatalog) {
    exec("DELETE FROM suppliers");
    put_supplier(1, "Acme Foods");
    put_supplier(2, "ACME Tools");
    put_supplier(3, "acme");
    put_supplier(4, "Zacme");
    put_supplier(5, "Beta");
    put_row("suppliers", "6", Json{{"id", 6}});  // no name
    go_offline();
    // The search text is trimmed, including the no-break space, and compared without regard to
    // case against the start of the name. Rows 1 to 3 match; "Zacme" contains the text but does
    // not begin with it.
    auto r = read("suppliers", Json{{"q", " \u00a0ACME\t"}, {"summary", 1}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["cached"], true);
    EXPECT_TRUE((*r)["as_of"].is_null());  // before any catalog batch
    std::vector<std::int64_t> ids;
    for (const auto& d : (*r)["data"]["data"]) ids.push_back(d["id"]);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_TRUE((*r)["data"]["next_cursor"].is_null());

    auto all = read("suppliers", Json::object());
    ASSERT_TRUE(all);
    // Six rows are stored and five come back: the one without a name is left out even when nothing
    // is searched for.
    EXPECT_EQ((*all)["data"]["data"].size(), 5u);

    // The page is built from the suppliers table and not from a cached answer, so its time is that
    // of the last catalog sync.
    put_metadata("last_sync", "2026-03-04T05:06:07+00:00");
    EXPECT_EQ((*read("suppliers", Json::object()))["as_of"], "2026-03-04T05:06:07+00:00");
}

TEST_F(WorkspaceRead, TheSupplierPageHoldsTwentyFiveAndLooksAhead) {
    exec("DELETE FROM suppliers");
    for (int id = 1; id <= 25; ++id) put_supplier(id, "Supplier " + std::to_string(id));
    go_offline();
    auto exactly = read("suppliers", Json{{"q", "supplier"}});
    ASSERT_TRUE(exactly);
    EXPECT_EQ((*exactly)["data"]["data"].size(), 25u);
    // A full page alone does not promise another one: with exactly 25 matches there is no 26th
    // row, and the cursor stays null.
    EXPECT_TRUE((*exactly)["data"]["next_cursor"].is_null());

    put_supplier(30, "Supplier 30");
    put_supplier(31, "Supplier 31");
    auto more = read("suppliers", Json{{"q", "supplier"}});
    ASSERT_TRUE(more);
    EXPECT_EQ((*more)["data"]["data"].size(), 25u);
    // The cursor is the last id on this page, not the first of the next; passing it back as
    // "after" selects ids greater than it.
    EXPECT_EQ((*more)["data"]["next_cursor"], 25);

    struct Case {
        Json after;
        std::int64_t first;
    } cases[] = {{25, 30}, {"25", 1}, {25.0, 1}, {-5, 1}, {nullptr, 1}, {Json(18446744073709551615ull), 1}};
    for (const auto& c : cases) {
        auto page = read("suppliers", Json{{"after", c.after}});
        ASSERT_TRUE(page) << c.after.dump();
        EXPECT_EQ((*page)["data"]["data"][0]["id"], c.first) << c.after.dump();
    }

    // A look-ahead row that does not parse does not count (the database
    // reads it, nesting deeper than the engine's reader takes).
    exec("UPDATE suppliers SET payload='{\"name\":\"Supplier 31\",\"x\":" + std::string(200, '[') + std::string(200, ']') +
         "}' WHERE id=30");
    // Row 30 is the 26th and is dropped when it fails to parse, leaving 25. Row 31 exists but is
    // not reached, since the look-ahead is one row, so the cursor is null.
    auto dropped = read("suppliers", Json::object());
    ASSERT_TRUE(dropped);
    EXPECT_EQ((*dropped)["data"]["data"].size(), 25u);
    EXPECT_TRUE((*dropped)["data"]["next_cursor"].is_null());
}

TEST_F(WorkspaceRead, SuppliersAreLiveWhileTheServerAnswers) {
    auto live = read("suppliers", Json{{"summary", 1}});
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ((*live)["cached"], false);
    EXPECT_EQ(reads("suppliers").size(), 1u);

    server.fail_next(view_path("suppliers"), sim::Fault::status_code(502));
    auto local = read("suppliers", Json{{"summary", 1}});
    ASSERT_TRUE(local);
    EXPECT_EQ((*local)["cached"], true);
    EXPECT_TRUE(cached_row("suppliers", Json{{"summary", 1}}).is_object());  // the live copy, unused offline

    // The denial flag is checked before the local page is built, so the catalog rows are locked
    // like a cached copy.
    put_metadata("denied_suppliers", true);
    go_offline();
    auto locked = read("suppliers", Json::object());
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), kLockedView);
}

TEST_F(WorkspaceRead, ABrokenSupplierTableIsReported) {
    go_offline();
    exec("DROP TABLE suppliers");
    // A failing query has its own error and does not pass for a page without suppliers.
    auto r = read("suppliers", Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Supplier cache unavailable.");
}

TEST(SupplierRows, TheCursorIsTheLastIdAsItStands) {
    using workspace::last_row_id;
    // No rows gives no value at all, which differs from the JSON null returned when the last row
    // has no id or is not an object.
    EXPECT_FALSE(last_row_id({}));
    EXPECT_EQ(last_row_id({Json{{"id", 1}}, Json{{"id", "7"}}}), Json("7"));
    EXPECT_EQ(last_row_id({Json{{"id", 1}}, Json{{"name", "x"}}}), Json(nullptr));
    EXPECT_EQ(last_row_id({Json::array({1})}), Json(nullptr));
    // Rows that do not parse are skipped, but valid JSON of another kind, such as an empty array,
    // is kept; last_row_id therefore has to cope with it.
    EXPECT_EQ(workspace::parse_supplier_rows({"{\"id\":1}", "{broken", "[]"}), (std::vector<Json>{Json{{"id", 1}}, Json::array()}));
}

// ---- the register read -------------------------------------------------------------

class WorkspaceRegister : public ServerCounter {};

TEST_F(WorkspaceRegister, TheServerShiftsAndTheCommandsItCounted) {
    auto opened = open("100", 1);
    ASSERT_TRUE(opened) << opened.error();
    Json sale = sell();
    ASSERT_TRUE(sale.is_object());
    // The sale is made locally; the sync has to come before the read so that the server's own
    // shift already includes it.
    ASSERT_TRUE(sync());
    auto r = f.call("workspace_read", Json{{"resource", "register"}, {"params", Json::object()}});
    ASSERT_TRUE(r) << r.error();
    const Json& rows = (*r)["data"]["data"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], (*opened)["server_register_id"]);
    auto session = server.register_session((*opened)["register_session_uuid"].get<std::string>());
    ASSERT_TRUE(session);
    EXPECT_EQ(rows[0]["expected"], session->expected_cash);
    // The opening amount was 100, so a different figure shows that the sale was counted and that
    // the comparison above is not between two untouched values.
    EXPECT_NE(session->expected_cash, "100.0000");
    Json accepted = Json::array();
    for (const auto& id : session->accepted_commands) accepted.push_back(id);
    EXPECT_EQ((*r)["data"]["accepted_commands"], accepted);
    EXPECT_EQ(accepted.size(), 1u);
}

}  // namespace
}  // namespace ledora::test
