// ledora-pagehost: serves the embedded page and the engine's commands over
// HTTP on loopback, the way the window does, for page tests in a browser.
//
//   ledora-pagehost --port N [--server-profile URL] [--part-limit BYTES]
//
// --part-limit sets the length above which an answer goes to the page in
// parts (the window's own by default): page tests lower it to see parts on
// short histories, a bench tries others.
//
// Never installed. It serves the window's own bridge script over a transport
// of its own (GET /bridge.js, for a test to run in the page before the page's
// scripts), keeps the enrollment in memory and records, instead of
// performing, what would reach the desktop: opened addresses, receipt prints
// and profile starts.
#include "base/app_info.h"
#include "base/thread_pool.h"
#include "engine/engine.h"
#include "platform/recording.h"
#include "shell/assets.h"
#include "shell/bridge_protocol.h"
#include "shell/page_call.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using ledora::Json;

// The page host's transport of the script bridge: a call is POST /invoke,
// whose answer is the reply envelope; the messages of each channel in it
// come as the event stream GET /channel/<id>, all read before the reply
// settles the call.
constexpr std::string_view kHostTransport = R"js((deliver) => {
  const fetch = window.fetch.bind(window);
  const Decoder = TextDecoder;
  const parse = JSON.parse;
  const unreachable = 'The page host could not be reached.';

  const event = (id, text) => {
    const lines = text.split('\n').filter((line) => line.startsWith('data:'));
    if (lines.length) deliver(id, parse(lines.map((line) => line.slice(5).replace(/^ /, '')).join('\n')));
  };
  const stream = async (id) => {
    const response = await fetch('/channel/' + id, { cache: 'no-store' });
    const reader = response.body.getReader();
    const decoder = new Decoder();
    let buffer = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        event(id, buffer.slice(0, end));
        buffer = buffer.slice(end + 2);
      }
    }
    if (buffer.trim()) event(id, buffer);
  };

  return async (message, channels) => {
    const streams = [...new Set(channels)].map((id) => stream(id).catch(() => undefined));
    let reply;
    try {
      const response = await fetch('/invoke', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: message,
      });
      reply = await response.text();
    } catch (error) {
      throw unreachable;
    } finally {
      await Promise.all(streams);
    }
    return reply;
  };
})js";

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

// Messages sent on one page channel, kept until its stream has read them.
class HostChannel final : public ledora::Channel {
public:
    bool send(const Json& message) override {
        std::lock_guard lock(mutex_);
        if (closed_ || gone_) return false;
        queue_.push_back(ledora::write_json(message));
        ready_.notify_all();
        return true;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }
    void gone() {
        std::lock_guard lock(mutex_);
        gone_ = true;
        ready_.notify_all();
    }
    // Waits for the next message; nullopt once closed and drained.
    std::optional<std::string> next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty() || closed_ || gone_; });
        if (queue_.empty()) return std::nullopt;
        std::string m = std::move(queue_.front());
        queue_.pop_front();
        return m;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool closed_ = false;
    bool gone_ = false;
};

class Channels {
public:
    std::shared_ptr<HostChannel> get(std::int64_t id) {
        std::lock_guard lock(mutex_);
        auto& slot = channels_[id];
        if (!slot) slot = std::make_shared<HostChannel>();
        return slot;
    }
    // Once its stream has ended; a later channel of the same id is another.
    void forget(std::int64_t id, const std::shared_ptr<HostChannel>& channel) {
        std::lock_guard lock(mutex_);
        if (auto it = channels_.find(id); it != channels_.end() && it->second == channel) channels_.erase(it);
    }

private:
    std::mutex mutex_;
    std::map<std::int64_t, std::shared_ptr<HostChannel>> channels_;
};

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

int usage() {
    std::cerr << "usage: ledora-pagehost --port N [--server-profile URL] [--part-limit BYTES]\n";
    return 2;
}

