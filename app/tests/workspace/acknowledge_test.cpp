// Acknowledgements of rejected commands against the simulated server: the
// id check, the request, the mark written only on JSON true, and what the
// mark does to the register close.
#include "store/store.h"
#include "workspace/acknowledge.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ledora::test {
namespace {

// Sends acknowledgements through the fixture and checks three places: the answer handed back, the
// requests and acknowledgements the simulated server recorded, and the metadata keys made of
// "acknowledged:" and the id. A fault is queued first and the call that should meet it follows.
// The register test carries the mark further, from the metadata through the count of blocking
// commands to close_register.
constexpr const char* kId = "5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a";
constexpr const char* kManager = "An authorized manager must review this confirmed rejection online.";
constexpr const char* kNotAcknowledged = "Review not acknowledged.";

class WorkspaceAcknowledge : public WorkspaceCounter {
protected:
    // Tied to the path of this one id, so it has to be queued before the acknowledge call that
    // should meet it.
    void next(const std::string& id, sim::Fault fault) { server.fail_next(kRejected + id, std::move(fault)); }
    void next_answer(const std::string& id, int status, std::string body) {
        next(id, sim::Fault::status_code(status, std::move(body)));
    }
    // EXPECT_TRUE reports a failed count but does not stop the helper; the -1 it then returns
    // cannot pass for the 0 or 1 the tests compare with.
    std::int64_t blocking() {
        auto conn = db();
        auto n = sales::count_blocking_commands(conn);
        EXPECT_TRUE(n);
        return n.value_or(-1);
    }
    // A queued command the server refused: FAILED_REVIEW, with its result.
    std::string rejected_command() {
        // The refusal is written straight into the row, so no sync or server fault is needed to
        // reach it.
        std::string id = queue_command(sales::kCreateCashSale, Json{{"sale_uuid", platform::new_uuid()}});
        exec("UPDATE offline_commands SET status='FAILED_REVIEW',server_result='{\"status\":\"NEEDS_ATTENTION\"}' "
             "WHERE id='" + id + "'");
        return id;
    }
};

TEST_F(WorkspaceAcknowledge, IdsOutsideTheAcceptedFormsAreRefusedBeforeAnything) {
    // A locked device is refused for a reason of its own; the identity sentence below shows that
    // the id is judged before that.
    put_metadata("locked", true);
    // In turn: a last digit that is not hexadecimal, one digit short, a trailing space, square
    // brackets, the urn prefix combined with braces, and nothing at all.
    for (const char* id : {"5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5g", "5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5",
                           "5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a ", "[5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a]",
                           "urn:uuid:{5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a}", ""}) {
        auto r = acknowledge(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), "Invalid command identity.") << id;
    }
    EXPECT_EQ(operation_requests(), 0u);
    EXPECT_TRUE(acknowledgement_keys().empty());
}

TEST_F(WorkspaceAcknowledge, AConfirmedAcknowledgementIsMarkedAndTheAnswerPassedOn) {
    auto r = acknowledge(kId, "");
    ASSERT_TRUE(r) << r.error();
    auto sent = posts_to(std::string(kRejected) + kId);
    ASSERT_EQ(sent.size(), 1u);
    // An empty reason is still sent as a member, not left out.
    EXPECT_EQ(sent[0].body, R"({"reason":""})");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + credential()->secret);
    // Unlike a workspace action, this request carries no key; the id in its path names the
    // command.
    EXPECT_EQ(sent[0].header("Idempotency-Key"), std::nullopt);
    ASSERT_EQ(server.acknowledgements().size(), 1u);
    EXPECT_EQ((*r)["acknowledged"], true);
    EXPECT_EQ((*r)["command_uuid"], kId);
    EXPECT_EQ(metadata_text(std::string("acknowledged:") + kId), "true");
    // Confirmed again: the mark stays true.
    ASSERT_TRUE(acknowledge(kId));
    EXPECT_EQ(acknowledgement_keys(), std::vector<std::string>{std::string("acknowledged:") + kId});
}

TEST_F(WorkspaceAcknowledge, AMarkedCommandIsNotSentAgain) {
    // A mark that is not true marks nothing: that one is sent.
    put_metadata(std::string("acknowledged:") + kId, false);
    ASSERT_TRUE(acknowledge(kId, "Price rise approved"));
    ASSERT_EQ(server.acknowledgements().size(), 1u);
    // Once marked, the reason plays no part: a new text is neither sent nor refused, and the
    // answer has just these two members.
    for (const char* reason : {"Price rise approved", "Again, after a restart"}) {
        auto again = acknowledge(kId, reason);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, (Json{{"acknowledged", true}, {"command_uuid", kId}}));
    }
    EXPECT_EQ(posts_to(std::string(kRejected) + kId).size(), 1u);
    EXPECT_EQ(server.acknowledgements().size(), 1u) << "the server records one acknowledgement";
    EXPECT_EQ(metadata_text(std::string("acknowledged:") + kId), "true");
    // Another text of the same UUID is another mark, asked for on its own.
    ASSERT_TRUE(acknowledge("{" + std::string(kId) + "}"));
    EXPECT_EQ(server.acknowledgements().size(), 2u);
}

