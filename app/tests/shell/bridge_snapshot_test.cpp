// The state snapshot through the bridge that ships: the bridge script in a
// bare JavaScriptCore context, posting to a stand-in of the window's message
// handler that hands each call to the engine through the page-call code both
// transports use. After each refresh the page holds what the engine answers
// whole, whatever was done to the file, and no message is longer than a part.
#include "sales/sales_fixture.h"
#include "shell/bridge_protocol.h"
#include "shell/page_call.h"
#include "support/database_copies.h"
#include "support/js_context.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <future>
#include <string>
#include <vector>

namespace ledora::test {
namespace {

// Test bed for the page's side of the bridge. A script calls ledoraBridge.invoke, the bridge posts
// a message, nativePost lands in post(), and the engine's envelope goes back as a string. On the
// way post() notes the envelope's head and size, which is how the tests tell what changed from a
// whole answer and measure the messages.
class SnapshotThroughTheBridge : public SalesFixture {
protected:
    void SetUp() override {
        context_ = jsc_context_new();
        // `this` travels as the callback's user data, since post() is static and gets the fixture
        // back from that pointer. The one string parameter is the page's message.
        JSCValue* native = jsc_value_new_function(context_, "nativePost", G_CALLBACK(&SnapshotThroughTheBridge::post),
                                                  this, nullptr, JSC_TYPE_VALUE, 1, G_TYPE_STRING);
        jsc_context_set_value(context_, "nativePost", native);
        g_object_unref(native);
        // A bare context has no window, so the global object stands in for it. The message handler
        // is put in place before the bridge script is run.
        run("globalThis.window = globalThis;"
            "window.webkit = { messageHandlers: { ledora: { postMessage: (message) => nativePost(message) } } };");
        run(std::string(shell::window_bridge_script()));
    }
    void TearDown() override { g_object_unref(context_); }

    // One post of the page: the engine's reply envelope, as a string.
    static JSCValue* post(const char* message, gpointer data) {
        auto& self = *static_cast<SnapshotThroughTheBridge*>(data);
        // The reply may come from another thread, so the page's post waits for it in get() below.
        // The promise is a local captured by reference, so this function must not return before
        // the reply has been given.
        std::promise<JsonText> replied;
        // A string cannot be made from a null pointer, so a null message is parsed as empty text.
        auto call = shell::parse_page_call(message ? message : "");
        shell::PageCallTransport transport;
        transport.reply = [&replied](Result<Answer> answer) { replied.set_value(shell::reply_envelope(std::move(answer))); };
        // A message that does not parse is answered through the same reply function; without that
        // answer get() would wait for ever.
        if (!call) {
            transport.reply(fail(call.error()));
        } else {
            shell::run_page_call([&self](CommandCall command) { return self.f.engine().dispatch_command(std::move(command)); },
                                 std::move(*call), std::move(transport));
        }
        JsonText envelope = replied.get_future().get();
        // Sixteen characters are enough to recognise the nine of {"delta": and spare keeping
        // envelopes that run to megabytes in all.
        self.replies.emplace_back(envelope.view().substr(0, 16));
        self.sizes.push_back(envelope.size());
        GBytes* bytes = g_bytes_new(envelope.view().data(), envelope.size());
        JSCValue* value = jsc_value_new_string_from_bytes(self.context_, bytes);
        g_bytes_unref(bytes);
        return value;
    }

    std::string run(const std::string& script) { return evaluate_json(context_, script); }

    // The page refreshes, and then holds the engine's whole answer. The
    // replies of this refresh are left in `replies` and `sizes`.
    void refresh() {
        replies.clear();
        sizes.clear();
        // Either outcome lands in `held`. A rejected call leaves a string there, which the
        // is_object check below reports with its text.
        run("ledoraBridge.invoke('state').then((v) => { globalThis.held = v; }, (e) => { globalThis.held = String(e); })");
        auto held = read_json(run("held"));
        ASSERT_TRUE(held);
        // Asked of the engine directly, not through the bridge, so the comparison does not depend
        // on what the page held before.
        auto whole = f.call_answer("state");
        ASSERT_TRUE(whole) << whole.error();
        auto expected = read_json(std::get<JsonText>(*whole).view());
        ASSERT_TRUE(expected);
        ASSERT_TRUE(held->is_object()) << *held;
        // Equal size and an equal value under each expected key make the two objects equal. Going
        // key by key, a failure names the key that differs instead of printing two snapshots.
        EXPECT_EQ(held->size(), expected->size());
        for (const auto& [key, value] : expected->items()) EXPECT_TRUE((*held)[key] == value) << key;
    }

