// ledora-pagehost: serves the embedded page and the engine's commands over
// HTTP on loopback, the way the window does, for page tests in a browser.
//
//   ledora-pagehost --port N [--server-profile URL] [--part-limit BYTES]
//                   [--channel-wait MS] [--unfrozen-answers]
//
// --part-limit sets the length above which an answer goes to the page in
// parts (the window's own by default): page tests lower it to see parts on
// short histories, a bench tries others. --channel-wait sets how long one
// side of a channel waits for the other (kChannelWait by default): tests
// lower it to see the wait pass. The bridge it serves freezes the answers it
// keeps and hands the page, so that a page test sees a page script that
// changes one fail; --unfrozen-answers serves the bridge as the window ships
// it, for benches.
//
// Never installed. It serves the window's own bridge script over a transport
// of its own (GET /bridge.js, for a test to run in the page before the page's
// scripts), keeps the enrollment in memory and records, instead of
// performing, what would reach the desktop: opened addresses, receipt prints
// and profile starts.
#include "base/app_info.h"
#include "base/thread_pool.h"
#include "engine/engine.h"
#include "pagehost/channels.h"
#include "pagehost/shaped_json.h"
#include "pagehost/transport.h"
#include "platform/recording.h"
#include "shell/assets.h"
#include "shell/bridge_protocol.h"
#include "shell/page_call.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using ledora::Json;

// A body sent as it is. Given with set_content, the HTTP library compresses
// it for any browser that accepts brotli, which on loopback only costs time:
// tens of milliseconds for one product search's answer, more for the page's
// script. A body of known length from a provider goes out uncompressed.
std::string_view bytes_of(const std::string& body) { return body; }
std::string_view bytes_of(const ledora::JsonText& body) { return body.view(); }

template <class Body>
void set_plain(httplib::Response& res, Body body, const std::string& content_type) {
    auto shared = std::make_shared<const Body>(std::move(body));
    res.set_content_provider(bytes_of(*shared).size(), content_type,
                             [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(bytes_of(*shared).data() + offset, length);
                             });
}

// How long one side of a channel waits for the other (--channel-wait sets
// another). The bridge's transport sends a call and opens its streams at
// once, so on loopback each side is there within milliseconds; the wait
// covers a browser that holds one of them back behind its six connections to
// a host while other calls run, and bounds what a side that never comes
// costs: a server thread held by a stream that no call names, the messages of
// a call that no stream reads.
constexpr std::chrono::milliseconds kChannelWait{30'000};
using ledora::pagehost::ChannelClock;
using ledora::pagehost::Channels;

class CountingWindow final : public ledora::PageWindow {
public:
    bool print_page() override {
        ++prints;
        return true;
    }
    std::atomic<int> prints{0};
};

// A body that is no call: {"cmd": name, "args": {...}} is what the page's
// bridge posts, and what a test without a page may post itself.
constexpr const char* kUnreadableRequest = "The request must be {\"cmd\": name, \"args\": {...}}.";

// The longest body read. The longest call a page makes carries a count
// draft, whose text the engine takes up to 1 MB; 16 MiB holds one even with
// every character written as an escape, and stops a body of any size from
// being held in memory whole.
constexpr std::size_t kMaxRequestBytes = 16u << 20;
constexpr const char* kTooLarge = "The request is too large.";

int usage() {
    std::cerr << "usage: ledora-pagehost --port N [--server-profile URL] [--part-limit BYTES] [--channel-wait MS]"
                 " [--unfrozen-answers]\n";
    return 2;
}

struct Options {
    int port = -1;  // 0 picks a free one
    std::size_t part_limit = ledora::shell::kAnswerPartLimit;
    std::chrono::milliseconds channel_wait = kChannelWait;
    bool frozen_answers = true;
};

// A number of at least 1, or nothing.
std::optional<long long> positive(const std::string& text) {
    try {
        long long n = std::stoll(text);
        if (n >= 1) return n;
    } catch (...) {
    }
    return std::nullopt;
}

// The page host's options; nothing when the arguments are not the page
// host's.
std::optional<Options> read_options(const std::vector<std::string>& args) {
    Options options;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--port" && i + 1 < args.size()) {
            try {
                options.port = std::stoi(args[i + 1]);
            } catch (...) {
                return std::nullopt;
            }
            ++i;
        } else if (args[i] == "--part-limit" && i + 1 < args.size()) {
            auto limit = positive(args[++i]);
            if (!limit) return std::nullopt;
            options.part_limit = static_cast<std::size_t>(*limit);
        } else if (args[i] == "--channel-wait" && i + 1 < args.size()) {
            auto wait = positive(args[++i]);
            if (!wait) return std::nullopt;
            options.channel_wait = std::chrono::milliseconds(*wait);
        } else if (args[i] == "--unfrozen-answers") {
            options.frozen_answers = false;
        } else if (args[i] == "--server-profile") {
            ++i;  // read by the engine's own setup
        } else {
            return std::nullopt;
        }
    }
    if (options.port < 0 || options.port > 65535) return std::nullopt;
    return options;
}

