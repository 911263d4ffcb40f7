// Back-office operations against the simulated server: the identity check,
// previews, the journal and each outcome of a submission, retries under the
// same key, refusals of a reused id and damaged journal rows.
#include "base/time.h"
#include "workspace/action.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace ledora::test {
namespace {

// Submits back-office operations through act and compares what comes back with the journal rows
// and with the requests and operations the simulated server recorded. A submission is written to
// the journal under its id, sent with that id as the Idempotency-Key, and then settled or left
// PENDING according to the answer; a preview is sent but never journalled. Later calls with the
// same id are decided by the row: answered from it, sent again, or refused. Tests therefore use a
// fresh id where a case must not meet an earlier row, and reuse one where the row is the point.
constexpr const char* kId = "5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a";
constexpr const char* kNoAnswer =
    "Connection interrupted. The saved operation may have reached the server. Retry this same operation from Sync; "
    "do not create a replacement.";
constexpr const char* kRejectedDefault = "Server rejected this operation. Review permissions and source evidence.";
constexpr const char* kIncomplete = "Incomplete acknowledgement. Retry the saved operation from Sync.";
constexpr const char* kReview = "Review this operation before creating a replacement; its evidence is retained.";
constexpr const char* kDifferent = "Command UUID already belongs to different evidence.";

// Built anew with the same members on each call, so a second act under the same id counts as the
// same payload and not as different evidence.
Json cash_in() {
    return Json{{"amount", "25.0000"}, {"date", "2026-12-16"}, {"location_id", 1}, {"money_account_id", 1},
                {"notes", "Float"}, {"reference", "R-1"}};
}

class WorkspaceAction : public WorkspaceCounter {
protected:
    // The next arrival at the path meets the fault (the request is not
    // carried out unless the fault is processed()).
    void next(const std::string& path, sim::Fault fault) { server.fail_next(path, std::move(fault)); }
    // An answer made up this way has no operation behind it at the server, because the fault is
    // not processed(); a later retry is then the first one carried out.
    void next_answer(const std::string& path, int status, std::string body) {
        next(path, sim::Fault::status_code(status, std::move(body)));
    }
    // The server records previews and submissions in one list; this picks out one sort and keeps
    // their order.
    std::vector<sim::WorkspaceOperation> server_operations(bool preview) {
        std::vector<sim::WorkspaceOperation> out;
        for (auto& o : server.operations())
            if (o.preview == preview) out.push_back(o);
        return out;
    }
};

// ---- the identity check ------------------------------------------------------

TEST_F(WorkspaceAction, KindsAndIdsOutsideTheAcceptedFormsAreRefusedBeforeAnything) {
    put_metadata("locked", true);  // refused before the access check could say so
    struct Case {
        std::string kind, id;
    };
    // Kinds are matched exactly, without trimming or folding case, and "count" is not accepted as
    // a short form of inventory_count. Among the ids, the one without its first hyphen has an
    // extra digit to make up 36 characters, so length alone does not pass it. A single brace is
    // refused, and so is the urn prefix before an id without hyphens.
    const std::vector<Case> cases = {
        {"Cash_in", kId},
        {"cash_in ", kId},
        {"CASH_IN", kId},
        {"count", kId},
        {"", kId},
        {"cash_in", "5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5"},    // 35 characters
        {"cash_in", "5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5aa"},  // 37
        {"cash_in", "5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5g"},
        {"cash_in", "5b2a9c1e7d3f-4e8a-9b6c-0f1e2d3c4b5a0"},
        {"cash_in", "{5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a"},
        {"cash_in", "urn:uuid:5b2a9c1e7d3f4e8a9b6c0f1e2d3c4b5a"},
        {"cash_in", ""},
    };
    for (const auto& c : cases)
        for (bool preview : {false, true}) {
            auto r = act(c.kind, c.id, cash_in(), preview);
            ASSERT_FALSE(r) << c.kind << " " << c.id;
            EXPECT_EQ(r.error(), "Invalid action identity.") << c.kind << " " << c.id;
        }
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(operation_requests(), 0u);
}

TEST_F(WorkspaceAction, ArgumentsOfAnotherTypeAreRefusedBeforeTheBody) {
    // The three calls spoil one argument each: preview left out, preview given as the string
    // "false", and payload left out. None may fall back to a default, since a preview taken for a
    // submission would be carried out.
    EXPECT_FALSE(f.call("workspace_action", Json{{"kind", "cash_in"}, {"id", kId}, {"payload", cash_in()}}));
    EXPECT_FALSE(f.call("workspace_action",
                        Json{{"kind", "cash_in"}, {"id", kId}, {"payload", cash_in()}, {"preview", "false"}}));
    EXPECT_FALSE(f.call("workspace_action", Json{{"kind", "cash_in"}, {"id", kId}, {"preview", false}}));
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(operation_requests(), 0u);
}

TEST_F(WorkspaceAction, EveryKindIsSentToItsOwnPath) {
    const char* kinds[] = {"cash_in",         "cash_out",        "sale_create",      "sale_return",
                           "purchase_order",  "stock_transfer",  "purchase_create",  "customer_refund",
                           "supplier_refund", "purchase_return", "inventory_count",  "stock_adjustment",
                           "supplier_make_payment", "customer_receive_money"};
    for (const char* kind : kinds) {
        EXPECT_TRUE(workspace::is_action_kind(kind)) << kind;
        // A fresh id for each kind: under a shared one the second kind would be refused as
        // different evidence.
        std::string id = platform::new_uuid();
        auto r = act(kind, id, Json{{"location_id", 1}});
        ASSERT_TRUE(r) << kind << ": " << r.error();
        // Also shows that no two kinds share a path, since the later of the two would count 2
        // here.
        EXPECT_EQ(posts_to(action_path(kind)).size(), 1u) << kind;
        EXPECT_EQ(journal_row(id)->status, "SYNCED") << kind;
    }
}

TEST_F(WorkspaceAction, EachAcceptedFormIsItsOwnOperationKeptAsGiven) {
    // The first five spell the same UUID. If ids were normalized, the second would find the row of
    // the first and be answered without a request, leaving fewer rows and requests than forms.
    const std::vector<std::string> forms = {
        "5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a",          "5B2A9C1E-7D3F-4E8A-9B6C-0F1E2D3C4B5A",
        "{5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a}",        "urn:uuid:5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a",
        "5b2a9c1e7d3f4e8a9b6c0f1e2d3c4b5a",              "00000000-0000-1000-0000-000000000000",  // any version
    };
    for (const auto& id : forms) {
        auto r = act("cash_out", id, cash_in());
        ASSERT_TRUE(r) << id << ": " << r.error();
    }
    auto rows = journal();
    ASSERT_EQ(rows.size(), forms.size());
    auto sent = posts_to(action_path("cash_out"));
    ASSERT_EQ(sent.size(), forms.size());
    for (std::size_t i = 0; i < forms.size(); ++i) {
        EXPECT_EQ(rows[i].id, forms[i]);
        EXPECT_EQ(sent[i].header("Idempotency-Key"), forms[i]);
    }
}

// ---- previews ----------------------------------------------------------------

TEST_F(WorkspaceAction, APreviewAsksTheServerUnderTheKeyAndJournalsNothing) {
    auto r = act("purchase_create", kId, cash_in(), true);
    ASSERT_TRUE(r) << r.error();
    // A preview has a path of its own but carries the same key and credential headers as a
    // submission.
    auto sent = posts_to(action_path("purchase_create", true));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Idempotency-Key"), kId);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + credential()->secret);
    EXPECT_EQ(sent[0].json(), cash_in());
    EXPECT_EQ(*r, server_operations(true).at(0).answer);  // passed on unchanged
    EXPECT_TRUE((*r)["preview"].contains("fingerprint"));
    EXPECT_TRUE(journal().empty());
    EXPECT_TRUE(server_operations(false).empty());
}

TEST_F(WorkspaceAction, APreviewNeverReadsTheJournal) {
    // A row that a submission would refuse, and one it could not even read.
    exec("INSERT INTO workspace_operations VALUES('" + std::string(kId) + "','cash_in','{}','SYNCED','not json','x')");
    exec("INSERT INTO workspace_operations VALUES('" + std::string("6b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a") +
         "',X'636173685f696e','{}','PENDING',NULL,'x')");
    EXPECT_TRUE(act("cash_out", kId, Json{{"other", true}}, true));
    EXPECT_TRUE(act("cash_in", "6b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a", cash_in(), true));
    EXPECT_EQ(journal().size(), 2u);
    EXPECT_EQ(journal_row(kId)->status, "SYNCED");
}

TEST_F(WorkspaceAction, PreviewAnswersAndRefusals) {
    struct Case {
        int status;
        std::string body;
        bool ok;
        Json answer;  // the command's answer, or its sentence as a string
    };
    const Json fallback = workspace::fallback_answer();
    // The status decides, not the content: DENIED under 200 is an answer, and so is an array under
    // 202. A successful status with an unreadable body gives the fallback answer instead of an
    // error. A refusal passes on its message when that is a string, even an empty one; the number
    // 7 or no message gives the default sentence, and an unreadable body has its own. The 302 is
    // treated as a refusal.
    const std::vector<Case> cases = {
        {200, R"({"decision":"DENIED","preview":{"fingerprint":"f"}})", true,
         Json{{"decision", "DENIED"}, {"preview", {{"fingerprint", "f"}}}}},
        {202, "[1,2]", true, Json::array({1, 2})},
        {200, "{\"deci", true, fallback},
        {200, "", true, fallback},
        {403, R"({"message":"Not for this till."})", false, "Not for this till."},
        {422, R"({"message":""})", false, ""},
        {409, R"({"message":7})", false, kRejectedDefault},
        {500, "oops", false, "Server response incomplete; retry the same operation."},
        {302, "{}", false, kRejectedDefault},
    };
    for (const auto& c : cases) {
        // The same id serves for all the cases, which works because a preview leaves no row behind
        // for the next one to meet.
        next_answer(action_path("cash_in", true), c.status, c.body);
        auto r = act("cash_in", kId, cash_in(), true);
        ASSERT_EQ(static_cast<bool>(r), c.ok) << c.status << " " << c.body;
        if (c.ok)
            EXPECT_EQ(*r, c.answer) << c.body;
        else
            EXPECT_EQ(r.error(), c.answer.get<std::string>()) << c.body;
    }
    EXPECT_TRUE(journal().empty());
}

TEST_F(WorkspaceAction, APreviewWithoutAnAnswerSaysSoAndJournalsNothing) {
    next(action_path("cash_in", true), sim::Fault::drop());
    auto r = act("cash_in", kId, cash_in(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNoAnswer);
    EXPECT_TRUE(journal().empty());
}

// ---- submissions and the journal ----------------------------------------------

TEST_F(WorkspaceAction, ASettledSubmissionIsJournalledAndAnsweredAgainWithoutARequest) {
    const Json payload{{"b", Json::array({1, "x"})}, {"a", "é"}};
    auto first = act("stock_adjustment", kId, payload);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["status"], "APPLIED");

    auto sent = posts_to(action_path("stock_adjustment"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Idempotency-Key"), kId);
    // The body sent and the payload in the journal are the same text, and that text is what a
    // later submission of this id is compared with.
    EXPECT_EQ(sent[0].body, write_json(payload));

    auto row = journal_row(kId);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, "stock_adjustment");
    EXPECT_EQ(row->payload, write_json(payload));
    EXPECT_EQ(row->status, "SYNCED");
    // The answer is stored as JSON text; the repeat below is read back from this column and must
    // equal the first answer.
    EXPECT_EQ(row->result, write_json(*first));
    EXPECT_TRUE(parse_rfc3339(row->created_at)) << row->created_at;

    // The same members in another order are the same payload.
    auto again = act("stock_adjustment", kId, Json::parse(R"({"a":"é","b":[1,"x"]})"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(posts_to(action_path("stock_adjustment")).size(), 1u);
    EXPECT_EQ(journal().size(), 1u);
}

TEST_F(WorkspaceAction, TheOutcomeOfEachAnswer) {
    struct Case {
        int status;
        std::string body;
        const char* word;
        std::optional<std::string> failure;  // nullopt: the answer is the command's answer
    };
    const std::string fallback = write_json(workspace::fallback_answer());
    // Under 200 or 201 the body must be an object with a status member, whatever its value: null
    // and REJECTED both settle the row, while the bare string "status" does not. A 409 becomes
    // CONFLICT. A 429 and the 5xx codes stay PENDING, so the same id can be sent again. The other
    // codes become FAILED_REVIEW; 599 and 600 mark the upper edge, the first still PENDING and the
    // second not.
    const std::vector<Case> cases = {
        {200, R"({"status":"APPLIED","x":1})", "SYNCED", std::nullopt},
        {201, R"({"status":null})", "SYNCED", std::nullopt},
        {200, R"({"status":"REJECTED","message":"no"})", "SYNCED", std::nullopt},
        {200, "{}", "PENDING", kIncomplete},
        {200, "[]", "PENDING", kIncomplete},
        {200, R"("status")", "PENDING", kIncomplete},
        {200, "{\"status\":", "PENDING", kIncomplete},
        {409, R"({"message":"Held by another till."})", "CONFLICT", "Held by another till."},
        {409, R"({"status":"x"})", "CONFLICT", kRejectedDefault},
        {429, R"({"message":"Slow down."})", "PENDING", "Slow down."},
        {500, "{}", "PENDING", kRejectedDefault},
        {503, "<html>", "PENDING", "Server response incomplete; retry the same operation."},
        {599, "{}", "PENDING", kRejectedDefault},
        {404, R"({"message":"Unknown."})", "FAILED_REVIEW", "Unknown."},
        {422, R"({"message":""})", "FAILED_REVIEW", ""},
        {400, "{}", "FAILED_REVIEW", kRejectedDefault},
        {302, "{}", "FAILED_REVIEW", kRejectedDefault},
        {600, "{}", "FAILED_REVIEW", kRejectedDefault},
    };
    for (const auto& c : cases) {
        // A row settled by one case would answer for the next, so the ids must differ.
        std::string id = platform::new_uuid();
        next_answer(action_path("cash_in"), c.status, c.body);
        auto r = act("cash_in", id, cash_in());
        auto row = journal_row(id);
        ASSERT_TRUE(row) << c.status << " " << c.body;
        EXPECT_EQ(row->status, c.word) << c.status << " " << c.body;
        auto parsed = read_json(c.body);
        // The result is stored even where the row stays PENDING: a readable body as write_json
        // writes it, an unreadable one as the fallback answer.
        EXPECT_EQ(row->result, parsed ? write_json(*parsed) : fallback) << c.status << " " << c.body;
        if (c.failure) {
            ASSERT_FALSE(r) << c.status << " " << c.body;
            EXPECT_EQ(r.error(), *c.failure) << c.status << " " << c.body;
        } else {
            ASSERT_TRUE(r) << c.status << " " << c.body << ": " << r.error();
            EXPECT_EQ(*r, *parsed);
        }
    }
}

TEST_F(WorkspaceAction, SettledRefusalsAreFinalAndAReusedIdIsRefused) {
    // Sets up the two final refusals, a CONFLICT row under kId and a FAILED_REVIEW row under the
    // other id. Both must then behave alike.
    next_answer(action_path("cash_in"), 409, R"({"message":"Conflict."})");
    ASSERT_FALSE(act("cash_in", kId, cash_in()));
    const std::string other = platform::new_uuid();
    next_answer(action_path("cash_in"), 422, R"({"message":"Refused."})");
    ASSERT_FALSE(act("cash_in", other, cash_in()));
    const auto before = journal();
    const auto sent = server.requests().size();

    // Two near misses of the payload: an added member whose value is null, and location_id as 1.0
    // instead of 1. Both count as different evidence, as does another kind with the payload
    // untouched.
    Json with_null = cash_in();
    with_null["extra"] = nullptr;
    Json renumbered = cash_in();
    renumbered["location_id"] = 1.0;
    for (const std::string& id : {std::string(kId), other}) {
        auto same = act("cash_in", id, cash_in());
        ASSERT_FALSE(same);
        // The evidence is compared before the status matters: the same kind and payload lead to
        // the review sentence, anything else to the sentence about different evidence, though the
        // row is the same.
        EXPECT_EQ(same.error(), kReview);
        for (auto [kind, payload] : {std::pair{"cash_in", with_null}, std::pair{"cash_in", renumbered},
                                     std::pair{"cash_out", cash_in()}}) {
            auto r = act(kind, id, payload);
            ASSERT_FALSE(r) << kind << " " << payload.dump();
            EXPECT_EQ(r.error(), kDifferent) << kind << " " << payload.dump();
        }
    }
    // Counts requests to any path, so a submission sent to the wrong place would show up too.
    EXPECT_EQ(server.requests().size(), sent);
    auto after = journal();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].status, before[i].status);
        EXPECT_EQ(after[i].result, before[i].result);
    }
}

TEST_F(WorkspaceAction, NumbersCompareInTheFormTheyWereWritten) {
    // 10 and 10.0 are equal numbers to the JSON library but not the same
    // payload text.
    EXPECT_EQ(Json(10), Json(10.0));
    EXPECT_NE(write_json(Json{{"q", 10}}), write_json(Json{{"q", 10.0}}));
    ASSERT_TRUE(act("cash_in", kId, Json::parse(R"({"q":10})")));
    auto r = act("cash_in", kId, Json::parse(R"({"q":10.0})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kDifferent);
    // Spaces disappear in parsing, so the text written from this payload is again the first one's,
    // and the settled row answers.
    EXPECT_TRUE(act("cash_in", kId, Json::parse(R"({ "q" : 10 })")));
}

// ---- retries ------------------------------------------------------------------

TEST_F(WorkspaceAction, ALostAnswerLeavesItPendingAndTheRetryIsTheSameOperation) {
    // The server carries the operation out; its answer never arrives.
    next(action_path("supplier_make_payment"), sim::Fault::drop().processed());
    auto lost = act("supplier_make_payment", kId, cash_in());
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), kNoAnswer);
    auto row = journal_row(kId);
    EXPECT_EQ(row->status, "PENDING");
    EXPECT_EQ(row->result, std::nullopt);

    auto retried = act("supplier_make_payment", kId, cash_in());
    ASSERT_TRUE(retried) << retried.error();
    auto sent = posts_to(action_path("supplier_make_payment"));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Idempotency-Key"), sent[0].header("Idempotency-Key"));
    EXPECT_EQ(sent[1].body, sent[0].body);

    // The server joins the two requests by their key: one operation with two deliveries, and the
    // retry receives the answer that was lost the first time.
    auto ops = server_operations(false);
    ASSERT_EQ(ops.size(), 1u) << "one operation at the server";
    EXPECT_EQ(ops[0].deliveries, 2);
    EXPECT_EQ(*retried, ops[0].answer);
    EXPECT_EQ(journal_row(kId)->status, "SYNCED");
}

TEST_F(WorkspaceAction, APendingAnswerKeepsItsResultUntilTheRetrySettlesIt) {
    next_answer(action_path("cash_in"), 503, R"({"message":"Busy."})");
    ASSERT_FALSE(act("cash_in", kId, cash_in()));
    EXPECT_EQ(journal_row(kId)->result, R"({"message":"Busy."})");
    // A retry that gets no answer keeps the last answer.
    next(action_path("cash_in"), sim::Fault::drop());
    ASSERT_FALSE(act("cash_in", kId, cash_in()));
    EXPECT_EQ(journal_row(kId)->status, "PENDING");
    EXPECT_EQ(journal_row(kId)->result, R"({"message":"Busy."})");
    auto r = act("cash_in", kId, cash_in());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(journal_row(kId)->status, "SYNCED");
    // Neither the 503 nor the drop was processed(), so the third try is the one the server carried
    // out.
    EXPECT_EQ(server_operations(false).size(), 1u);
}

TEST_F(WorkspaceAction, ARowLeftSyncingIsSentAgain) {
    // The payload has to be written exactly as a submission would write it; otherwise the row
    // would be refused as different evidence instead of being sent again.
    exec("INSERT INTO workspace_operations VALUES('" + std::string(kId) + "','cash_in','" + write_json(cash_in()) +
         "','SYNCING',NULL,'2026-01-01T00:00:00+00:00')");
    auto r = act("cash_in", kId, cash_in());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(journal_row(kId)->status, "SYNCED");
    // The retry goes on with the existing row; a replaced one would carry a new time.
    EXPECT_EQ(journal_row(kId)->created_at, "2026-01-01T00:00:00+00:00");
}

TEST_F(WorkspaceAction, ABodyCutShortIsAnIncompleteAnswer) {
    next(action_path("cash_in"), sim::Fault::stall_body(3, std::chrono::milliseconds(0)));
    auto r = act("cash_in", kId, cash_in());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kIncomplete);
    EXPECT_EQ(journal_row(kId)->status, "PENDING");
    EXPECT_EQ(journal_row(kId)->result, write_json(workspace::fallback_answer()));

