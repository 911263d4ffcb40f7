// The window "main": GTK 3 around one WebKit web view on the embedded page,
// the asset scheme, the script bridge and printing.
#include "shell/ascii_json.h"
#include "shell/assets.h"
#include "shell/bridge_protocol.h"
#include "shell/main_queue.h"
#include "shell/page_call.h"
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ledora::shell {

namespace {

// What the bridge's handles and pending replies share with the window.
// They may outlive a page (a reload) and be used from worker threads; the
// view itself is touched only by steps of the queue, on the window's thread.
struct PageLink {
    std::shared_ptr<MainQueue> queue;
    // Changes whenever the page that made the calls goes away (a new load
    // starts or commits, the web process ends, the window closes).
    std::atomic<std::uint64_t> generation{1};
    std::atomic<bool> window_open{true};
    WebKitWebView* view = nullptr;  // window's thread only
    // Under automation: prints the view without a dialog (window's thread).
    std::function<void(WebKitPrintOperation*)> print_to_file;

    // Channel messages waiting for the page, with the generation each was
    // sent for. One queue step delivers all that have gathered, in order.
    std::mutex deliveries_mutex;
    std::vector<std::pair<std::uint64_t, std::string>> deliveries;
    bool delivery_posted = false;
};

// Answers one posted call exactly once, through the queue, with an
// envelope the page's script unwraps.
class PendingReply {
public:
    PendingReply(std::shared_ptr<PageLink> link, WebKitScriptMessageReply* reply, JSCContext* context)
        : link_(std::move(link)),
          reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))),
          generation_(link_->generation.load()) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    ~PendingReply() {
        // A call dropped without an answer still settles the page's promise.
        answer(fail(std::string(kCommandUnanswered)));
    }

    void answer(Result<Answer> result) {
        if (answered_.exchange(true)) return;
        // The page that asked has gone (its script may still run): a long
        // answer is not copied into it for nothing.
        if (link_->generation.load() != generation_) result = fail(std::string(kCommandUnanswered));
        send(link_, reply_, context_, reply_envelope(std::move(result)));
    }

private:
    static void send(const std::shared_ptr<PageLink>& link, WebKitScriptMessageReply* reply, JSCContext* context,
                     JsonText envelope) {
        // WebKit copies a string of one-byte characters into the page several
        // times faster than one with a single character outside ASCII, so the
        // text goes as ASCII (escaped here, on the thread that answers).
        if (auto ascii = ascii_json(envelope.view())) envelope = JsonText(std::move(*ascii));
        // The bytes are handed over, not copied: a long answer is copied
        // once more only into the page's own string.
        auto text = std::make_shared<const JsonText>(std::move(envelope));
        link->queue->post_now([reply, context, text] {
            GBytes* bytes = g_bytes_new_with_free_func(
                text->view().data(), text->size(),
                [](gpointer held) { delete static_cast<std::shared_ptr<const JsonText>*>(held); },
                new std::shared_ptr<const JsonText>(text));
            JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
            g_bytes_unref(bytes);
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    std::shared_ptr<PageLink> link_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::uint64_t generation_;  // the page's when the call came
    std::atomic<bool> answered_{false};
};

struct DeliveryDone {
    MainQueue::Done done;
};

void on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<DeliveryDone*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    pending->done();
    delete pending;
}

// A page channel's handle. Sends fail once the page that made the channel
// has gone.
class ShellChannel final : public Channel {
public:
    ShellChannel(std::shared_ptr<PageLink> link, std::uint64_t generation, std::int64_t id)
        : link_(std::move(link)), generation_(generation), id_(id) {}

    bool send(const Json& message) override {
        if (link_->generation.load() != generation_) return false;
        std::string script = delivery_script(id_, message);
        std::lock_guard lock(link_->deliveries_mutex);
        link_->deliveries.emplace_back(generation_, std::move(script));
        if (!link_->delivery_posted) {
            link_->delivery_posted = true;
            link_->queue->post([link = link_](MainQueue::Done done) { deliver(link, std::move(done)); });
        }
        return true;
    }

private:
    // Runs every message gathered so far in one script. The steps behind it
    // (more messages, the call's reply) wait until the page has run it.
    static void deliver(const std::shared_ptr<PageLink>& link, MainQueue::Done done) {
        std::vector<std::pair<std::uint64_t, std::string>> batch;
        {
            std::lock_guard lock(link->deliveries_mutex);
            batch.swap(link->deliveries);
            link->delivery_posted = false;
        }
        std::string script;
        const std::uint64_t current = link->generation.load();
        for (auto& [generation, text] : batch)
            if (generation == current) script += text;
        if (!link->view || script.empty()) {
            done();
            return;
        }
        webkit_web_view_evaluate_javascript(link->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, on_delivered, new DeliveryDone{std::move(done)});
    }

    std::shared_ptr<PageLink> link_;
    std::uint64_t generation_;
    std::int64_t id_;
};

class ShellPageWindow final : public PageWindow {
public:
    explicit ShellPageWindow(std::shared_ptr<PageLink> link) : link_(std::move(link)) {}

    // The page's own print function: the web view then asks for the print
    // dialog through its "print" signal. A view under automation raises no
    // such signal for the page's print, so there the view is printed
    // directly.
    bool print_page() override {
        if (!link_->window_open.load()) return false;
        link_->queue->post_now([link = link_] {
            if (!link->view) return;
            if (link->print_to_file) {
                WebKitPrintOperation* operation = webkit_print_operation_new(link->view);
                link->print_to_file(operation);
                g_object_unref(operation);
                return;
            }
            webkit_web_view_evaluate_javascript(link->view, "window.print();", -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        });
        return true;
    }

private:
    std::shared_ptr<PageLink> link_;
};

struct Incoming {
    PageCall call;
    std::shared_ptr<PendingReply> reply;
    std::uint64_t generation;
};

std::string display_problem() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) return "no display (DISPLAY is not set)";
    return std::string("cannot open the display ") + (display && *display ? display : wayland);
}