// What would reach the desktop, kept or recorded for the life of the process.
struct Desktop {
    ledora::platform::MemoryCredentialStore credentials;
    ledora::platform::RecordingUrlOpener urls;
    ledora::platform::RecordingLauncher processes;

    ledora::PlatformServices services() {
        return {.credentials = credentials, .urls = urls, .processes = processes, .clock = ledora::system_clock()};
    }
};

// The engine's setup as the program runs it; the error is the line to print.
ledora::Status set_up_engine(ledora::engine::Engine& engine, const std::vector<std::string>& args) {
    auto app_data = ledora::platform::app_data_folder(ledora::kAppIdentifier);
    if (!app_data) return ledora::fail("Failed to setup app: " + app_data.error());
    // Only the engine's own arguments reach its setup, as in the window.
    std::vector<std::string> engine_args{args[0]};
    if (auto profile = ledora::engine::server_profile_argument(args)) {
        engine_args.push_back("--server-profile");
        engine_args.push_back(*profile);
    }
    if (auto rc = engine.setup_application(*app_data, engine_args); !rc)
        return ledora::fail("Failed to setup app: error encountered during setup hook: " + rc.error());
    return {};
}

// The page host's side of the bridge, shared by its routes.
struct Host {
    ledora::engine::Engine& engine;
    Desktop& desktop;
    std::string origin;  // once bound, under its address
    // The Host headers of requests to this host, once bound: a page under
    // any other name (one that resolves to loopback) reads nothing here.
    std::vector<std::string> names;
    // Window commands run one at a time on this one thread, as on the
    // window's thread of the program.
    ledora::ThreadPool window_thread{1};
    Channels channels;
    std::shared_ptr<CountingWindow> window = std::make_shared<CountingWindow>();
    std::size_t part_limit = ledora::shell::kAnswerPartLimit;
};

// Binds 127.0.0.1 only; the port bound, or -1.
int bind_loopback(httplib::Server& server, int port) {
    // Channel streams and long commands each hold a connection.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Answers go out at once: without this a kept-alive connection waits for
    // the client's delayed acknowledgement (some 40 ms) on every answer.
    server.set_tcp_nodelay(true);
    // A connection serves every request its client sends on it: the HTTP
    // library's default ends it after five, so the parts of one long answer
    // (35 at 10k sales) each few went over a new connection, its windows
    // growing again from the start.
    server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
    if (port == 0) return server.bind_to_any_port("127.0.0.1");
    return server.bind_to_port("127.0.0.1", port) ? port : -1;
}

void refuse(httplib::Response& res, int status, const std::string& sentence) {
    res.status = status;
    set_plain(res, ledora::write_json(Json{{"error", sentence}}), "application/json");
}

// A refusal that ends its connection once written, for a request whose body
// is left unread: the HTTP library would read that body as the requests
// that follow, holding a line of any length whole. The library ends a
// connection whose answer could not be written; this answer is written whole
// and then says it could not be. (Its own "Connection: close" on an answer
// ends nothing.)
void refuse_and_hang_up(httplib::Response& res, int status, const std::string& sentence) {
    res.status = status;
    res.set_header("Connection", "close");
    auto body = std::make_shared<const std::string>(ledora::write_json(Json{{"error", sentence}}));
    res.set_content_provider(body->size(), "application/json",
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 sink.write(body->data() + offset, length);
                                 return false;
                             });
}

// The origin of a page this host served under the request's name (one of
// `Host::names`, checked before any route): its calls come from it, and it
// may connect to it.
std::string page_origin(const httplib::Request& req) { return "http://" + req.get_header_value("Host"); }

// The channel ids a refused body lists, as far as they can be read.
std::vector<std::int64_t> listed_channels(std::string_view body) {
    std::vector<std::int64_t> ids;
    auto doc = ledora::read_json(body);
    if (!doc || !doc->is_object()) return ids;
    auto channels = doc->find("channels");
    if (channels == doc->end() || !channels->is_array()) return ids;
    for (const auto& id : *channels)
        if (auto n = ledora::json_int64(id)) ids.push_back(*n);
    return ids;
}

// The first part of a long answer is short: the page asks for the others
// once it has read it, a few at once, so they are asked for some 25 ms
// sooner than after a part of the usual length.
constexpr std::size_t kFirstPartLimit = 256u << 10;

