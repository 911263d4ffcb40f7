// Offline purchases and sale returns into the queue: every refusal in its
// order, the envelope and its row, the re-queue of the same request, the
// per-line rounding, and a queue writer meeting another one.
#include "base/amount.h"
#include "base/time.h"
#include "sales/queue.h"
#include "sales/sales_fixture.h"
#include "workspace/queue.h"
#include "workspace/read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace ledora::test {
namespace {

using namespace std::chrono_literals;

// The offline reference is made from this text in capitals, so the expected envelope spells it
// OFF-0F1E2D3C and so on.
constexpr const char* kId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
// Differs from the session that open_register_locally() uses by default, which is the one made of
// ones.
constexpr const char* kOtherSession = "22222222-2222-4222-8222-222222222222";
constexpr const char* kAnotherRequest = "Command UUID already belongs to another request.";
constexpr const char* kNotCertified = "Offline operation is not certified for this action.";
constexpr const char* kNotEnabled =
    "This offline operation is not enabled for this business. Connect to refresh capabilities.";
constexpr const char* kNoRegister = "Open a register online first.";
constexpr const char* kDiffers = "Return source differs from saved server evidence.";

// Location 1 is also what the purchase, return and sale source builders below use, so their
// defaults pass the location check.
Json located_identity() {
    Json identity = cashier_identity();
    identity["location_id"] = 1;
    return identity;
}

// The check wants this exact word: "available" in lower case and a plain true are both refused.
Json offline_policy() { return Json{{"offline_purchase", "AVAILABLE"}, {"offline_return", "AVAILABLE"}}; }

// Quantity and price are texts because a JSON number is refused as an inexact amount. The defaults
// come to 2 × 1.25 = 2.5000.
Json purchase_line(const char* quantity = "2", const char* price = "1.25") {
    return Json{{"price", price}, {"quantity", quantity}, {"variation_id", 5}};
}

Json purchase_input(Json lines = Json::array({purchase_line()})) {
    return Json{{"date", "2026-12-16"}, {"lines", std::move(lines)}, {"location_id", 1}, {"supplier_id", 3}};
}

// The id is taken as Json so that a test can pass 17 or "17"; the two are different ids to the
// return check.
Json return_input(Json transaction_id = 17) {
    return Json{{"lines", Json::array({Json{{"id", 1}, {"quantity", "1"}}})},
                {"location_id", 1},
                {"reason", "Damaged"},
                {"transaction_id", std::move(transaction_id)}};
}

// The server's sale source as read: a percentage written 10.0.
Json sale_source(Json id = 17, const char* fingerprint = "fp-17") {
    // The text 10.0 parses to a floating number and is written out as 10.0 again. The refusal of a
    // source that says 10 depends on that difference.
    Json line = Json::parse(R"({"discount_percent":10.0,"eligible_quantity":"1.0000","id":1,"quantity":"1.0000"})");
    return Json{{"id", std::move(id)},
                {"lines", Json::array({line})},
                {"location_id", 1},
                {"source_fingerprint", fingerprint},
                {"total", "9.9900"}};
}

// The fixture starts from a state in which a purchase succeeds: an enrolled location, both
// operations offered and an open register. A return also needs its sale in the cache, which each
// test has to arrange with cache_source.
class WorkspaceQueue : public SalesFixture {
protected:
    // Enrolment happens in the constructor, which runs before SetUp. Tests that need another
    // identity or an expired one enrol again in their body.
    WorkspaceQueue() : SalesFixture(false) { enroll(located_identity()); }

    void SetUp() override {
        put_metadata("policy", offline_policy());
        open_register_locally();
    }

