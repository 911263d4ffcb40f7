// The real window under a display (ctest runs these under xvfb-run): the
// asset scheme as WebKit sees it, the script bridge end to end with its
// channel, navigation and new windows, and printing. Without a display they
// are skipped.
#include "shell/asset_table.h"
#include "shell/context.h"
#include "shell/shell.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"

namespace ledora::shell {
namespace {

// What the stand-in command handler saw; shared with worker threads.
struct Recorder {
    std::mutex mutex;
    // Every call's name, unknown commands included, in the order handled. Written under `mutex`,
    // so a test must hold the lock to read it.
    std::vector<std::string> calls;
    // Stays true once a single call has come in before `setup_done`, so checking it in one test
    // covers the calls of all tests run before it.
    bool call_before_setup = false;
    std::shared_ptr<Channel> held_channel;
    Responder held_responder;
    // -1 until the `late` command's thread has tried its send, then 0 for a refused send or 1 for
    // one that was taken.
    std::atomic<int> late_send_result{-1};
    std::atomic<bool> setup_done{false};
    std::atomic<bool> setup_on_loop_thread{false};
};

// A function-local static: the handler, its worker threads and the tests all reach the same
// record, and the language makes its first construction safe between threads.
Recorder& recorder() {
    static Recorder r;
    return r;
}

// Commands of the stand-in handler:
//   echo         (window) answers its arguments
//   stream       (task) sends n messages {"i": 0..n-1} on onEvent, then answers
//                {"sent": how many sends succeeded}, with "pad": that many
//                "x" and then "é", U+2028 and an emoji, when asked for
//   refuse       (window) fails with a sentence
//   channels     (window) answers whether onEvent's id and a made-up id give handles
//   hold         (task) keeps its channel and its responder for the test
//   late         (task) answers, then tries a send (recorded)
//   print        (window) runs the page's print
bool handle(CommandCall call) {
    // Returning false says the name is no command here, which the page sees as a "not found"
    // rejection. Returning true promises an answer, given here or later through a copy of
    // `call.respond`.
    Recorder& r = recorder();
    {
        // The lock ends with this block, before the command is chosen: `hold` takes the same
        // non-recursive mutex further down and would deadlock if it were still held.
        std::lock_guard lock(r.mutex);
        r.calls.push_back(call.name);
        if (!r.setup_done) r.call_before_setup = true;
    }
    // Holds `call` by reference, so it may run only before `handle` returns. Worker threads are
    // given the handle it found, not this lambda. A missing key or an argument of another shape
    // gives null.
    auto channel_of = [&call](const char* key) -> std::shared_ptr<Channel> {
        auto it = call.args.find(key);
        if (it == call.args.end() || !it->is_object() || !it->contains("__channel")) return nullptr;
        return call.channel((*it)["__channel"].get<std::int64_t>());
    };
    if (call.name == "echo") {
        call.respond(call.args);
    } else if (call.name == "refuse") {
        call.respond(fail("The drawer is stuck."));
    } else if (call.name == "channels") {
        bool passed = channel_of("onEvent") != nullptr;
        // An id no page was given, to show that a number alone does not yield a handle.
        bool made_up = call.channel(987654) != nullptr;
        call.respond(Json{{"passed", passed}, {"made_up", made_up}});
    } else if (call.name == "stream") {
        auto channel = channel_of("onEvent");
        int n = call.args.value("n", 0);
        size_t pad = call.args.value("pad", size_t{0});
        // The thread outlives `handle`, so it captures copies of all it uses and nothing of `call`
        // itself. Sends and answer leave from this one thread, which fixes the order the page is
        // expected to see.
        std::thread([channel, n, pad, respond = call.respond] {
            int sent = 0;
            for (int i = 0; i < n; ++i)
                if (channel && channel->send(Json{{"i", i}})) ++sent;
            Json answer{{"sent", sent}};
            // After the x's come 2, 3 and 4 bytes of UTF-8, so the text is `pad` + 9 bytes long
            // here, though JavaScript counts `pad` + 4 units.
            if (pad) answer["pad"] = std::string(pad, 'x') + "\u00e9\u2028\U0001F600";
            respond(std::move(answer));
        }).detach();
    } else if (call.name == "hold") {
        // No answer is given, so the page's promise stays pending. Both fields are set under one
        // lock: a test that sees the channel also finds the responder.
        std::lock_guard lock(r.mutex);
        r.held_channel = channel_of("onEvent");
        r.held_responder = call.respond;
    } else if (call.name == "late") {
        auto channel = channel_of("onEvent");
        std::thread([channel, respond = call.respond] {
            respond(Json("answered"));
            // `&&` binds tighter than `?:`, so this stores 1 only for a send that succeeded. It is
            // stored last, as the test waits for it to leave -1.
            recorder().late_send_result = channel && channel->send(Json("too late")) ? 1 : 0;
        }).detach();
    } else if (call.name == "print") {
        // Without a window the answer is false and nothing is printed.
        call.respond(Json(call.window && call.window->print_page()));
    } else {
        return false;
    }
    return true;
}

// One application and one page serve the whole suite. Page globals, counters and the print handler
// carry over from test to test, so a test compares with a value it took earlier, or puts back what
// it changed.
class Window : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* display = std::getenv("DISPLAY");
        // Leaves `app_` null, which is what SetUp looks at to skip each test.
        if (!display || !*display) return;
        dir_ = new test::TempDir();
        auto context = build_application_context(embedded_assets(), embedded_script_digests());
        ASSERT_TRUE(context);
        WebStorage storage{dir_->path() / "data", dir_->path() / "cache"};
        // The thread that runs the tests is also the one that turns the main loop, in
        // `spin_until`; the setup callback compares itself with it.
        GThread* loop_thread = g_thread_self();
        auto built = Application::build(
            *context, storage,
            [loop_thread]() -> Status {
                // Stored before `setup_done`, so whoever sees setup as done also sees the right
                // value here.
                recorder().setup_on_loop_thread = g_thread_self() == loop_thread;
                recorder().setup_done = true;
                return {};
            },
            handle);
        ASSERT_TRUE(built) << built.error();
        // From here the raw pointer owns the application, until TearDownTestSuite deletes it.
        app_ = built->release();
        // Both handlers are in place before `start`, so the first page load is counted; the wait
        // below depends on that count.
        app_->on_page_loaded([] { ++loads_; });
        app_->set_print_handler([] { ++prints_; });
        app_->start();
        // Waits for both, in whichever order they come: a loaded page alone does not mean that
        // setup is done.
        ASSERT_TRUE(spin_until([] { return app_->setup_finished() && loads_ > 0; }, kPageLoad));
    }
    static void TearDownTestSuite() {
        // The application goes before the directory that holds its storage. After a skipped run
        // both pointers are null and deleting them does nothing.
        delete app_;
        app_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!app_) GTEST_SKIP() << "needs a display: runs under xvfb-run (ctest shell_window)";
    }

    // A page load starts WebKit's processes, which on a loaded machine with
    // software rendering has taken well over half a minute: only a hang
    // takes longer than this.
    static constexpr int kPageLoad = 120;

    // Turns the default main loop on the calling thread until `done` holds, so callbacks and page
    // answers run inside this call. `done` is asked before the clock, so a condition that already
    // holds succeeds whatever the limit. It sleeps only when no event was ready.
    template <class F>
    static bool spin_until(F done, int seconds = 10) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // For checks that something does not happen: the loop keeps running, so an unwanted event has
    // time to show. The default limit of `spin_until` caps it at 10 seconds.
    static void spin_for(int milliseconds) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        spin_until([&] { return std::chrono::steady_clock::now() > limit; });
    }

    // Runs the body of an async function in the page; its JSON result.
    static Json page(const std::string& body) {
        // Empty means no answer yet, which keeps a timeout apart from an answer that is an error.
        std::optional<Result<std::string>> result;
        app_->call_script(body, [&](Result<std::string> r) { result = std::move(r); });
        // EXPECT with a return after it, since gtest's ASSERT macros work only in functions
        // returning void. The caller then gets a null Json, and its own comparisons fail.
        EXPECT_TRUE(spin_until([&] { return result.has_value(); }, 20)) << "no answer from the page for:\n" << body;
        if (!result) return nullptr;
        EXPECT_TRUE(*result) << result->error() << "\nin:\n" << body;
        if (!*result) return nullptr;
        return Json::parse(**result);
    }

    static test::TempDir* dir_;
    static Application* app_;
    static std::atomic<int> loads_;
    static std::atomic<int> prints_;
};

