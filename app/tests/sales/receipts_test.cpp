/*
 * Checks printing a receipt through the calling window and opening a sale's final invoice through
 * the system's address opener. Printing works even on a locked device, while an invoice needs
 * access, a stored sale and an address below the server. The tests store sales with put_sale and
 * watch f.urls to see whether an address was really opened.
 */
#include "sales/receipts.h"

#include "sales_fixture.h"

namespace ledora::test {
namespace {

class CountingWindow final : public PageWindow {
public:
    explicit CountingWindow(bool works) : works_(works) {}
    bool print_page() override {
        ++prints;
        return works_;
    }
    int prints = 0;

private:
    bool works_;
};

class Receipts : public SalesFixture {
protected:
    // A null canonical makes a PENDING sale without that member at all; anything else makes a
    // SYNCED sale that carries it.
    void put_sale(const std::string& id, Json canonical) {
        Json sale{{"sale_uuid", id}, {"status", canonical.is_null() ? "PENDING" : "SYNCED"}};
        if (!canonical.is_null()) sale["canonical"] = canonical;
        put_row("sales", id, sale);
    }
    Result<Json> open_invoice(const std::string& id) { return f.call("final_invoice", Json{{"saleId", id}}); }
};

TEST_F(Receipts, PrintAsksTheCallingWindowWithoutAnyCheck) {
    put_metadata("locked", true);  // no access check stands in the way
    auto window = std::make_shared<CountingWindow>(true);
    CommandCall call;
    call.name = "print_receipt";
    call.window = window;
    // Starts as an error, so a command that never responds fails the check below. The answer is
    // read right after dispatch_command returns, so the response must have come by then.
    Result<Json> answer = fail("unanswered");
    call.respond = [&](Result<ledora::Answer> r) { answer = answer_value(std::move(r)); };
    ASSERT_TRUE(f.engine().dispatch_command(call));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(window->prints, 1);

    // A window that reports failure and a missing window give the same message.
    CountingWindow broken(false);
    EXPECT_EQ(sales::print_receipt(&broken).error(), "Printer could not be opened.");
    EXPECT_EQ(sales::print_receipt(nullptr).error(), "Printer could not be opened.");
}

TEST_F(Receipts, FinalInvoiceOpensOnlyAddressesBelowTheServer) {
    const std::string server = kServer;
    // The longer host begins with the full server address, so comparing prefixes alone would let
    // it pass; a slash must follow. That is also why the server alone is refused while the server
    // and a slash opens.
    struct Case {
        const char* name;
        Json canonical;
        const char* error;  // null: opened
    } cases[] = {
        {"pending sale", nullptr, "This sale is waiting to synchronize."},
        {"no address", Json{{"number", 5}}, "This sale is waiting to synchronize."},
        {"address not text", Json{{"final_invoice_url", 5}}, "This sale is waiting to synchronize."},
        {"longer host", Json{{"final_invoice_url", server + ".evil.test/invoice/1"}},
         "Invoice destination is outside this server."},
        {"server alone", Json{{"final_invoice_url", server}}, "Invoice destination is outside this server."},
        {"other scheme", Json{{"final_invoice_url", "http://ledora.example/invoice/1"}},
         "Invoice destination is outside this server."},
        {"below the server", Json{{"final_invoice_url", server + "/invoices/1.pdf"}}, nullptr},
        {"server and slash", Json{{"final_invoice_url", server + "/"}}, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = "sale-" + std::to_string(n++);
        put_sale(id, c.canonical);
        // f.urls keeps the addresses of earlier cases, so a refusal is seen by the count staying
        // the same.
        auto before = f.urls.opened().size();
        auto r = open_invoice(id);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(f.urls.opened().size(), before);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(r->is_null());
            EXPECT_EQ(f.urls.opened().back(), c.canonical["final_invoice_url"]);
        }
    }
}

TEST_F(Receipts, FinalInvoiceFindsTheSaleExactly) {
    put_sale("abc", Json{{"final_invoice_url", std::string(kServer) + "/i/1"}});
    // The id is matched with its case: "ABC" does not find "abc".
    EXPECT_EQ(open_invoice("ABC").error(), "Sale unavailable.");
    EXPECT_EQ(open_invoice("nothing").error(), "Sale unavailable.");
    // The sale and its address are good here, so the message can only come from the opener's
    // failure.
    f.urls.fail_next(true);
    EXPECT_EQ(open_invoice("abc").error(), "Invoice could not be opened.");
    put_metadata("locked", true);
    EXPECT_EQ(open_invoice("abc").error(), "This device is no longer authorized. Contact an administrator.");
}

}  // namespace
}  // namespace ledora::test