    // Without a source the argument is left out altogether, while Json(nullptr) sends an explicit
    // null. Both forms are tested and get the same refusal.
    Result<Json> queue_op(const std::string& kind, const std::string& id, const Json& input,
                          std::optional<Json> source = std::nullopt) {
        Json args{{"id", id}, {"input", input}, {"kind", kind}};
        if (source) args["source"] = *source;
        return f.call("workspace_queue", args);
    }
    Result<Json> purchase(const Json& input = purchase_input(), const std::string& id = kId) {
        return queue_op(workspace::kPurchaseCreate, id, input);
    }
    // The default source matches the default input and what cache_source() stores, so a test
    // changes just the part it is about.
    Result<Json> sale_return(const Json& input = return_input(), std::optional<Json> source = sale_source(),
                             const std::string& id = kId) {
        return queue_op(workspace::kSaleReturn, id, input, std::move(source));
    }

    // The copy workspace_read keeps of the page's read of that sale.
    void cache_source(const Json& params_id, const std::string& payload_text) {
        // The row's key is built from the id exactly as given, so 17 and "17" name different rows.
        // The payload is stored as raw text, which lets a test plant a copy that does not parse.
        auto conn = db();
        // A second call for the same id overwrites the copy, as when the page reads the sale
        // again.
        auto stmt = store::Statement::prepare(conn, "INSERT OR REPLACE INTO workspace_cache VALUES(?,?,?)");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_text(1, workspace::fingerprint_view("sale_source", Json{{"id", params_id}})));
        ASSERT_TRUE(stmt->bind_text(2, payload_text));
        ASSERT_TRUE(stmt->bind_text(3, "2026-12-16T08:00:00+00:00"));
        ASSERT_TRUE(stmt->run());
    }
    // Takes the key from the source's own id and stores the text that write_json gives, the form
    // in which an unchanged source passes the comparison.
    void cache_source(const Json& source = sale_source()) { cache_source(source["id"], write_json(source)); }

    std::int64_t queued() { return count("SELECT COUNT(*) FROM offline_commands"); }

    // A failed ASSERT leaves this helper alone, so a loop over cases carries on with the next one.
    // The message calls dump() only on failure, when r does hold a value.
    void expect_refused(const Result<Json>& r, const std::string& message, const std::string& trace = "") {
        ASSERT_FALSE(r) << trace << ": " << r->dump();
        EXPECT_EQ(r.error(), message) << trace;
    }
};

// ---- refusals, in their order ------------------------------------------------------