test::TempDir* Window::dir_ = nullptr;
Application* Window::app_ = nullptr;
std::atomic<int> Window::loads_{0};
std::atomic<int> Window::prints_{0};

TEST_F(Window, SetupRanOnTheLoopThreadBeforeAnyCall) {
    EXPECT_TRUE(recorder().setup_on_loop_thread);
    // Makes sure at least one call is on record, even when this test runs alone.
    page("return await ledoraBridge.invoke('echo', {});");
    std::lock_guard lock(recorder().mutex);
    EXPECT_FALSE(recorder().calls.empty());
    EXPECT_FALSE(recorder().call_before_setup);
}

TEST_F(Window, ThePageIsOursUnderItsPolicy) {
    Json seen = page(R"js(
      const link = document.querySelector('link[rel="stylesheet"]');
      let fetched;
      try { await fetch('ledora://app/style.css'); fetched = 'allowed'; } catch (e) { fetched = 'refused'; }
      return {
        href: location.href,
        secure: window.isSecureContext,
        uuid: crypto.randomUUID().length,
        title: document.title,
        styled: !!(link && link.sheet),
        scripts: document.scripts.length,
        fetched,
      };
    )js");
    EXPECT_EQ(seen["href"], "ledora://app/index.html");
    EXPECT_EQ(seen["secure"], true);
    // 32 hex digits and 4 hyphens. Browsers offer `randomUUID` only in a secure context, so the
    // asset scheme has to count as one.
    EXPECT_EQ(seen["uuid"], 36);
    EXPECT_EQ(seen["styled"], true) << "the style sheet came with its Content-Type header";
    EXPECT_EQ(seen["fetched"], "refused") << "connect-src 'none': the page reaches nothing but the bridge";
}