// POST /invoke: one page call, answered with the reply envelope once the
// command has answered.
void answer_call(Host& host, const httplib::Request& req, const std::string& body, httplib::Response& res) {
    // Only the page this host serves, under the name the call is sent to (or
    // a client that is no web page at all), may drive the engine: another
    // site open in a browser may not. Of two Origin headers, either could
    // name another page.
    const auto origins = req.get_header_value_count("Origin");
    if (origins > 1 || (origins == 1 && req.get_header_value("Origin") != page_origin(req))) {
        host.channels.refuse(listed_channels(body));
        return refuse(res, 403, "Requests from other origins are refused.");
    }
    auto call = ledora::shell::parse_page_call(body);
    if (!call) {
        host.channels.refuse(listed_channels(body));
        return refuse(res, 200, kUnreadableRequest);
    }
    auto promise = std::make_shared<std::promise<ledora::JsonText>>();
    auto future = promise->get_future();
    ledora::shell::PageCallTransport transport;
    transport.window = host.window;
    transport.part_limit = host.part_limit;
    transport.first_part_limit = kFirstPartLimit;
    auto channels = host.channels.call(call->channels);
    transport.channel = [channels](std::int64_t id) { return channels->channel(id); };
    // Every channel of the call ends with it, so the page's streams end.
    transport.reply = [promise, channels](ledora::Result<ledora::Answer> result) {
        channels->end();
        promise->set_value(ledora::shell::reply_envelope(std::move(result)));
    };
    const bool part = call->part.has_value();
    auto run = [&host, call = std::move(*call), transport = std::move(transport)]() mutable {
        ledora::shell::run_page_call(
            [&host](ledora::CommandCall command) { return host.engine.dispatch_command(std::move(command)); },
            std::move(call), std::move(transport));
    };
    if (part) run();
    else host.window_thread.post(std::move(run));
    auto reply = future.get();
    // A long reply to a client that takes it (the page's transport and its
    // workers) goes with its objects' keys written once: about half the
    // bytes, which a browser reads no faster than some 140 MB/s.
    if (reply.size() >= ledora::pagehost::kShapedFrom &&
        req.get_header_value("Accept").find(ledora::pagehost::kShapedJsonType) != std::string::npos) {
        if (auto shaped = ledora::pagehost::shaped_json(reply.view()))
            return set_plain(res, std::move(*shaped), std::string(ledora::pagehost::kShapedJsonType));
    }
    set_plain(res, std::move(reply), "application/json");
}

// GET /channel/<id>: the messages sent on one channel as an event stream,
// ending when its call does, or empty when no call names it within the wait.
void stream_channel(Host& host, const httplib::Request& req, httplib::Response& res) {
    const std::string digits = req.matches[1];
    std::int64_t id = 0;
    if (auto read = std::from_chars(digits.data(), digits.data() + digits.size(), id); read.ec != std::errc()) {
        res.status = 404;  // no call can name it
        return;
    }
    auto channel = host.channels.stream(id);
    const auto unnamed_until = ChannelClock::now() + host.channels.wait();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [channel, unnamed_until](size_t, httplib::DataSink& sink) {
            auto message = channel->next([&sink] { return sink.is_writable(); }, unnamed_until);
            if (!message) {
                sink.done();
                return true;
            }
            std::string event = "data: " + *message + "\n\n";
            if (!sink.write(event.data(), event.size())) {
                channel->gone();
                return false;
            }
            return true;
        },
        [&host, id, channel](bool) { host.channels.forget(id, channel); });
}

// The sentences of a body this host will not read.
constexpr const char* kLengthRequired = "The request must give its body's length (Content-Length).";
constexpr const char* kTransferCoded = "The request must send its body with a Content-Length, not a Transfer-Encoding.";
constexpr const char* kNotOneLength = "The request must give one Content-Length, a number of bytes.";

// The methods whose requests the HTTP library reads a body for even when
// the head gives no length: to the end of the connection, held whole.
bool reads_a_body(const std::string& method) {
    for (const char* name : {"POST", "PUT", "PATCH", "DELETE", "PRI"})
        if (method == name) return true;
    return false;
}

// The body's length the head gives: nothing when it gives none, and an
// error when it gives more than one or one that is no number of bytes
// (which the HTTP library would read as 0, or as the first of them, and
// take the rest of the body for the next request).
std::optional<ledora::Result<std::uint64_t>> body_length(const httplib::Request& req) {
    const auto given = req.get_header_value_count("Content-Length");
    if (given == 0) return std::nullopt;
    const std::string text = req.get_header_value("Content-Length");
    std::uint64_t length = 0;
    auto read = std::from_chars(text.data(), text.data() + text.size(), length);
    if (given > 1 || text.empty() || read.ec != std::errc() || read.ptr != text.data() + text.size())
        return ledora::fail(std::string(kNotOneLength));
    return length;
}