TEST_F(WorkspaceQueue, RefusalsOfAPurchaseComeInTheirOrder) {
    Json many = Json::array();
    // One line more than the limit; a test further down shows that 100 lines are accepted.
    for (int i = 0; i < 101; ++i) many.push_back(purchase_line());
    // A register record that exists but is not open, so the early cases would also fail the
    // register check if they got that far.
    Json closed{{"local_status", "closed_locally"}, {"register_session_uuid", "s"}};
    // Works on a copy of the input, so one base value can serve many cases.
    auto with = [](Json input, const char* key, Json value) {
        input[key] = std::move(value);
        return input;
    };
    // Starts from an explicit array, so an empty list gives [] and tests the count of lines rather
    // than their type.
    auto lines = [](std::initializer_list<Json> l) {
        Json array = Json::array();
        for (const auto& line : l) array.push_back(line);
        return purchase_input(array);
    };
    // The rows follow the checks: id and kind, policy, location, register, payment, the type and
    // number of lines, then line by line tax, quantity, price and sign. A payment is refused by
    // its mere presence, even as null, and so is a tax of 0 or "". Because lines are handled one
    // at a time, a zero quantity in the first line is reported before a tax in the second. Where a
    // row calls parse_amount for its message, the operation must pass that parser's error on
    // unchanged.
    struct Case {
        const char* name;
        std::string id;
        const char* kind;
        Json policy;
        Json register_record;
        Json input;
        std::string message;
    } cases[] = {
        // Each case also breaks every later check, so only order picks the sentence.
        {"id not a UUID", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", "purchase_create", nullptr, closed, 5, kNotCertified},
        {"id with spaces", std::string(" ") + kId, "purchase_create", nullptr, closed, 5, kNotCertified},
        {"another kind", kId, "purchase_return", nullptr, closed, 5, kNotCertified},
        {"kind in capitals", kId, "PURCHASE_CREATE", nullptr, closed, 5, kNotCertified},
        {"no policy", kId, "purchase_create", nullptr, closed, 5, kNotEnabled},
        {"only returns offered", kId, "purchase_create", Json{{"offline_return", "AVAILABLE"}}, closed, 5, kNotEnabled},
        {"lower case word", kId, "purchase_create", Json{{"offline_purchase", "available"}}, closed, 5, kNotEnabled},
        {"true", kId, "purchase_create", Json{{"offline_purchase", true}}, closed, 5, kNotEnabled},
        {"another location", kId, "purchase_create", offline_policy(), closed, with(Json::object(), "location_id", 2),
         "Use the enrolled location."},
        {"location as text", kId, "purchase_create", offline_policy(), closed, with(Json::object(), "location_id", "1"),
         "Use the enrolled location."},
        {"location as 1.0", kId, "purchase_create", offline_policy(), closed, with(Json::object(), "location_id", 1.0),
         "Use the enrolled location."},
        {"no location", kId, "purchase_create", offline_policy(), closed, Json::object(), "Use the enrolled location."},
        {"register closed locally", kId, "purchase_create", offline_policy(), closed,
         with(purchase_input(), "payment", nullptr), kNoRegister},
        {"no register", kId, "purchase_create", offline_policy(), nullptr, with(purchase_input(), "payment", nullptr),
         kNoRegister},
        {"register without status", kId, "purchase_create", offline_policy(), Json::object(),
         with(purchase_input(), "payment", nullptr), kNoRegister},
        {"payment null", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         with(with(purchase_input(), "payment", nullptr), "lines", 5),
         "Offline cash purchases use the register account and full amount. Remove the online payment selection."},
        {"payment object", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         with(purchase_input(), "payment", Json{{"amount", "2.5"}}),
         "Offline cash purchases use the register account and full amount. Remove the online payment selection."},
        {"lines missing", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         Json{{"location_id", 1}}, "Purchase lines required."},
        {"lines an object", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         with(purchase_input(), "lines", Json::object()), "Purchase lines required."},
        {"no lines", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}}, lines({}),
         "Use one to 100 purchase lines."},
        {"101 lines", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}}, purchase_input(many),
         "Use one to 100 purchase lines."},
        {"tax 0", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         lines({with(purchase_line("0"), "tax_id", 0)}), "Taxed purchases require an online tax quote."},
        {"tax empty text", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         lines({with(purchase_line("0"), "tax_id", "")}), "Taxed purchases require an online tax quote."},
        {"the second line taxed", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         lines({purchase_line(), with(purchase_line("0"), "tax_id", 2)}), "Taxed purchases require an online tax quote."},
        {"a line before it fails first", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         lines({purchase_line("0"), with(purchase_line(), "tax_id", 2)}), "Positive quantity and purchase price required."},
        {"quantity a number", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         lines({with(purchase_line(), "quantity", 2)}), "Use an exact decimal amount."},
        {"quantity missing", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         lines({Json{{"price", "0"}}}), "Use an exact decimal amount."},
        {"a line not an object", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}}, lines({7}),
         "Use an exact decimal amount."},
        {"quantity before price", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         lines({purchase_line("x", "y")}), parse_amount(Json("x")).error()},
        {"price not a numeral", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         lines({purchase_line("1", "1.2.3")}), "Enter a valid amount."},
        {"price with five places", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         lines({purchase_line("1", "0.00001")}), parse_amount(Json("0.00001")).error()},
        {"negative quantity", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         lines({purchase_line("-1")}), parse_amount(Json("-1")).error()},
        {"zero quantity", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         lines({purchase_line("0", "0")}), "Positive quantity and purchase price required."},
        {"zero price", kId, "purchase_create", offline_policy(), Json{{"local_status", "open"}},
         lines({purchase_line("1", "0.0000")}), "Positive quantity and purchase price required."},
    };
    // Both records stay in the database between cases, so each case writes both, with null
    // standing for none.
    for (const auto& c : cases) {
        put_metadata("policy", c.policy);
        put_metadata("register", c.register_record);
        expect_refused(queue_op(c.kind, c.id, c.input), c.message, c.name);
    }
    EXPECT_EQ(queued(), 0);
}