struct Options {
    int port = -1;  // 0 picks a free one
    std::size_t part_limit = ledora::shell::kAnswerPartLimit;
};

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
            try {
                long long limit = std::stoll(args[i + 1]);
                if (limit < 1) return std::nullopt;
                options.part_limit = static_cast<std::size_t>(limit);
            } catch (...) {
                return std::nullopt;
            }
            ++i;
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
    std::string origin;  // once bound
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
    if (port == 0) return server.bind_to_any_port("127.0.0.1");
    return server.bind_to_port("127.0.0.1", port) ? port : -1;
}

// POST /invoke: one page call, answered with the reply envelope once the
// command has answered.
void answer_call(Host& host, const httplib::Request& req, httplib::Response& res) {
    // Only the page this host serves (or a client that is no web page at
    // all) may drive the engine: another site open in a browser may not.
    if (req.has_header("Origin") && req.get_header_value("Origin") != host.origin) {
        res.status = 403;
        set_plain(res, ledora::write_json(Json{{"error", "Requests from other origins are refused."}}),
                  "application/json");
        return;
    }
    auto call = ledora::shell::parse_page_call(req.body);
    if (!call) {
        set_plain(res, ledora::write_json(Json{{"error", kUnreadableRequest}}), "application/json");
        return;
    }
    auto promise = std::make_shared<std::promise<ledora::JsonText>>();
    auto future = promise->get_future();
    ledora::shell::PageCallTransport transport;
    transport.window = host.window;
    transport.part_limit = host.part_limit;
    transport.channel = [&host](std::int64_t id) { return host.channels.get(id); };
    // Every channel of the call ends with it, so the page's streams end.
    transport.reply = [promise, &host, ids = call->channels](ledora::Result<ledora::Answer> result) {
        for (auto id : ids) host.channels.get(id)->close();
        promise->set_value(ledora::shell::reply_envelope(std::move(result)));
    };
    host.window_thread.post([&host, call = std::move(*call), transport = std::move(transport)]() mutable {
        ledora::shell::run_page_call(
            [&host](ledora::CommandCall command) { return host.engine.dispatch_command(std::move(command)); },
            std::move(call), std::move(transport));
    });
    set_plain(res, future.get(), "application/json");
}

// GET /channel/<id>: the messages sent on one channel as an event stream,
// ending when its call does.
void stream_channel(Host& host, const httplib::Request& req, httplib::Response& res) {
    std::int64_t id = std::stoll(req.matches[1]);
    auto channel = host.channels.get(id);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [channel](size_t, httplib::DataSink& sink) {
            auto message = channel->next();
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

// The bridge: its script, which a page test runs in the page before the
// page's own scripts (as the window injects its own), and its transport.
void serve_bridge(httplib::Server& server, Host& host) {
    // Page tests run here: the answers the bridge keeps are frozen.
    auto script = std::make_shared<const std::string>(
        ledora::shell::bridge_script_freezing_answers(ledora::shell::bridge_script(kHostTransport)));
    server.Get("/bridge.js", [script](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        set_plain(res, *script, "text/javascript");
    });
    server.Post("/invoke", [&host](const httplib::Request& req, httplib::Response& res) { answer_call(host, req, res); });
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
// it, under the policy whose connect-src is this host's origin.
void serve_page(httplib::Server& server, Host& host) {
    server.Get(R"(/.*)", [&host](const httplib::Request& req, httplib::Response& res) {
        auto asset = ledora::shell::serve_asset(req.path, host.origin);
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

    Host host{engine, desktop};
    host.part_limit = options->part_limit;
    httplib::Server server;
    int bound = bind_loopback(server, options->port);
    if (bound < 0) {
        std::cerr << "ledora-pagehost: cannot listen on 127.0.0.1:" << options->port << "\n";
        return 1;
    }
    host.origin = "http://127.0.0.1:" + std::to_string(bound);
    serve_bridge(server, host);
    serve_records(server, host);
    serve_page(server, host);  // last: it takes every path left

    std::cout << "listening on " << host.origin << std::endl;
    server.listen_after_bind();
    return 0;
}
