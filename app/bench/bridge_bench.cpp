// The page's first `state` call over a long history in WebKit's own
// JavaScript engine: the shipped bridge script in a bare JavaScriptCore
// context, posting to a stand-in of the window's message handler that
// answers through the same page-call code as the window and makes each reply
// a JavaScript string from its bytes, as the window does. The answer comes in
// one text or in parts of a given limit. Times in ms.
//
//   first_call/<N>k/<limit>  N thousand sales, each with its command (about
//                            7 KB together), `limit` the part limit in MiB
//                            or "whole" for one text: from invoke to the
//                            value (p50, p99); posts the calls the page made;
//                            peak_mb the most the process held above what it
//                            held before the call (resident), x_answer that
//                            over the answer's size; bare_p50 JSON.parse of
//                            the whole text, already a string, in a context
//                            of its own; x_bare p50 over bare_p50.
#include "bench_support.h"

#include "base/json.h"
#include "pagehost/shaped_json.h"
#include "shell/bridge_protocol.h"
#include "shell/page_call.h"

#include <jsc/jsc.h>

#include <fstream>
#include <string>
#include <vector>

namespace ledora::bench {
namespace {

// A whole answer of `n` sales and their commands, with its seams, as the
// snapshot writes it.
std::string whole_answer(std::int64_t n, std::vector<JsonText::Seams>& seams) {
    Json line = {{"product_id", 1001}, {"variation_id", 2001}, {"name", "Organic produce item"}, {"sku", "SKU-1001"},
                 {"barcode", "5012345678901"}, {"quantity", "1.0000"}, {"unit_price", "12.5000"},
                 {"discount_type", "fixed"}, {"discount_amount", "0.0000"}, {"tax_rate", "20.0000"},
                 {"tax_amount", "2.0833"}, {"line_total", "12.5000"}, {"notes", ""}, {"price_override", nullptr}};
    Json sale = {{"offline_reference", "B000000"}, {"status", "SYNCED"}, {"created_at", "2031-05-03T10:00:00Z"},
                 {"customer", {{"id", 1}, {"name", "Walk-In Customer"}, {"is_default", true}}},
                 {"lines", Json::array({line, line, line, line, line, line})},
                 {"totals", {{"subtotal", "75.0000"}, {"tax", "12.5000"}, {"total", "75.0000"}}},
                 {"payment", {{"tendered", "100.0000"}, {"change", "25.0000"}}}};
    std::string text = R"({"authorized":true,"commands":[)";
    seams.assign({{"commands", {}}, {"drafts", {}}, {"sales", {}}});
    for (std::int64_t i = 0; i < n; ++i) {
        if (i > 0) text += ',';
        seams[0].at.push_back(text.size());
        sale["sale_uuid"] = "00000001-0000-4000-8000-" + std::to_string(100000000000 + i);
        text += write_json(Json{{"command", {{"command_type", "CREATE_CASH_SALE"}, {"payload", sale}}},
                                {"server_result", {{"sale", sale}, {"status", "SYNCED"}}},
                                {"status", "SYNCED"}});
    }
    text += R"(],"drafts":[],"sales":[)";
    for (std::int64_t i = 0; i < n; ++i) {
        if (i > 0) text += ',';
        seams[2].at.push_back(text.size());
        sale["sale_uuid"] = "00000001-0000-4000-8000-" + std::to_string(100000000000 + i);
        text += write_json(sale);
    }
    text += R"(],"server":"https://ledora.example.com"})";
    return text;
}

std::int64_t status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
    return 0;
}

// The window's message handler, stood in: every post is one page call.
struct Handler {
    JSCContext* context = nullptr;
    std::size_t limit = 0;
    const std::string* whole = nullptr;
    const std::vector<JsonText::Seams>* seams = nullptr;
    int posts = 0;
};

JSCValue* post(const char* message, gpointer data) {
    auto& h = *static_cast<Handler*>(data);
    ++h.posts;
    auto call = shell::parse_page_call(message ? message : "");
    std::optional<JsonText> envelope;
    shell::PageCallTransport transport;
    transport.part_limit = h.limit;
    transport.reply = [&envelope](Result<Answer> answer) { envelope = shell::reply_envelope(std::move(answer)); };
    if (!call) {
        transport.reply(fail(call.error()));
    } else {
        shell::run_page_call(
            [&h](CommandCall command) {
                JsonText text{std::string(*h.whole)};
                text.set_seams(*h.seams);
                text.set_revision({"r1", false});
                command.respond(Answer(std::move(text)));
                return true;
            },
            std::move(*call), std::move(transport));
    }
    auto kept = new JsonText(std::move(*envelope));
    GBytes* bytes = g_bytes_new_with_free_func(kept->view().data(), kept->size(),
                                               [](gpointer p) { delete static_cast<JsonText*>(p); }, kept);
    JSCValue* value = jsc_value_new_string_from_bytes(h.context, bytes);
    g_bytes_unref(bytes);
    return value;
}

std::string evaluate(JSCContext* context, const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size()));
    if (JSCException* exception = jsc_context_get_exception(context))
        throw std::runtime_error(std::string("script: ") + jsc_exception_get_message(exception));
    char* text = jsc_value_to_string(value);
    std::string out = text ? text : "";
    g_free(text);
    g_object_unref(value);
    return out;
}