TEST_F(Window, LocalStorageWorks) {
    Json seen = page(R"js(
      localStorage.setItem('ledora:test', 'kept');
      return localStorage.getItem('ledora:test');
    )js");
    EXPECT_EQ(seen, "kept");
}

TEST_F(Window, InvokeRoundTripAndRejectionAsAPlainString) {
    // Each failure is caught in the page, so `page` itself succeeds and the test can look at what
    // was thrown. A call that wrongly resolved would leave the string 'resolved' instead.
    Json seen = page(R"js(
      const echoed = await ledoraBridge.invoke('echo', {text: 'caf\u00e9 \u2028 "q"', n: [1, 2.5, null]});
      const outcomes = [];
      for (const name of ['refuse', 'no_such_command']) {
        try { await ledoraBridge.invoke(name, {}); outcomes.push('resolved'); }
        catch (e) { outcomes.push({type: typeof e, isError: e instanceof Error, text: e}); }
      }
      return {echoed, outcomes};
    )js");
    // Objects compare by key, so the other order of `n` and `text` does not matter.
    EXPECT_EQ(seen["echoed"], Json::parse(R"({"n":[1,2.5,null],"text":"café \u2028 \"q\""})"));
    ASSERT_EQ(seen["outcomes"].size(), 2u);
    EXPECT_EQ(seen["outcomes"][0], Json::parse(R"({"type":"string","isError":false,"text":"The drawer is stuck."})"));
    EXPECT_EQ(seen["outcomes"][1]["text"], "command no_such_command not found");
    EXPECT_EQ(seen["outcomes"][1]["type"], "string");
}