    // Looks at the first envelope of the latest refresh; with no reply at all it answers false.
    bool answered_with_what_changed() const { return !replies.empty() && replies[0].starts_with("{\"delta\":"); }

    // Saves a new draft and pays that one, so repeated calls keep adding sales.
    void pay_one() { ASSERT_TRUE(f.call("pay", Json{{"draftId", (*save({{2, "1"}}))["id"]}, {"cash", "5"}})); }

    JSCContext* context_ = nullptr;
    std::vector<std::string> replies;
    std::vector<std::size_t> sizes;
};

// After either change the log's numbers run past the last one the page has seen, yet they stand
// for other entries. The number alone would make a delta look possible, so the test demands the
// whole answer.
TEST_F(SnapshotThroughTheBridge, ACopyPutBackOrALogMadeAgainGetsTheWholeAnswer) {
    struct Case {
        const char* what;
        void (*change)(store::Connection& db, const std::filesystem::path& file, const std::filesystem::path& copy,
                       std::int64_t seq);
    };
    const Case cases[] = {
        {"an older copy put back, then more sales than it is behind",
         [](store::Connection& db, const std::filesystem::path& file, const std::filesystem::path& copy,
            std::int64_t seq) {
             ASSERT_NO_FATAL_FAILURE(copy_database(copy, file));
             ASSERT_NO_FATAL_FAILURE(sell_past(db, seq));
         }},
        {"the log dropped and made again under its origin, then more sales than it had entries",
         [](store::Connection& db, const std::filesystem::path&, const std::filesystem::path&, std::int64_t seq) {
             ASSERT_NO_FATAL_FAILURE(remake_change_log(db));
             ASSERT_NO_FATAL_FAILURE(sell_past(db, seq));
         }},
    };
    ready_to_sell();
    int n = 0;
    // The cases run one after the other on the same database, hence the numbered copies.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(pay_one());
        ASSERT_NO_FATAL_FAILURE(refresh());
        const auto copy = f.app_data() / ("copy-" + std::to_string(n++) + ".sqlite3");
        // Taken before the next two sales and the saved draft, so the copy is older than what the
        // page holds after the coming refresh.
        ASSERT_NO_FATAL_FAILURE(copy_database(s().database_path, copy));
        for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(pay_one());
        ASSERT_TRUE(save({{1, "2"}}));
        ASSERT_NO_FATAL_FAILURE(refresh());
        // Shows that an ordinary change is answered with a delta, so the whole answer further down
        // is due to the changed file or log.
        EXPECT_TRUE(answered_with_what_changed());
        {
            auto conn = db();
            // The highest number before the change, which sell_past then has to exceed.
            const std::int64_t seq = single_number(conn, "SELECT max(seq) FROM listing_changes");
            ASSERT_NO_FATAL_FAILURE(c.change(conn, s().database_path, copy, seq));
        }
        ASSERT_NO_FATAL_FAILURE(refresh());
        EXPECT_FALSE(answered_with_what_changed()) << replies[0];
        // And from there on, what changed again.
        ASSERT_NO_FATAL_FAILURE(pay_one());
        ASSERT_NO_FATAL_FAILURE(refresh());
        EXPECT_TRUE(answered_with_what_changed());
    }
}

// A pass that settles 3,000 sales of about 7 KB: what changed is tens of
// megabytes, and goes in parts no longer than the whole answer's.
TEST_F(SnapshotThroughTheBridge, ALongDeltaGoesInPartsOfTheLimit) {
    ready_to_sell();
    Json line = {{"product_id", 1001}, {"variation_id", 2001}, {"name", "Organic produce item"}, {"sku", "SKU-1001"},
                 {"barcode", "5012345678901"}, {"quantity", "1.0000"}, {"unit_price", "12.5000"},
                 {"discount_type", "fixed"}, {"discount_amount", "0.0000"}, {"tax_rate", "20.0000"},
                 {"tax_amount", "2.0833"}, {"line_total", "12.5000"}, {"notes", ""}, {"price_override", nullptr}};
    Json sale = {{"offline_reference", "B000000"}, {"status", "PENDING"}, {"created_at", "2031-05-03T10:00:00Z"},
                 {"customer", {{"id", 7}, {"name", "Walk-In Customer"}, {"is_default", true}}},
                 {"lines", Json::array()}, {"totals", {{"subtotal", "375.0000"}, {"total", "375.0000"}}}};
    // Twenty lines bring a sale to between 6,000 and 8,000 bytes; the lower figure is what the
    // total at the end is reckoned from.
    for (int i = 0; i < 20; ++i) sale["lines"].push_back(line);
    ASSERT_GT(write_json(sale).size(), 6000u);
    ASSERT_LT(write_json(sale).size(), 8000u);
    {
        auto conn = db();
        // One transaction around all 6,000 inserts, which would otherwise commit one by one.
        ASSERT_TRUE(conn.exec("BEGIN"));
        auto sales = store::Statement::prepare(conn, "INSERT INTO sales(id,payload) VALUES(?,?)");
        auto commands = store::Statement::prepare(
            conn, "INSERT INTO offline_commands(id,payload,status,created_at) VALUES(?,?,'PENDING','t')");
        ASSERT_TRUE(sales && commands);
        for (int i = 0; i < 3000; ++i) {
            // Starting at 100000000000 keeps the last group of the id at twelve digits, up to
            // 100000002999.
            const std::string id = "00000001-0000-4000-8000-" + std::to_string(100000000000 + i);
            sale["sale_uuid"] = id;
            ASSERT_TRUE(sales->reset() && sales->bind_text(1, id) && sales->bind_text(2, write_json(sale)) && sales->run());
            const std::string command = write_json(Json{{"command_type", "CREATE_CASH_SALE"}, {"payload", {{"sale_uuid", id}}}});
            ASSERT_TRUE(commands->reset() && commands->bind_text(1, "c" + id) && commands->bind_text(2, command) &&
                        commands->run());
        }
        ASSERT_TRUE(conn.exec("COMMIT"));
    }
    // Brings the page up to date with the pending sales, so that the later delta comes from the
    // two updates.
    ASSERT_NO_FATAL_FAILURE(refresh());
    // One more sale: what changed is short, and goes in one message.
    ASSERT_NO_FATAL_FAILURE(pay_one());
    ASSERT_NO_FATAL_FAILURE(refresh());
    ASSERT_TRUE(answered_with_what_changed());
    EXPECT_EQ(replies.size(), 1u);

    // Rewrites the payload of each sale in the table, so all 3,000 large ones count as changed.
    exec("UPDATE sales SET payload=json_set(payload,'$.status','SYNCED')");
    exec("UPDATE offline_commands SET status='SYNCED',server_result='{\"status\":\"SYNCED\"}'");
    ASSERT_NO_FATAL_FAILURE(refresh());
    ASSERT_TRUE(answered_with_what_changed());
    std::size_t total = 0;
    for (std::size_t size : sizes) {
        total += size;
        // A part, with its reply's wrapping.
        EXPECT_LE(size, shell::kAnswerPartLimit + kJsonPartRoom);
    }
    // At least 18,000,000 bytes: the changed sales really crossed the bridge in full.
    EXPECT_GT(total, 3000u * 6000u);
    // The fewest messages that could carry the total at the largest size allowed, rounded down.
    EXPECT_GE(replies.size(), total / (shell::kAnswerPartLimit + kJsonPartRoom));
}

}  // namespace
}  // namespace ledora::test