// Before any route and before any body is read: requests under another Host
// (or under two, which may each name another), and bodies this host will not
// read, are refused and their connections end. A body is read only when the
// head gives its length once, and only a call's, up to the limit: without a
// length or in chunks the library would read it as long as it comes, a
// chunk-size line of any length held whole.
void refuse_others(httplib::Server& server, Host& host) {
    server.set_pre_routing_handler([&host](const httplib::Request& req, httplib::Response& res) {
        using Response = httplib::Server::HandlerResponse;
        if (req.get_header_value_count("Host") != 1 ||
            std::ranges::find(host.names, req.get_header_value("Host")) == host.names.end()) {
            refuse_and_hang_up(res, 403, "Requests for other hosts are refused.");
            return Response::Handled;
        }
        if (req.has_header("Transfer-Encoding")) {
            refuse_and_hang_up(res, 501, kTransferCoded);
            return Response::Handled;
        }
        const auto length = body_length(req);
        if (length && !*length) {
            refuse_and_hang_up(res, 400, length->error());
            return Response::Handled;
        }
        if (!length && reads_a_body(req.method)) {
            refuse_and_hang_up(res, 411, kLengthRequired);
            return Response::Handled;
        }
        const bool call = req.method == "POST" && req.path == "/invoke";
        if (length && **length > (call ? kMaxRequestBytes : 0)) {
            refuse_and_hang_up(res, 413, kTooLarge);
            return Response::Handled;
        }
        return Response::Unhandled;
    });
}

// The bridge: its script, which a page test runs in the page before the
// page's own scripts (as the window injects its own), and its transport.
void serve_bridge(httplib::Server& server, Host& host, bool frozen_answers) {
    auto script = ledora::shell::bridge_script(ledora::pagehost::transport());
    if (frozen_answers) script = ledora::shell::bridge_script_freezing_answers(script);
    auto served = std::make_shared<const std::string>(std::move(script));
    server.Get("/bridge.js", [served](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        set_plain(res, *served, "text/javascript");
    });
    server.Get("/bridge-worker.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        set_plain(res, std::string(ledora::pagehost::part_worker()), "text/javascript");
    });
    // Its body, of the length its head gives and at most the limit, is read
    // before it runs.
    server.Post("/invoke", [&host](const httplib::Request& req, httplib::Response& res) {
        answer_call(host, req, req.body, res);
    });
    server.Get(R"(/channel/(-?\d+))",
               [&host](const httplib::Request& req, httplib::Response& res) { stream_channel(host, req, res); });
}

// What the engine asked of the desktop so far.
void serve_records(httplib::Server& server, Host& host) {
    server.Get("/opened", [&host](const httplib::Request&, httplib::Response& res) {
        set_plain(res, ledora::write_json(Json(host.desktop.urls.opened())), "application/json");
    });
    server.Get("/printed", [&host](const httplib::Request&, httplib::Response& res) {
        set_plain(res, std::to_string(host.window->prints.load()), "application/json");
    });
    server.Get("/spawned", [&host](const httplib::Request&, httplib::Response& res) {
        set_plain(res, ledora::write_json(Json(host.desktop.processes.spawned())), "application/json");
    });
}

// Every other path: the embedded page, as the window's asset scheme serves
// it, under the policy whose connect-src is this host's origin under the
// name the page is served under.
void serve_page(httplib::Server& server) {
    server.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
        auto asset = ledora::shell::serve_asset(req.path, page_origin(req));
        if (!asset) {
            res.status = 500;
            return;
        }
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        if (!asset->content_security_policy.empty())
            res.set_header("Content-Security-Policy", asset->content_security_policy);
        set_plain(res, asset->body, asset->content_type);
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto options = read_options(args);
    if (!options) return usage();

    Desktop desktop;
    ledora::engine::Engine engine(desktop.services());
    if (auto rc = set_up_engine(engine, args); !rc) {
        std::cerr << rc.error() << "\n";
        return 1;
    }

    Host host{.engine = engine, .desktop = desktop, .channels = Channels(options->channel_wait)};
    host.part_limit = options->part_limit;
    httplib::Server server;
    int bound = bind_loopback(server, options->port);
    if (bound < 0) {
        std::cerr << "ledora-pagehost: cannot listen on 127.0.0.1:" << options->port << "\n";
        return 1;
    }
    host.origin = "http://127.0.0.1:" + std::to_string(bound);
    for (const char* name : {"127.0.0.1", "localhost"}) {
        host.names.push_back(name + (":" + std::to_string(bound)));
        if (bound == 80) host.names.push_back(name);  // a browser names no default port
    }
    refuse_others(server, host);
    serve_bridge(server, host, options->frozen_answers);
    serve_records(server, host);
    serve_page(server);  // last: it takes every path left

    std::cout << "listening on " << host.origin << std::endl;
    server.listen_after_bind();
    return 0;
}