// GTK starts once in the process; the environment is made safe each time.
Status start_gtk(const ApplicationContext& context, const Automation& automation) {
    // Without the automation flag no remote inspector may listen, whatever
    // the environment says: WebKit reads these when it starts.
    if (!automation.enabled) {
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    static bool gtk_ready = false;
    if (gtk_ready) return {};
    g_set_prgname(context.package_name.c_str());
    g_set_application_name(context.product_name.c_str());
    // GTK never sees the process's arguments: they belong to the program.
    if (!gtk_init_check(nullptr, nullptr)) return fail(display_problem());
    // Both parts of the windows' class name are the program's name, as the
    // desktop file's StartupWMClass says.
    gdk_set_program_class(context.package_name.c_str());
    gtk_ready = true;
    return {};
}

}  // namespace

struct Application::Impl {
    ApplicationContext context;
    SetupHook setup;
    CommandHandler handler;
    Automation automation;

    std::shared_ptr<PageLink> link = std::make_shared<PageLink>();
    std::shared_ptr<ShellPageWindow> page_window;

    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebKitSettings* settings = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GMainLoop* loop = nullptr;

    bool started = false;
    bool setup_done = false;
    std::vector<Incoming> waiting;  // calls that came before the setup hook ended
    std::vector<std::function<void()>> loaded_callbacks;
    std::function<void()> print_handler;
    int automation_prints = 0;  // the PDF files asked for so far
    int exit_status = 0;
    bool quit_requested = false;

    Impl(const ApplicationContext& context_, SetupHook setup_, CommandHandler handler_, const Automation& automation_)
        : context(context_), setup(std::move(setup_)), handler(std::move(handler_)), automation(automation_) {
        if (automation.enabled)
            link->print_to_file = [this](WebKitPrintOperation* operation) { print_to_file(operation); };
        link->queue = MainQueue::create();
        page_window = std::make_shared<ShellPageWindow>(link);
        loop = g_main_loop_new(nullptr, FALSE);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    ~Impl() {
        link->queue->close();
        link->view = nullptr;
        link->window_open = false;
        if (window) {
            g_signal_handlers_disconnect_by_data(window, this);
            gtk_widget_destroy(window);
        }
        if (settings) g_object_unref(settings);
        if (content) g_object_unref(content);
        if (web_context) g_object_unref(web_context);
        if (loop) g_main_loop_unref(loop);
    }

    void page_gone() { link->generation.fetch_add(1); }

    void quit(int status) {
        exit_status = status;
        quit_requested = true;
        if (loop && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
    }

    // ---- the asset scheme ----

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (!uri || !is_page_uri(uri)) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not part of the page.");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto asset = serve_asset(self->context.assets, path ? path : "", self->context.content_security_policy);
        if (!asset) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "The page's files are damaged.");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
        // With headers set, WebKit checks the Content-Type header itself.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        if (!asset->content_security_policy.empty())
            soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // ---- the script bridge ----

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        static_cast<Impl*>(data)->receive(value, reply);
        return TRUE;
    }