TEST_F(WorkspaceQueue, RefusalsOfAReturnComeInTheirOrder) {
    // The matching copy is in place from the start, so the early cases cannot fail for want of
    // one.
    cache_source();
    Json source = sale_source();
    auto with = [](Json v, const char* key, Json value) {
        v[key] = std::move(value);
        return v;
    };
    // The loop restores the policy and the register before each case but not the cache. The rows
    // from "read under another key" on therefore depend on their order: one moves the copy, the
    // next damages it, and "10.0 sent back as 10" stores it again for the two after it.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Json input;
        std::optional<Json> source;
        const char* message;
    } cases[] = {
        {"only purchases offered", [&] { put_metadata("policy", Json{{"offline_purchase", "AVAILABLE"}}); },
         with(return_input(), "location_id", 2), std::nullopt, kNotEnabled},
        {"another location", [] {}, with(return_input(), "location_id", 2), std::nullopt, "Use the enrolled location."},
        {"no open register", [&] { put_metadata("register", nullptr); }, return_input(), std::nullopt, kNoRegister},
        {"source absent", [] {}, return_input(), std::nullopt, "Cache the original canonical sale before going offline."},
        {"source null", [] {}, return_input(), Json(nullptr), "Cache the original canonical sale before going offline."},
        {"another sale", [] {}, return_input(18), source, "Original sale does not match this return."},
        {"the id as text", [] {}, return_input("17"), source, "Original sale does not match this return."},
        {"the source elsewhere", [] {}, return_input(), with(source, "location_id", 2),
         "Original sale does not match this return."},
        {"a source that is no object", [] {}, return_input(), Json("sale 17"), "Original sale does not match this return."},
        // The page read the sale with its id as text; the return names it as a number.
        {"read under another key",
         [&] {
             // Without this the copy cached at the start of the test, under the numeric id, would
             // still be found.
             exec("DELETE FROM workspace_cache");
             // Only the key has the id as text; the payload still says 17, so it is the lookup
             // that fails and not the comparison.
             cache_source(Json("17"), write_json(source));
         },
         return_input(), source, "Original sale must be cached on this device."},
        {"damaged copy", [&] { cache_source(Json(17), "{\"id\":17"); }, return_input(), source,
         "Original sale cache damaged."},
        {"10.0 sent back as 10", [&] { cache_source(); }, return_input(),
         Json::parse(R"({"id":17,"lines":[{"discount_percent":10,"eligible_quantity":"1.0000","id":1,"quantity":"1.0000"}],)"
                     R"("location_id":1,"source_fingerprint":"fp-17","total":"9.9900"})"),
         kDiffers},
        {"a member added", [] {}, return_input(), with(source, "note", nullptr), kDiffers},
        {"another fingerprint", [] {}, return_input(), with(source, "source_fingerprint", "fp-other"), kDiffers},
    };
    // The defaults go in before arrange() runs; the other way round they would undo what the case
    // has just set up.
    for (const auto& c : cases) {
        put_metadata("policy", offline_policy());
        open_register_locally();
        c.arrange();
        expect_refused(sale_return(c.input, c.source), c.message, c.name);
    }
    EXPECT_EQ(queued(), 0);
}

TEST_F(WorkspaceQueue, TheCachedCopyMustBeTextToCount) {
    // The key is right and the bytes are valid JSON, so the storage type alone is at fault. Such a
    // copy is reported as missing, not as damaged.
    exec("INSERT INTO workspace_cache VALUES('" + workspace::fingerprint_view("sale_source", Json{{"id", 17}}) +
         "',CAST('{}' AS BLOB),'t')");
    expect_refused(sale_return(), "Original sale must be cached on this device.");
}