    // The same cut under a preview is a success with the fallback answer: there is no row to keep
    // PENDING, and the body could not be read in either case.
    next(action_path("cash_in", true), sim::Fault::stall_body(3, std::chrono::milliseconds(0)));
    r = act("cash_in", kId, cash_in(), true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, workspace::fallback_answer());
}

// The limit is long enough for any head to arrive on a loaded machine; the
// server's delays outlast it (they end when the server stops).
TEST_F(WorkspaceAction, TheTimeLimitCountsAsNoAnswerBeforeTheHeadAndAsAnIncompleteBodyAfterIt) {
    s().services.server_timeout = std::chrono::milliseconds(2000);
    const auto forever = std::chrono::milliseconds(120'000);
    next(action_path("cash_in"), sim::Fault::delay_head(forever));
    auto r = act("cash_in", kId, cash_in());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNoAnswer);
    EXPECT_EQ(journal_row(kId)->status, "PENDING");

    // With an id of its own, the result checked below can come from this answer alone and not from
    // the try before it.
    const std::string other = platform::new_uuid();
    next(action_path("cash_in"), sim::Fault::stall_body(3, forever));
    r = act("cash_in", other, cash_in());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kIncomplete);
    EXPECT_EQ(journal_row(other)->status, "PENDING");
    EXPECT_EQ(journal_row(other)->result, write_json(workspace::fallback_answer()));
}