// The posted message is read by its length: text after a NUL is not cut
// off but makes the call unreadable, and a NUL inside a text goes both ways.
TEST_F(Window, APostedMessageIsTakenWholeNulIncluded) {
    // In `cut` JavaScript puts a real NUL after a complete JSON text; a reader stopping there
    // would echo the id. In `whole` the doubled backslash leaves a JSON escape, so no raw NUL is
    // posted. `bridged` leaves the encoding to the bridge.
    Json seen = page(R"js(
      const handler = window.webkit.messageHandlers.ledora;
      const cut = await handler.postMessage('{"cmd":"echo","args":{"id":"nul"}}\u0000this is not json {{{');
      const whole = await handler.postMessage('{"cmd":"echo","args":{"t":"a\\u0000b"}}');
      const bridged = await ledoraBridge.invoke('echo', {t: 'c\u0000d'});
      return {cut: JSON.parse(cut), whole: JSON.parse(whole), bridged};
    )js");
    EXPECT_EQ(seen["cut"], Json::parse(R"({"error":"The page sent an unreadable command call."})"));
    // The length is given because a string built from the bare literal would end at the NUL, as
    // "a".
    EXPECT_EQ(seen["whole"]["ok"]["t"], std::string("a\0b", 3));
    EXPECT_EQ(seen["bridged"]["t"], std::string("c\0d", 3));
}

TEST_F(Window, ChannelMessagesArriveInOrderBeforeTheAnswer) {
    Json seen = page(R"js(
      const log = [];
      const channel = new ledoraBridge.Channel();
      channel.onmessage = (m) => log.push(m.i);
      const answer = await ledoraBridge.invoke('stream', {n: 200, onEvent: channel});
      log.push('answer');
      return {log, answer};
    )js");
    // 200 messages and the 'answer' entry. The size is asserted first, as the lines below index
    // into the log.
    ASSERT_EQ(seen["log"].size(), 201u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(seen["log"][i], i);
    EXPECT_EQ(seen["log"][200], "answer");
    EXPECT_EQ(seen["answer"]["sent"], 200);
}

// A long answer, with characters outside ASCII, arrives whole after its
// messages.
TEST_F(Window, ALongAnswerArrivesWholeAfterItsMessages) {
    // 2 × 1048576 = 2097152 x's.
    constexpr size_t kPad = size_t{2} << 20;
    Json seen = page(R"js(
      const log = [];
      const channel = new ledoraBridge.Channel();
      channel.onmessage = (m) => log.push(m.i);
      const answer = await ledoraBridge.invoke('stream', {n: 100, pad: )js" + std::to_string(kPad) + R"js(, onEvent: channel});
      log.push('answer');
      return {log, sent: answer.sent, length: answer.pad.length, xs: /^x*\u00e9\u2028\u{1F600}$/u.test(answer.pad)};
    )js");
    ASSERT_EQ(seen["log"].size(), 101u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(seen["log"][i], i);
    EXPECT_EQ(seen["log"][100], "answer");
    EXPECT_EQ(seen["sent"], 100);
    // 2097152 + 1 + 1 + 2 = 2097156, as JavaScript's `length` counts UTF-16 units.
    EXPECT_EQ(seen["length"], kPad + 4) << "é, U+2028 and the emoji's two halves";
    EXPECT_EQ(seen["xs"], true);
}

TEST_F(Window, TwoStreamsAtOnceKeepTheirOwnOrder) {
    // Both calls start before either is awaited, so two worker threads send at once. How the
    // streams interleave is left open; only the order within each log is checked.
    Json seen = page(R"js(
      const logs = [[], []];
      const calls = [0, 1].map((k) => {
        const channel = new ledoraBridge.Channel();
        channel.onmessage = (m) => logs[k].push(m.i);
        return ledoraBridge.invoke('stream', {n: 50, onEvent: channel}).then((a) => { logs[k].push('answer'); return a; });
      });
      await Promise.all(calls);
      return logs;
    )js");
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(seen[k].size(), 51u);
        for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[k][i], i);
        EXPECT_EQ(seen[k][50], "answer");
    }
}