    void receive(JSCValue* value, WebKitScriptMessageReply* reply) {
        auto pending = std::make_shared<PendingReply>(link, reply, jsc_value_get_context(value));
        if (!jsc_value_is_string(value)) {
            pending->answer(fail("The page sent an unreadable command call."));
            return;
        }
        // Taken by its length: a NUL in the message is part of it, so that
        // text after one is seen (and refused) rather than cut off.
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        const char* text = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
        auto call = parse_page_call(text ? std::string_view(text, size) : std::string_view());
        if (bytes) g_bytes_unref(bytes);
        if (!call) {
            pending->answer(fail(call.error()));
            return;
        }
        Incoming incoming{std::move(*call), std::move(pending), link->generation.load()};
        if (!setup_done) {
            waiting.push_back(std::move(incoming));
            return;
        }
        dispatch(std::move(incoming));
    }

    void dispatch(Incoming incoming) {
        PageCallTransport transport;
        transport.window = page_window;
        transport.channel = [link = link, generation = incoming.generation](std::int64_t id) {
            return std::make_shared<ShellChannel>(link, generation, id);
        };
        transport.reply = [reply = std::move(incoming.reply)](Result<Answer> answer) {
            reply->answer(std::move(answer));
        };
        run_page_call(handler, std::move(incoming.call), std::move(transport));
    }