// Two submissions of one id overlap (a double click, a retry from Sync while
// the first still waits). The server holds the first one's fate until the
// second has had its own; then the first's arrives. A row one of them has
// settled stays settled, and an answer still finds a row the other left
// waiting.
TEST_F(WorkspaceAction, OverlappingSubmissionsNeverSetBackASettledRow) {
    const auto held = std::chrono::milliseconds(120'000);
    struct Case {
        const char* name;
        sim::Fault first;                  // held until the second has ended
        std::optional<sim::Fault> second;  // nullopt: answered at once
        const char* status;                // the row in the end
        bool settled;                      // with the server's answer as its result
    };
    // In the first four cases the second submission settles the row while the first still waits;
    // the late failure of the first must not turn SYNCED back into PENDING or replace the result.
    // In the last case the second is dropped and leaves the row PENDING, and the late answer of
    // the first must still settle it. With two drops the server carries nothing out, so there is
    // no answer and the result stays NULL.
    const std::vector<Case> cases = {
        {"body cut off, then answered", sim::Fault::stall_body(5, held), std::nullopt, "SYNCED", true},
        {"no answer, then answered", sim::Fault::drop().held(held), std::nullopt, "SYNCED", true},
        {"503, then answered", sim::Fault::status_code(503, R"({"message":"Busy."})").held(held), std::nullopt,
         "SYNCED", true},
        {"429, then answered", sim::Fault::status_code(429, R"({"message":"Slow down."})").held(held), std::nullopt,
         "SYNCED", true},
        {"both without an answer", sim::Fault::drop().held(held), sim::Fault::drop(), "PENDING", false},
        {"both answered", sim::Fault::delay_head(held), std::nullopt, "SYNCED", true},
        {"answered after the other's cut", sim::Fault::delay_head(held), sim::Fault::drop(), "SYNCED", true},
    };
    const std::string path = action_path("cash_in");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = platform::new_uuid();
        // A fault left over from the case before would otherwise meet the first request of this
        // one.
        server.clear_faults();
        // Faults are met in the order they are queued, so the first submission must reach the
        // server before the second is started.
        next(path, c.first);
        if (c.second) next(path, *c.second);
        const std::size_t before = posts_to(path).size();

        auto first = std::async(std::launch::async, [&] { return act("cash_in", id, cash_in()); });
        const bool arrived = server_has_requests(path.c_str(), before + 1);
        // The future from std::async waits for its task when it is destroyed. ASSERT_TRUE returns
        // from the test, so the holds are lifted before it; otherwise leaving could block on a
        // held request.
        if (!arrived) server.release_pauses();
        ASSERT_TRUE(arrived) << "the first submission never reached the server";
        (void)act("cash_in", id, cash_in());
        // The second submission has ended by now, so the fate of the first arrives at a row the
        // second has already written. The row is read only after get(), when both are done with
        // it.
        server.release_pauses();
        (void)first.get();

        ASSERT_EQ(posts_to(path).size(), before + 2);
        auto row = journal_row(id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, c.status);
        std::optional<std::string> answer;
        for (const auto& o : server_operations(false))
            if (o.idempotency_key == id) answer = write_json(o.answer);
        if (c.settled) {
            ASSERT_TRUE(answer) << "carried out at the server";
            EXPECT_EQ(row->result, answer);
        } else {
            EXPECT_EQ(row->result, std::nullopt);
        }

        // The journal answers from here on as it stands: a settled row
        // without a request, a waiting one by sending it again.
        const std::size_t sent = posts_to(path).size();
        auto again = act("cash_in", id, cash_in());
        ASSERT_TRUE(again) << again.error();
        // A settled row adds no request. A waiting one adds one, and as both faults are used up by
        // then, that request settles it.
        EXPECT_EQ(posts_to(path).size(), sent + (c.settled ? 0 : 1));
        EXPECT_EQ(journal_row(id)->status, "SYNCED");
    }
}