TEST_F(WorkspaceQueue, TheAccessCheckComesFirstAndPassesItsSentence) {
    enroll(located_identity(), kServer, -10);
    // The bad id would earn the "not certified" sentence, so the access sentence shows that access
    // is checked earlier.
    expect_refused(purchase(purchase_input(), "not-an-id"), "Offline access has expired. Sign in again while connected.");
    EXPECT_EQ(queued(), 0);
}

TEST_F(WorkspaceQueue, APoisonedStoreLockIsStorageBusy) {
    try {
        // The exception destroys the held lock while the stack unwinds, and that is what poisons
        // it. Letting the guard go at the end of a normal scope would not do.
        auto held = s().store_lock.lock();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    expect_refused(purchase(), "Storage busy.");
    EXPECT_EQ(queued(), 0);
}

TEST_F(WorkspaceQueue, ArgumentsOfAnotherTypeAreRefusedBeforeTheBody) {
    // One argument is wrong in each: a numeric kind, an array for the id, a missing input. The
    // rest is valid, so the operation itself would have no reason to refuse.
    for (Json args : {Json{{"kind", 5}, {"id", kId}, {"input", purchase_input()}},
                      Json{{"kind", "purchase_create"}, {"id", Json::array()}, {"input", purchase_input()}},
                      Json{{"kind", "purchase_create"}, {"id", kId}}}) {
        auto r = f.call("workspace_queue", args);
        ASSERT_FALSE(r) << args.dump();
        EXPECT_NE(r.error().find("invalid args"), std::string::npos) << r.error();
    }
    EXPECT_EQ(queued(), 0);
}

// ---- what is queued ----------------------------------------------------------------

TEST_F(WorkspaceQueue, APurchaseQueuesItsEnvelopeAsOnePendingRow) {
    // A fixed clock makes created_at predictable, both inside the envelope and in the row's own
    // column.
    ManualClock clock(*parse_rfc3339("2026-12-16T10:00:00+00:00"));
    s().services.clock = clock;
    Json untaxed = purchase_line("1", "3");
    untaxed["tax_id"] = nullptr;  // null is no tax
    // The total comes from 2 × 1.25 + 1 × 3 = 5.5000, written with four decimal places.
    const Json input = purchase_input(Json::array({purchase_line("2", "1.25"), untaxed}));
    auto r = purchase(input);
    ASSERT_TRUE(r) << r.error();
    // The input is expected back untouched, with its null tax_id and without any computed member;
    // the total stands beside it.
    const Json expected{
        {"command_type", "CREATE_CASH_PURCHASE"},
        {"command_uuid", kId},
        {"payload",
         {{"created_at", "2026-12-16T10:00:00+00:00"},
          {"device_uuid", metadata("device_uuid")},
          {"input", input},
          {"offline_reference", "OFF-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"},
          {"register_session_uuid", "11111111-1111-4111-8111-111111111111"},
          {"total", "5.5000"}}}};
    EXPECT_EQ(*r, expected);
    // Had the device id been missing, the comparison above would have matched null with null.
    EXPECT_TRUE(metadata("device_uuid").is_string());

    auto rows = queue();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, kId);
    EXPECT_EQ(rows[0].status, "PENDING");
    EXPECT_EQ(rows[0].retry_count, 0);
    EXPECT_FALSE(rows[0].last_attempt_at || rows[0].last_error || rows[0].server_result);
    // Compares the stored text itself, so the row must hold exactly what write_json makes of the
    // envelope. Splicing it into the SQL works because it contains no apostrophe.
    EXPECT_EQ(count("SELECT COUNT(*) FROM offline_commands WHERE payload='" + write_json(expected) +
                    "' AND created_at='2026-12-16T10:00:00+00:00'"),
              1);
}