TEST_F(Window, OnlyChannelsThePagePassedBecomeHandles) {
    Json seen = page(R"js(
      return await ledoraBridge.invoke('channels', {onEvent: new ledoraBridge.Channel()});
    )js");
    EXPECT_EQ(seen, Json::parse(R"({"made_up":false,"passed":true})"));
    // The object has the very shape `channel_of` looks for, so the shape alone must not be enough
    // to get a handle.
    Json forged = page(R"js(
      return await ledoraBridge.invoke('channels', {onEvent: {__channel: 1}});
    )js");
    EXPECT_EQ(forged["passed"], false) << "an id written by hand is no channel";
}

TEST_F(Window, NoSendAfterTheAnswer) {
    // The recorder outlives the test, so on a repeated run an old 0 would end the wait below at
    // once.
    recorder().late_send_result = -1;
    // `lateGot` hangs on `window` because a later script reads it; a local would be gone once this
    // function returns.
    Json seen = page(R"js(
      window.lateGot = [];
      const channel = new ledoraBridge.Channel();
      channel.onmessage = (m) => lateGot.push(m);
      return await ledoraBridge.invoke('late', {onEvent: channel});
    )js");
    EXPECT_EQ(seen, "answered");
    // The answer can reach the page before the worker thread has got to its send.
    ASSERT_TRUE(spin_until([] { return recorder().late_send_result != -1; }));
    EXPECT_EQ(recorder().late_send_result, 0);
    spin_for(100);
    EXPECT_EQ(page("return lateGot.length;"), 0);
}

TEST_F(Window, PrintRunsThePagesPrint) {
    int before = prints_;
    EXPECT_EQ(page("return await ledoraBridge.invoke('print');"), true);
    EXPECT_TRUE(spin_until([&] { return prints_ > before; })) << "the web view asked to print";
}

TEST_F(Window, WithoutAHandlerPrintingOpensThePrintDialogOverTheWindow) {
    struct Seen {
        bool dialog = false;
        bool over_window = false;
    } seen;
    // Takes away the suite's counting handler, so that printing goes to the real dialog. It is put
    // back below, before any check could matter to later tests.
    app_->set_print_handler(nullptr);
    // The dialog runs a loop of its own; this timer finds and cancels it there.
    guint timer = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            auto* found = static_cast<Seen*>(data);
            GList* windows = gtk_window_list_toplevels();
            for (GList* l = windows; l; l = l->next) {
                if (std::string_view(G_OBJECT_TYPE_NAME(l->data)) != "GtkPrintUnixDialog") continue;
                found->dialog = true;
                GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(l->data));
                found->over_window = parent && std::string_view(gtk_window_get_title(parent)) == "Ledora Desktop";
                gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
            }
            // The list belongs to the caller, the windows in it do not, so only the list is freed.
            g_list_free(windows);
            return found->dialog ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        &seen);
    EXPECT_EQ(page("return await ledoraBridge.invoke('print');"), true);
    bool opened = spin_until([&] { return seen.dialog; }, 15);
    // Once it has found the dialog the timer has removed itself and its id is no longer valid. If
    // it never did, it must go here, as it points at the local `seen`.
    if (!opened) g_source_remove(timer);
    app_->set_print_handler([] { ++prints_; });
    EXPECT_TRUE(opened) << "no print dialog appeared";
    EXPECT_TRUE(seen.over_window);
    EXPECT_EQ(page("return 1;"), 1) << "the page runs on once the dialog is cancelled";
}

TEST_F(Window, NavigationStaysOnThePageAndOpensNoWindows) {
    // `window.open` gives null when no window was made. The page's own address is tried too, since
    // being allowed to load is not being allowed a window.
    Json opened = page(R"js(
      const w = window.open('https://example.com/', '_blank');
      const own = window.open('ledora://app/index.html');
      return [w === null, own === null];
    )js");
    EXPECT_EQ(opened, Json::parse("[true,true]"));
    int loads_before = loads_;
    page("location.href = 'https://example.com/'; return true;");
    spin_for(500);
    EXPECT_EQ(app_->current_uri(), "ledora://app/index.html");
    // An unchanged count also rules out that the page was loaded again at its own address.
    EXPECT_EQ(loads_, loads_before);
}