TEST_F(WorkspaceAction, AWriterCommittingMeanwhileIsWaitedFor) {
    // Another connection holds the write lock while the submission starts
    // and commits a change before letting go. A transaction that read first
    // and only then asked for the lock would find its reading stale and fail.
    auto other = db();
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(other.exec("INSERT INTO metadata(key,value) VALUES('elsewhere','1')"));
    // act keeps this thread waiting for the lock, so the commit has to come from another one. The
    // connection is not touched here until that thread has been joined.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(other.exec("COMMIT"));
    });
    auto r = act("cash_in", kId, cash_in());
    // Joined before the assertion, because ASSERT_TRUE may return and destroying a thread that is
    // still joinable ends the program.
    release.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(journal_row(kId)->status, "SYNCED");
}

// ---- damaged rows ---------------------------------------------------------------

TEST_F(WorkspaceAction, DamagedRowsAreRefusedAndLeftAsTheyWere) {
    struct Case {
        std::string values;  // the row's columns after the id, as SQL
        const char* sentence;
    };
    const std::string payload = "'" + write_json(cash_in()) + "'";
    // The first three rows are SYNCED with a result that is cut short, NULL or empty, so there is
    // no saved answer to give back. The other four have a blob in one column each: kind, result,
    // status and payload in turn. Those are PENDING or have an unreadable status, and are refused
    // instead of being sent again.
    const std::vector<Case> cases = {
        {"'cash_in'," + payload + ",'SYNCED','{\"status\":',''", "Saved result damaged."},
        {"'cash_in'," + payload + ",'SYNCED',NULL,''", "Saved result damaged."},
        {"'cash_in'," + payload + ",'SYNCED','',''", "Saved result damaged."},
        // Blobs are neither text nor NULL (a number would be stored as text).
        {"X'636173685f696e'," + payload + ",'PENDING',NULL,''", "Operation unavailable."},
        {"'cash_in'," + payload + ",'PENDING',X'7b7d',''", "Operation unavailable."},
        {"'cash_in'," + payload + ",X'50454e44494e47',NULL,''", "Operation unavailable."},
        {"'cash_in',X'7b7d','PENDING',NULL,''", "Operation unavailable."},
    };
    for (const auto& c : cases) {
        std::string id = platform::new_uuid();
        exec("INSERT INTO workspace_operations VALUES('" + id + "'," + c.values + ")");
        auto before = journal_row(id);
        auto r = act("cash_in", id, cash_in());
        ASSERT_FALSE(r) << c.values;
        EXPECT_EQ(r.error(), c.sentence) << c.values;
        auto after = journal_row(id);
        EXPECT_EQ(after->status, before->status);
        EXPECT_EQ(after->result, before->result);
    }
    // Covers the PENDING rows as well: a damaged row is not repaired by sending it.
    EXPECT_EQ(operation_requests(), 0u);
}

// ---- the access check and the register ------------------------------------------

TEST_F(WorkspaceAction, ARefusedAccessCheckJournalsNothing) {
    put_metadata("locked", true);
    auto r = act("cash_in", kId, cash_in());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "This device is no longer authorized. Contact an administrator.");
    // The access check comes before the journal, so a refused device leaves no row behind that
    // would later keep the register from closing.
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(operation_requests(), 0u);
}

TEST_F(WorkspaceAction, AnOperationNotSettledKeepsTheRegisterOpen) {
    open_register_locally();
    // A 422 leaves the row FAILED_REVIEW. Submitting the same id again would not send it, yet the
    // row still counts as unresolved and holds the register open, with the same sentence as a
    // rejected command in the queue.
    next_answer(action_path("cash_in"), 422, "{}");
    ASSERT_FALSE(act("cash_in", kId, cash_in()));
    auto r = f.call("close_register", Json{{"counted", "10"}, {"note", ""}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Synchronize and resolve every saved operation before closing the register.");
}

}  // namespace
}  // namespace ledora::test