TEST_F(WorkspaceQueue, AReturnCarriesItsSourceFingerprintAndNoTotal) {
    cache_source();
    auto r = sale_return();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["command_type"], "CREATE_SALE_RETURN");
    const Json& payload = (*r)["payload"];
    EXPECT_EQ(payload["source_fingerprint"], "fp-17");
    EXPECT_EQ(payload["input"], return_input());
    EXPECT_FALSE(payload.contains("total"));
    EXPECT_EQ(queue().at(0).envelope, *r);

    // A source without a fingerprint queues null in its place.
    Json bare = sale_source(21);
    // The member is removed before caching, so the copy and the source sent are the same and the
    // comparison passes.
    bare.erase("source_fingerprint");
    cache_source(bare);
    // The first return already holds the default id, so the second needs its own.
    const std::string other = "9a8b7c6d-5e4f-4321-8765-0123456789ab";
    auto second = sale_return(return_input(21), bare, other);
    ASSERT_TRUE(second) << second.error();
    // Indexing a Json that is not const adds a missing key as null, so the null check on its own
    // would pass even if the member were absent.
    ASSERT_TRUE((*second)["payload"].contains("source_fingerprint"));
    EXPECT_TRUE((*second)["payload"]["source_fingerprint"].is_null());
}

TEST_F(WorkspaceQueue, EveryAcceptedIdFormIsKeptAsGiven) {
    // The reference is OFF- and the id in capitals, with braces, prefix or missing hyphens kept as
    // sent. The UUIDs differ in their first digit, so no case meets the row of another. The URN
    // one has version digit 1, which is accepted too.
    struct Case {
        const char* id;
        const char* reference;
    } cases[] = {
        {"{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}", "OFF-{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}"},
        {"urn:uuid:1f1e2d3c-4b5a-1978-8695-a4b3c2d1e0f9", "OFF-URN:UUID:1F1E2D3C-4B5A-1978-8695-A4B3C2D1E0F9"},
        {"2f1e2d3c4b5a49788695a4b3c2d1e0f9", "OFF-2F1E2D3C4B5A49788695A4B3C2D1E0F9"},
        {"3F1E2D3C-4b5a-4978-8695-A4B3C2D1E0F9", "OFF-3F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"},
    };
    for (const auto& c : cases) {
        auto r = purchase(purchase_input(), c.id);
        ASSERT_TRUE(r) << c.id << ": " << r.error();
        EXPECT_EQ((*r)["command_uuid"], c.id);
        EXPECT_EQ((*r)["payload"]["offline_reference"], c.reference);
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM offline_commands WHERE id='") + c.id + "'"), 1) << c.id;
    }
}

TEST_F(WorkspaceQueue, WithoutALocationOnEitherSideTheCheckPasses) {
    // Enrolling again replaces the identity from the constructor. An absent location on both sides
    // counts as equal, while an input without one is refused when the identity has location 1.
    enroll(cashier_identity());  // no location_id
    Json input = purchase_input();
    input.erase("location_id");
    auto r = purchase(input);
    ASSERT_TRUE(r) << r.error();
}

TEST_F(WorkspaceQueue, TheTotalSumsLinesRoundedOneByOne) {
    // Each product is rounded to four places, halves upwards: 0.5 × 0.0001 = 0.00005 becomes
    // 0.0001, and two such lines make 0.0002. 2.5 × 0.0001 = 0.00025 becomes 0.0003, where
    // rounding to even would give 0.0002. The billion squared, counted in ten-thousandths, is
    // 10^22 and does not fit in 64 bits.
    struct Case {
        std::vector<std::pair<const char*, const char*>> lines;  // quantity, price
        const char* total;
    } cases[] = {
        {{{"0.5", "0.0001"}, {"0.5", "0.0001"}}, "0.0002"},  // rounding the sum once would give 0.0001
        {{{"2.5", "0.0001"}}, "0.0003"},
        {{{"0.3333", "0.3333"}, {"0.3333", "0.3333"}, {"0.3333", "0.3333"}}, "0.3333"},  // 0.1111 each
        {{{"1000000000", "1000000000"}}, "1000000000000000000.0000"},
        {{{"1", "0.0001"}}, "0.0001"},
    };
    // Each case needs a fresh id, since another input under a used one is refused as another
    // request.
    int n = 0;
    for (const auto& c : cases) {
        Json lines = Json::array();
        for (auto [q, p] : c.lines) lines.push_back(purchase_line(q, p));
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++n);
        auto r = purchase(purchase_input(lines), id);
        ASSERT_TRUE(r) << c.total << ": " << r.error();
        EXPECT_EQ((*r)["payload"]["total"], c.total);
    }
}