TEST_F(WorkspaceAcknowledge, OnlyJsonTrueWritesTheMark) {
    struct Case {
        int status;
        std::string body;
        const char* sentence;
    };
    // The status is judged first: the 403 says acknowledged true and brings a message, yet gives
    // the fixed sentence, and the 500 does too although its body does not parse. Under 200 an
    // unreadable body is incomplete, and a readable one must be an object holding the boolean
    // true: the string, the number 1 and an array around the right object all fail.
    const std::vector<Case> cases = {
        {200, R"({"acknowledged":"true"})", kNotAcknowledged},
        {200, R"({"acknowledged":1})", kNotAcknowledged},
        {200, R"({"acknowledged":false})", kNotAcknowledged},
        {200, R"({"acknowledged":null})", kNotAcknowledged},
        {200, R"({"status":"ok"})", kNotAcknowledged},
        {200, R"([{"acknowledged":true}])", kNotAcknowledged},
        {200, "true", kNotAcknowledged},
        {200, "{\"acknowledged\":tr", "Review result incomplete."},
        {200, "", "Review result incomplete."},
        {403, R"({"acknowledged":true,"message":"Managers only."})", kManager},
        {409, "{}", kManager},
        {500, "not json", kManager},
        {302, "{}", kManager},
    };
    for (const auto& c : cases) {
        next_answer(kId, c.status, c.body);
        auto r = acknowledge(kId);
        ASSERT_FALSE(r) << c.status << " " << c.body;
        EXPECT_EQ(r.error(), c.sentence) << c.status << " " << c.body;
    }
    // One look after the loop is enough: a mark from an earlier case would still be there, and
    // would have answered the later ones with success.
    EXPECT_TRUE(acknowledgement_keys().empty());
}

// The limit is long enough for any head to arrive on a loaded machine; the
// server's delays outlast it (they end when the server stops).
TEST_F(WorkspaceAcknowledge, NoAnswerWithinTheLimitMeansConnectFirst) {
    s().services.server_timeout = std::chrono::milliseconds(2000);
    const auto forever = std::chrono::milliseconds(120'000);
    next(kId, sim::Fault::drop());
    auto r = acknowledge(kId);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Connect to acknowledge a confirmed rejection.");
    next(kId, sim::Fault::delay_head(forever));
    r = acknowledge(kId);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Connect to acknowledge a confirmed rejection.");
    // Once the head has arrived the sentence changes: a body that breaks off at once and one that
    // stalls past the limit are both incomplete results, not missing connections.
    for (auto stall : {std::chrono::milliseconds(0), forever}) {
        next(kId, sim::Fault::stall_body(3, stall));
        r = acknowledge(kId);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Review result incomplete.");
    }
    EXPECT_TRUE(acknowledgement_keys().empty());
}

TEST_F(WorkspaceAcknowledge, EveryAcceptedFormTravelsAsOnePathSegment) {
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"{5B2A9C1E-7D3F-4E8A-9B6C-0F1E2D3C4B5A}", "%7B5B2A9C1E-7D3F-4E8A-9B6C-0F1E2D3C4B5A%7D"},
        {"urn:uuid:5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a", "urn:uuid:5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a"},
        {"5b2a9c1e7d3f4e8a9b6c0f1e2d3c4b5a", "5b2a9c1e7d3f4e8a9b6c0f1e2d3c4b5a"},
    };
    for (const auto& [id, segment] : forms) {
        ASSERT_TRUE(acknowledge(id)) << id;
        // Found by the plain id, while target holds the path as it travelled: braces become %7B
        // and %7D, colons and capitals stay.
        auto sent = posts_to(kRejected + id);
        ASSERT_EQ(sent.size(), 1u) << id;
        EXPECT_EQ(sent[0].target, kRejected + segment);
        EXPECT_EQ(metadata_text("acknowledged:" + id), "true") << id;
    }
    auto acks = server.acknowledgements();
    ASSERT_EQ(acks.size(), forms.size());
    for (std::size_t i = 0; i < forms.size(); ++i) EXPECT_EQ(acks[i].command_id, forms[i].first);
}

TEST_F(WorkspaceAcknowledge, TheMarkReleasesTheRegisterCloseOnlyUnderTheQueuesOwnId) {
    open_register_locally();
    const std::string id = rejected_command();
    ASSERT_EQ(blocking(), 1);
    // Tried at three stages below; it may succeed only at the last, when no blocking command is
    // left.
    auto close = [&] { return f.call("close_register", Json{{"counted", "10"}, {"note", ""}}); };
    auto refused = close();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Synchronize and resolve every saved operation before closing the register.");

    // The same UUID in capitals or braces is another text: nothing released.
    std::string upper = id;
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(acknowledge(upper));
    ASSERT_TRUE(acknowledge("{" + id + "}"));
    EXPECT_EQ(blocking(), 1);
    EXPECT_FALSE(close());

    // A refused acknowledgement releases nothing either.
    next_answer(id, 200, R"({"acknowledged":"true"})");
    ASSERT_FALSE(acknowledge(id));
    EXPECT_EQ(blocking(), 1);

    ASSERT_TRUE(acknowledge(id));
    EXPECT_EQ(blocking(), 0);
    // The count dropped to 0 through the mark, not through a change of status.
    EXPECT_EQ(row(id).status, "FAILED_REVIEW") << "the queued command itself is unchanged";
    auto closed = close();
    EXPECT_TRUE(closed) << closed.error();
}

TEST_F(WorkspaceAcknowledge, AnAcceptedCommandHasNoRejectionToAcknowledge) {
    // The server's own business: a command it accepted cannot be acknowledged.
    const std::string id = queue_sale(platform::new_uuid(), Json{{"lines", Json::array()}});
    // The sync has to come first: it is what gives the server an accepted command to refuse the
    // acknowledgement of.
    ASSERT_TRUE(sync());
    ASSERT_TRUE(server.command(id));
    auto r = acknowledge(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kManager);
    EXPECT_TRUE(acknowledgement_keys().empty());
}

}  // namespace
}  // namespace ledora::test
