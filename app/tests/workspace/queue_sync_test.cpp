// Offline purchases and returns against the simulated server: the evidence
// a return needs comes from the server's own sale source read on this
// device, and the next sync uploads the queued commands, which the server
// decides once.
#include "sales/sim_counter.h"
#include "workspace/queue.h"

#include <gtest/gtest.h>

#include <string>

namespace ledora::test {
namespace {

constexpr const char* kPurchaseId = "{7A6B5C4D-3E2F-4A1B-9C8D-7E6F5A4B3C2D}";
constexpr const char* kReturnId = "8b7c6d5e-4f3a-4b2c-8d1e-0f9a8b7c6d5e";

class OfflineOperationsOnTheServer : public ServerCounter {
protected:
    Result<Json> read_source(const Json& id) {
        auto r = f.call("workspace_read", Json{{"resource", "sale_source"}, {"params", {{"id", id}}}});
        if (!r) return r;
        return (*r)["data"];
    }
    Result<Json> queue_op(const char* kind, const std::string& id, const Json& input, const Json& source = nullptr) {
        return f.call("workspace_queue", Json{{"id", id}, {"input", input}, {"kind", kind}, {"source", source}});
    }
    static Json purchase_input() {
        return Json{{"lines", Json::array({Json{{"price", "2.5"}, {"quantity", "3"}, {"variation_id", 2}}})},
                    {"location_id", 1},
                    {"supplier_id", 1}};
    }
    static Json return_input(const Json& transaction_id) {
        return Json{{"lines", Json::array({Json{{"id", 1}, {"quantity", "1"}}})},
                    {"location_id", 1},
                    {"reason", "Wrong size"},
                    {"transaction_id", transaction_id}};
    }
    std::size_t decided(const std::string& type) {
        std::size_t n = 0;
        for (const auto& c : server.commands()) n += c.command_type == type;
        return n;
    }
};

TEST_F(OfflineOperationsOnTheServer, AQueuedPurchaseAndReturnAreUploadedByTheNextSyncAndDecidedOnce) {
    ASSERT_TRUE(open("100", 1));
    sell("2");
    ASSERT_TRUE(sync());
    ASSERT_EQ(server.sales().size(), 1u);
    const Json transaction_id = server.sales()[0]["transaction_id"];

    auto source = read_source(transaction_id);
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ((*source)["id"], transaction_id);
    ASSERT_TRUE((*source)["source_fingerprint"].is_string());

    // The queue needs nothing of the server.
    server.clear_requests();
    auto returned = queue_op(workspace::kSaleReturn, kReturnId, return_input(transaction_id), *source);
    ASSERT_TRUE(returned) << returned.error();
    EXPECT_EQ((*returned)["payload"]["source_fingerprint"], (*source)["source_fingerprint"]);
    auto bought = queue_op(workspace::kPurchaseCreate, kPurchaseId, purchase_input());
    ASSERT_TRUE(bought) << bought.error();
    EXPECT_EQ((*bought)["payload"]["total"], "7.5000");

    EXPECT_TRUE(server.requests().empty());
    // The server takes the purchase but its answer does not arrive as one:
    // the next pass sends it again.
    server.fail_commands(sim::Fault::status_code(503).processed(), 1, sim::CommandMatch{kPurchaseId, ""});
    auto first = sync();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(row(kReturnId).status, "SYNCED");
    EXPECT_EQ(row(kPurchaseId).status, "PENDING");
    auto second = sync();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(row(kPurchaseId).status, "SYNCED");

    EXPECT_EQ(decided("CREATE_CASH_PURCHASE"), 1u);
    EXPECT_EQ(decided("CREATE_SALE_RETURN"), 1u);
    auto purchase = server.command(kPurchaseId);
    ASSERT_TRUE(purchase);
    EXPECT_EQ(purchase->deliveries, 2);
    EXPECT_EQ(purchase->envelope, *bought);  // the envelope as queued, braces and all
    EXPECT_EQ(server.command(kReturnId)->envelope, *returned);
    EXPECT_EQ(row(kPurchaseId).server_result.value_or(nullptr), purchase->answer);

    // Settled rows are not sent again; the purchase came out of the till.
    server.clear_requests();
    ASSERT_TRUE(sync());
    EXPECT_EQ(sent(kCommandsPath), 0u);
    const auto session = server.register_session(metadata("register")["register_session_uuid"].get<std::string>());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->accepted_commands.size(), 3u);  // the sale, the return, the purchase
}

TEST_F(OfflineOperationsOnTheServer, ASourceWhoseNumbersThePageRewroteIsNotTheEvidence) {
    ASSERT_TRUE(open("100", 1));
    // The demo's sale INV-S9002 was written by the server with 10.0.
    auto source = read_source(9002);
    ASSERT_TRUE(source) << source.error();
    ASSERT_TRUE((*source)["lines"][0]["discount_percent"].is_number_float());
    Json rewritten = *source;
    rewritten["lines"][0]["discount_percent"] = 10;  // what a page's number becomes
    auto refused = queue_op(workspace::kSaleReturn, kReturnId, return_input(9002), rewritten);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Return source differs from saved server evidence.");

    auto queued = queue_op(workspace::kSaleReturn, kReturnId, return_input(9002), *source);
    ASSERT_TRUE(queued) << queued.error();
    ASSERT_TRUE(sync());
    EXPECT_EQ(row(kReturnId).status, "SYNCED");
    EXPECT_EQ(decided("CREATE_SALE_RETURN"), 1u);
}

TEST_F(OfflineOperationsOnTheServer, ASourceReadWithTheIdAsTextIsNoEvidenceForANumber) {
    ASSERT_TRUE(open("100", 1));
    auto source = read_source("9001");
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ((*source)["id"], 9001);
    auto r = queue_op(workspace::kSaleReturn, kReturnId, return_input(9001), *source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Original sale must be cached on this device.");
}

}  // namespace
}  // namespace ledora::test