TEST_F(WorkspaceQueue, OneHundredLinesAreAccepted) {
    Json lines = Json::array();
    for (int i = 0; i < 100; ++i) lines.push_back(purchase_line("1", "0.01"));
    auto r = purchase(purchase_input(lines));
    ASSERT_TRUE(r) << r.error();
    // 100 × 0.01 = 1.0000, so the last line is counted as well.
    EXPECT_EQ((*r)["payload"]["total"], "1.0000");
}

// ---- the same request again --------------------------------------------------------

TEST_F(WorkspaceQueue, TheSameRequestAgainAnswersTheStoredEnvelopeByteForByte) {
    ManualClock clock(*parse_rfc3339("2026-12-16T10:00:00+00:00"));
    s().services.clock = clock;
    cache_source();
    auto first_purchase = purchase();
    auto first_return = sale_return(return_input(), sale_source(), "9a8b7c6d-5e4f-4321-8765-0123456789ab");
    ASSERT_TRUE(first_purchase) << first_purchase.error();
    ASSERT_TRUE(first_return) << first_return.error();
    // An envelope built anew would now say 11:00 in created_at, so equal texts show that the
    // stored one is returned.
    clock.advance(1h);
    auto again_purchase = purchase();
    auto again_return = sale_return(return_input(), sale_source(), "9a8b7c6d-5e4f-4321-8765-0123456789ab");
    ASSERT_TRUE(again_purchase) << again_purchase.error();
    ASSERT_TRUE(again_return) << again_return.error();
    // Texts are compared because two Json values can be equal and still be written differently,
    // such as 10 and 10.0.
    EXPECT_EQ(write_json(*again_purchase), write_json(*first_purchase));
    EXPECT_EQ(write_json(*again_return), write_json(*first_return));
    EXPECT_EQ(queued(), 2);
}

TEST_F(WorkspaceQueue, TheSameIdForAnotherRequestIsRefused) {
    // The return case needs its sale in the cache; otherwise it would stop at the evidence check
    // before reaching the id.
    cache_source();
    ASSERT_TRUE(purchase());
    Json changed = purchase_input();
    changed["lines"][0]["quantity"] = "2.0";  // the same amount, another text
    // 3 and 3.0 are equal as Json values but are written differently, and that is enough to make
    // it another request.
    Json number_form = purchase_input();
    number_form["supplier_id"] = 3.0;
    struct Case {
        const char* name;
        std::function<Result<Json>()> call;
    } cases[] = {
        {"a changed input", [&] { return purchase(changed); }},
        {"an input number in another form", [&] { return purchase(number_form); }},
        {"a return under the purchase's id", [&] { return sale_return(); }},
        {"a new register session",
         [&] {
             // The input is the same as in the stored purchase; the register session recorded in
             // the envelope is what differs.
             open_register_locally(kOtherSession);
             return purchase();
         }},
    };
    for (const auto& c : cases) {
        // Returns to the default session before each case, so that the case changes a single
        // thing.
        open_register_locally();
        expect_refused(c.call(), kAnotherRequest, c.name);
    }
    EXPECT_EQ(queued(), 1);
}

TEST_F(WorkspaceQueue, AReturnWithAnotherSourceFingerprintIsAnotherRequest) {
    cache_source();
    ASSERT_TRUE(sale_return());
    // The server's copy changed and the page read it again.
    cache_source(sale_source(17, "fp-17-v2"));
    // The source sent equals the new copy, so the evidence check passes. The refusal comes from
    // the stored envelope, which still carries fp-17.
    expect_refused(sale_return(return_input(), sale_source(17, "fp-17-v2")), kAnotherRequest);
    // A purchase under the return's id, once its own checks pass.
    expect_refused(purchase(), kAnotherRequest);
    EXPECT_EQ(queued(), 1);
}