TEST_F(Window, ZoomShortcutsDoNotZoomThePage) {
    // Measured in CSS pixels, so it shrinks as the page zooms in: 900 would become 600 at a zoom
    // of 1.5.
    Json before = page("return window.innerWidth;");
    ASSERT_TRUE(before.is_number());
    GtkWidget* toplevel = nullptr;
    GList* windows = gtk_window_list_toplevels();
    // The title is checked for null before it becomes a `string_view`, which cannot be made from a
    // null pointer.
    for (GList* l = windows; l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
            gtk_window_get_title(GTK_WINDOW(l->data)) &&
            std::string_view(gtk_window_get_title(GTK_WINDOW(l->data))) == "Ledora Desktop")
            toplevel = GTK_WIDGET(l->data);
    g_list_free(windows);
    ASSERT_TRUE(toplevel);
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(toplevel));
    ASSERT_TRUE(view);
    for (guint key : {GDK_KEY_plus, GDK_KEY_equal, GDK_KEY_KP_Add, GDK_KEY_minus, GDK_KEY_KP_Subtract})
        gtk_test_widget_send_key(view, key, GDK_CONTROL_MASK);
    GdkWindow* surface = gtk_widget_get_window(view);
    for (int i = 0; i < 3; ++i) {
        // Button 4 is the wheel turned up in X11, so with Ctrl held this is the usual zoom-in
        // gesture.
        gdk_test_simulate_button(surface, 100, 100, 4, GDK_CONTROL_MASK, GDK_BUTTON_PRESS);
        gdk_test_simulate_button(surface, 100, 100, 4, GDK_CONTROL_MASK, GDK_BUTTON_RELEASE);
    }
    spin_for(300);
    EXPECT_EQ(page("return window.innerWidth;"), before);
    // Nor does anything else that sets the zoom level.
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.5);
    spin_for(300);
    EXPECT_EQ(webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)), 1.0);
    EXPECT_EQ(page("return window.innerWidth;"), before);
}

// Last: reloads the page.
TEST_F(Window, ZzAChannelOfAPageThatHasGoneTakesNoMessages) {
    // The call is not awaited: `hold` does not answer, and waiting for it would keep `page` from
    // returning.
    page(R"js(
      window.heldGot = [];
      window.held = new ledoraBridge.Channel();
      held.onmessage = (m) => heldGot.push(m);
      ledoraBridge.invoke('hold', {onEvent: held});
      return true;
    )js");
    std::shared_ptr<Channel> channel;
    ASSERT_TRUE(spin_until([&] {
        std::lock_guard lock(recorder().mutex);
        channel = recorder().held_channel;
        return channel != nullptr;
    }));
    EXPECT_TRUE(channel->send(Json("before")));
    // A send that succeeded may not have reached the page yet, so the page is asked again until
    // the message is there.
    ASSERT_TRUE(spin_until([] { return page("return heldGot.length;") == 1; }));
    EXPECT_EQ(page("return heldGot;"), Json::parse(R"(["before"])"));

    int loads_before = loads_;
    app_->reload();
    ASSERT_TRUE(spin_until([&] { return loads_ > loads_before; }, kPageLoad));
    // The shared pointer keeps the handle itself valid after the reload; the send reports failure
    // instead.
    EXPECT_FALSE(channel->send(Json("after"))) << "the page that made the channel has gone";
    Responder respond;
    {
        // Copied under the lock and called outside it.
        std::lock_guard lock(recorder().mutex);
        respond = recorder().held_responder;
    }
    ASSERT_TRUE(respond);
    respond(Json("late answer"));  // reaches nobody, harms nothing
    spin_for(100);
    // The reload gave the page a new `window`, without the globals set above.
    EXPECT_EQ(page("return typeof window.heldGot;"), "undefined");
    // The late answer must not have disturbed the new page's own calls.
    EXPECT_EQ(page("return await ledoraBridge.invoke('echo', {again: true});"), Json::parse(R"({"again":true})"));
}

}  // namespace
}  // namespace ledora::shell