    // ---- the web view's signals ----

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        switch (event) {
            case WEBKIT_LOAD_STARTED:
            case WEBKIT_LOAD_COMMITTED:
                self->page_gone();
                break;
            case WEBKIT_LOAD_FINISHED: {
                auto callbacks = self->loaded_callbacks;
                for (auto& callback : callbacks) callback();
                break;
            }
            default:
                break;
        }
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        static_cast<Impl*>(data)->page_gone();
    }

    // Navigation stays inside the page's own origin; no new windows.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
                WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
                if (uri && is_page_uri(uri))
                    webkit_policy_decision_use(decision);
                else
                    webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                webkit_policy_decision_ignore(decision);
                return TRUE;
            default:
                return FALSE;
        }
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static gboolean on_print(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->print_handler) {
            self->print_handler();
            return TRUE;
        }
        if (self->automation.enabled) {
            self->print_to_file(operation);
            return TRUE;
        }
        return FALSE;  // the default: the print dialog
    }

    // ---- automation (WebDriver) ----

    // A print under automation: the page printed as PDF, without a dialog.
    // The file is written under a partial name and gets its own once WebKit
    // has finished it, so that a finished file is all a test ever sees.
    struct FilePrint {
        std::filesystem::path partial;
        std::filesystem::path done;
        bool failed = false;
    };

    static void on_file_print_finished(WebKitPrintOperation* operation, gpointer data) {
        std::unique_ptr<FilePrint> print(static_cast<FilePrint*>(data));
        std::error_code ec;
        if (!print->failed) std::filesystem::rename(print->partial, print->done, ec);
        if (ec) std::cerr << "The print to " << print->done.string() << " failed: " << ec.message() << std::endl;
        g_signal_handlers_disconnect_by_data(operation, data);
        g_object_unref(operation);
    }

    static void on_file_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
        auto* print = static_cast<FilePrint*>(data);
        print->failed = true;
        std::cerr << "The print to " << print->done.string() << " failed: " << (error ? error->message : "")
                  << std::endl;
    }

    void print_to_file(WebKitPrintOperation* operation) {
        const int number = ++automation_prints;
        std::error_code ec;
        std::filesystem::create_directories(automation.print_folder, ec);
        auto name = "receipt-" + std::to_string(number) + ".pdf";
        auto* print = new FilePrint{automation.print_folder / (name + ".part"), automation.print_folder / name};
        gchar* uri = g_filename_to_uri(print->partial.c_str(), nullptr, nullptr);
        GtkPrintSettings* print_settings = gtk_print_settings_new();
        gtk_print_settings_set_printer(print_settings, "Print to File");
        gtk_print_settings_set(print_settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
        gtk_print_settings_set_print_pages(print_settings, GTK_PRINT_PAGES_ALL);
        if (uri) gtk_print_settings_set(print_settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
        g_free(uri);
        webkit_print_operation_set_print_settings(operation, print_settings);
        g_object_unref(print_settings);
        GtkPageSetup* page_setup = gtk_page_setup_new();
        webkit_print_operation_set_page_setup(operation, page_setup);
        g_object_unref(page_setup);
        // Failed or not, "finished" follows; the operation lives until then.
        g_object_ref(operation);
        g_signal_connect(operation, "failed", G_CALLBACK(on_file_print_failed), print);
        g_signal_connect(operation, "finished", G_CALLBACK(on_file_print_finished), print);
        webkit_print_operation_print(operation);
    }

    // The driver's session asks for a browsing context: the window's view,
    // the one page there is.
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
        return static_cast<Impl*>(data)->view;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->context.package_name.c_str());
        const auto& version = self->context.semantic_version;
        webkit_application_info_set_version(info, static_cast<guint64>(version.major),
                                            static_cast<guint64>(version.minor), static_cast<guint64>(version.patch));
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
    }

    // The driver closes its browsing context: the window closes, and with
    // it the program.
    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->window) gtk_widget_destroy(self->window);
    }

    // No zooming of the page, whatever asks for it.
    static void on_zoom_changed(GObject* object, GParamSpec*, gpointer) {
        auto* view = WEBKIT_WEB_VIEW(object);
        if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
    }

    static void on_window_destroyed(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->link->view = nullptr;
        self->link->window_open = false;
        self->page_gone();
        self->view = nullptr;
        self->window = nullptr;
        self->quit(0);
    }

    // ---- start-up ----

    // Kept between runs: the page's local storage must survive a restart.
    Status create_web_context(const WebStorage& storage) {
        std::string data = storage.data.string();
        std::string cache = storage.cache.string();
        WebKitWebsiteDataManager* manager =
            webkit_website_data_manager_new("base-data-directory", data.empty() ? nullptr : data.c_str(),
                                            "base-cache-directory", cache.empty() ? nullptr : cache.c_str(), nullptr);
        if (!manager || webkit_website_data_manager_is_ephemeral(manager)) {
            if (manager) g_object_unref(manager);
            return fail("the web view's storage could not be prepared");
        }
        web_context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        if (!web_context) return fail("the web context could not be created");
        if (automation.enabled) {
            webkit_web_context_set_automation_allowed(web_context, TRUE);
            g_signal_connect(web_context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
        }
        return {};
    }

    void register_asset_scheme() {
        const std::string scheme(kScheme);
        webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &Impl::on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }

    // The message handler with reply, and the bridge script that runs in the
    // page before its own scripts.
    Status add_bridge() {
        content = webkit_user_content_manager_new();
        const std::string handler_name(kMessageHandler);
        // The reply signal is connected before the handler is registered.
        std::string signal = "script-message-with-reply-received::" + handler_name;
        g_signal_connect(content, signal.c_str(), G_CALLBACK(&Impl::on_script_message), this);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(),
                                                                                    nullptr))
            return fail("the script bridge could not be registered");
        // Under automation (where the window's tests run) the answers are frozen.
        std::string script = automation.enabled && automation.freeze_answers
                                 ? bridge_script_freezing_answers(context.bridge_script)
                                 : std::string(context.bridge_script);
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
        return {};
    }

    void create_settings() {
        settings = webkit_settings_new();
        webkit_settings_set_enable_javascript(settings, TRUE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        // Under automation the page's console goes to standard output.
        if (automation.enabled) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }

    void set_icons() {
        GList* list = nullptr;
        for (const auto& icon : context.icons) {
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
            if (!loader) continue;
            bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.png.data()),
                                              icon.png.size(), nullptr) &&
                      gdk_pixbuf_loader_close(loader, nullptr);
            GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
            if (pixbuf) list = g_list_append(list, g_object_ref(pixbuf));
            g_object_unref(loader);
        }
        // No icon is no error: the window then has none of its own.
        if (list) {
            gtk_window_set_default_icon_list(list);
            gtk_window_set_icon_list(GTK_WINDOW(window), list);
            g_list_free_full(list, g_object_unref);
        }
    }

    void create_window() {
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", automation.enabled ? TRUE : FALSE,
                                            nullptr));
        link->view = view;
        if (automation.enabled) g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view, "print", G_CALLBACK(on_print), this);
        if (!context.window.zoom_shortcuts) g_signal_connect(view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), this);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_set_name(window, context.window.label.c_str());
        gtk_window_set_role(GTK_WINDOW(window), context.window.label.c_str());
        gtk_window_set_title(GTK_WINDOW(window), context.window.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), context.window.width, context.window.height);
        gtk_window_set_resizable(GTK_WINDOW(window), context.window.resizable);
        // The minimum inner size is the web view's; there is no maximum.
        gtk_widget_set_size_request(GTK_WIDGET(view), context.window.min_width, context.window.min_height);
        set_icons();
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);
        gtk_widget_show_all(window);
        gtk_widget_grab_focus(GTK_WIDGET(view));

        std::string start = std::string(kPageOrigin) + "/" + context.window.content;
        webkit_web_view_load_uri(view, start.c_str());
    }

    static gboolean run_setup_cb(gpointer data) {
        static_cast<Impl*>(data)->run_setup();
        return G_SOURCE_REMOVE;
    }

    void run_setup() {
        Status rc;
        try {
            rc = setup ? setup() : Status{};
        } catch (const std::exception& e) {
            rc = fail(e.what());
        } catch (...) {
            rc = fail("an unexpected failure");
        }
        if (!rc) {
            std::cerr << "Failed to setup app: error encountered during setup hook: " << rc.error() << std::endl;
            quit(kFatalExitStatus);
            return;
        }
        setup_done = true;
        auto calls = std::move(waiting);
        waiting.clear();
        for (auto& incoming : calls) dispatch(std::move(incoming));
    }
};

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::~Application() = default;