constexpr const char* kHarness = R"js(
globalThis.window = globalThis;
window.webkit = { messageHandlers: { ledora: { postMessage: (message) => nativePost(message) } } };
)js";

void BM_FirstCall(benchmark::State& state, std::int64_t n, std::size_t limit_mib) {
    std::vector<JsonText::Seams> seams;
    const std::string whole = whole_answer(n, seams);
    const std::string script(shell::window_bridge_script());
    std::vector<double> ms, bare;
    std::int64_t peak_kb = 0;
    int posts = 0;
    for (auto _ : state) {
        Handler h;
        h.limit = limit_mib == 0 ? whole.size() + 1 : limit_mib << 20;
        h.whole = &whole;
        h.seams = &seams;
        JSCContext* context = jsc_context_new();
        h.context = context;
        JSCValue* native = jsc_value_new_function(context, "nativePost", G_CALLBACK(post), &h, nullptr,
                                                  JSC_TYPE_VALUE, 1, G_TYPE_STRING);
        jsc_context_set_value(context, "nativePost", native);
        g_object_unref(native);
        evaluate(context, kHarness);
        evaluate(context, script);
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const std::int64_t before = status_kb("VmRSS:");
        auto t = Clock_::now();
        evaluate(context, "ledoraBridge.invoke('state').then((v) => { globalThis.rows = v.sales.length; }, "
                          "(e) => { globalThis.rows = String(e); })");
        const double took = ms_since(t);
        peak_kb = std::max(peak_kb, status_kb("VmHWM:") - before);
        const std::string rows = evaluate(context, "String(globalThis.rows)");
        if (rows != std::to_string(n)) throw std::runtime_error("the page holds " + rows + " sales");
        posts = h.posts;
        ms.push_back(took);
        state.SetIterationTime(took / 1000.0);
        g_object_unref(context);

        // Bare: the same text parsed, already a string in a context of its own.
        JSCContext* plain = jsc_context_new();
        GBytes* bytes = g_bytes_new_static(whole.data(), whole.size());
        JSCValue* text = jsc_value_new_string_from_bytes(plain, bytes);
        g_bytes_unref(bytes);
        jsc_context_set_value(plain, "text", text);
        g_object_unref(text);
        auto p = Clock_::now();
        evaluate(plain, "JSON.parse(text).sales.length");
        bare.push_back(ms_since(p));
        g_object_unref(plain);
    }
    report(state, "", ms);
    report(state, "bare_", bare);
    state.counters["posts"] = posts;
    state.counters["answer_mb"] = static_cast<double>(whole.size()) / 1e6;
    state.counters["peak_mb"] = static_cast<double>(peak_kb) * 1024 / 1e6;
    state.counters["x_answer"] = static_cast<double>(peak_kb) * 1024 / static_cast<double>(whole.size());
    const double bare50 = percentile(bare, 0.5);
    state.counters["x_bare"] = bare50 > 0 ? percentile(ms, 0.5) / bare50 : 0;
}

// The page host's shaping of a long reply (its objects' keys written once):
// the whole answer of `n` sales in one text, on one thread. mb_s its rate;
// x_bytes what is sent over the plain text's length.
void BM_Shaped(benchmark::State& state, std::int64_t n) {
    std::vector<JsonText::Seams> seams;
    const std::string whole = whole_answer(n, seams);
    std::vector<double> ms;
    std::size_t length = 0;
    for (auto _ : state) {
        auto t = Clock_::now();
        auto shaped = pagehost::shaped_json(whole);
        const double took = ms_since(t);
        if (!shaped) throw std::runtime_error("the answer was left plain");
        length = shaped->size();
        ms.push_back(took);
        state.SetIterationTime(took / 1000.0);
    }
    report(state, "", ms);
    const double p50 = percentile(ms, 0.5);
    state.counters["mb_s"] = p50 > 0 ? static_cast<double>(whole.size()) / 1e3 / p50 : 0;
    state.counters["x_bytes"] = static_cast<double>(length) / static_cast<double>(whole.size());
}

}  // namespace
}  // namespace ledora::bench

int main(int argc, char** argv) {
    using namespace ledora::bench;
    for (std::int64_t n : {10'000, 30'000})
        for (std::size_t limit : {0, 64, 16, 8, 4, 2, 1})
            register_timed("first_call/" + std::to_string(n / 1000) + "k/" + (limit ? std::to_string(limit) : "whole"),
                           3, BM_FirstCall, n, limit);
    register_timed("shaped/10k", 5, BM_Shaped, 10'000);
    return run_registered(argc, argv);
}