TEST_F(WorkspaceQueue, AnIdTakenByACounterCommandIsAnotherRequest) {
    for (const char* type : {sales::kCreateCashSale, sales::kRegisterCloseRequest}) {
        SCOPED_TRACE(type);
        // Both rounds use the same id, so the row of the first has to go.
        exec("DELETE FROM offline_commands");
        // Even with the very input and session of the new request.
        Json payload{{"input", purchase_input()}, {"register_session_uuid", "11111111-1111-4111-8111-111111111111"}};
        // Input and session match what the purchase would store, which leaves the command type to
        // tell the two apart.
        auto conn = db();
        ASSERT_TRUE(sales::queue_command(conn, {kId, type, payload}, system_clock()));
        expect_refused(purchase(), kAnotherRequest);
        EXPECT_EQ(queued(), 1);
    }
}

TEST_F(WorkspaceQueue, AStoredRowThatCannotBeReadIsNeverReplaced) {
    // The first text breaks off in the middle of the JSON and is reported as damaged. The second
    // would parse but is a blob, so reading the column fails, which has its own sentence.
    struct Case {
        const char* payload_sql;
        const char* message;
    } cases[] = {
        {"'{\"command_type\":'", "Queue evidence damaged."},
        {"CAST('{}' AS BLOB)", "Queue unavailable."},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM offline_commands");
        exec(std::string("INSERT INTO offline_commands(id,payload,status,created_at) VALUES('") + kId + "'," +
             c.payload_sql + ",'PENDING','t')");
        expect_refused(purchase(), c.message, c.payload_sql);
        // The unreadable row keeps its id occupied; the purchase neither overwrites it nor adds
        // another beside it.
        EXPECT_EQ(queued(), 1);
    }
}

// ---- writing -----------------------------------------------------------------------

TEST_F(WorkspaceQueue, AnInsertThatFailsWritesNothing) {
    // Makes the write itself fail after the checks have passed, which the refusals above do not
    // reach.
    exec("CREATE TRIGGER f BEFORE INSERT ON offline_commands BEGIN SELECT RAISE(ABORT,'x'); END");
    expect_refused(purchase(), "Queue could not be saved.");
    exec("DROP TRIGGER f");
    EXPECT_EQ(queued(), 0);
    ASSERT_TRUE(purchase());  // and the id is still free
}

TEST_F(WorkspaceQueue, WaitsForTheStoreLock) {
    // Declared outside the block on purpose: the destructor of a future from std::async waits for
    // its task. Inside, it would run before the lock is released, and the task waits for that
    // lock.
    std::future<Result<Json>> queueing;
    {
        auto held = s().store_lock.lock();  // a payment in progress
        ASSERT_TRUE(held);
        queueing = std::async(std::launch::async, [&] { return purchase(); });
        // A timeout is the wanted outcome here: the purchase is still waiting after 300 ms and, as
        // the next check shows, has written nothing.
        EXPECT_EQ(queueing.wait_for(300ms), std::future_status::timeout);
        EXPECT_EQ(queued(), 0);
    }
    // The lock was released at the end of the block, so the purchase can finish and its result can
    // be collected.
    auto r = queueing.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(queued(), 1);
}

TEST_F(WorkspaceQueue, AnotherWriterDoesNotFailTheQueue) {
    // A synchronisation pass applies an answer on its own connection when
    // the operation is queued, and commits a moment later.
    auto other = db();
    // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write. The update
    // sets the value to itself, so the device id stays as it was.
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; UPDATE metadata SET value=value WHERE key='device_uuid';"));
    auto queueing = std::async(std::launch::async, [&] { return purchase(); });
    // Leaves the purchase time to run into the other connection's write lock before the commit
    // below releases it.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(other.exec("INSERT OR REPLACE INTO metadata(key,value) VALUES('last_sync','\"now\"'); COMMIT;"));
    // The purchase has to wait the other writer out and then succeed, not pass on a busy database
    // as a refusal.
    auto r = queueing.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(queued(), 1);
}

}  // namespace
}  // namespace ledora::test