Result<std::unique_ptr<Application>> Application::build(const ApplicationContext& context, const WebStorage& storage,
                                                         SetupHook setup, CommandHandler handler,
                                                         const Automation& automation) {
    if (auto ready = start_gtk(context, automation); !ready) return fail(ready.error());
    auto impl = std::make_unique<Impl>(context, std::move(setup), std::move(handler), automation);
    if (auto made = impl->create_web_context(storage); !made) return fail(made.error());
    impl->register_asset_scheme();
    if (auto bridged = impl->add_bridge(); !bridged) return fail(bridged.error());
    impl->create_settings();
    return std::unique_ptr<Application>(new Application(std::move(impl)));
}

int Application::run() {
    start();
    if (!impl_->quit_requested) g_main_loop_run(impl_->loop);
    return impl_->exit_status;
}

void Application::start() {
    if (impl_->started) return;
    impl_->started = true;
    impl_->create_window();
    // The setup hook runs on the loop's first turn, once the window exists.
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, &Impl::run_setup_cb, impl_.get(), nullptr);
}

bool Application::setup_finished() const { return impl_->setup_done; }

void Application::on_page_loaded(std::function<void()> callback) {
    impl_->loaded_callbacks.push_back(std::move(callback));
}

namespace {

struct ScriptDone {
    std::function<void(Result<std::string>)> done;
};

void on_script_finished(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptDone> pending(static_cast<ScriptDone*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        std::string message = error ? error->message : "the script failed";
        if (error) g_error_free(error);
        pending->done(fail(message));
        return;
    }
    std::string text;
    if (jsc_value_is_undefined(value)) {
        text = "null";
    } else {
        char* json = jsc_value_to_json(value, 0);
        text = json ? json : "null";
        g_free(json);
    }
    g_object_unref(value);
    pending->done(std::move(text));
}

struct SnapshotDone {
    std::string path;
    std::function<void(Status)> done;
};

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotDone> pending(static_cast<SnapshotDone*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!surface) {
        std::string message = error ? error->message : "no snapshot";
        if (error) g_error_free(error);
        pending->done(fail(message));
        return;
    }
    cairo_status_t status = cairo_surface_write_to_png(surface, pending->path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        pending->done(fail(cairo_status_to_string(status)));
        return;
    }
    pending->done({});
}

}  // namespace

void Application::call_script(const std::string& body, std::function<void(Result<std::string>)> done) {
    if (!impl_->view) {
        done(fail("the window is closed"));
        return;
    }
    webkit_web_view_call_async_javascript_function(impl_->view, body.c_str(), static_cast<gssize>(body.size()),
                                                   nullptr, nullptr, nullptr, nullptr, on_script_finished,
                                                   new ScriptDone{std::move(done)});
}

void Application::save_snapshot(const std::filesystem::path& png, std::function<void(Status)> done) {
    if (!impl_->view) {
        done(fail("the window is closed"));
        return;
    }
    webkit_web_view_get_snapshot(impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, new SnapshotDone{png.string(), std::move(done)});
}

void Application::reload() {
    if (impl_->view) webkit_web_view_reload(impl_->view);
}

std::string Application::current_uri() const {
    const char* uri = impl_->view ? webkit_web_view_get_uri(impl_->view) : nullptr;
    return uri ? uri : "";
}

void Application::set_print_handler(std::function<void()> handler) { impl_->print_handler = std::move(handler); }

void Application::quit(int status) { impl_->quit(status); }

}  // namespace ledora::shell
