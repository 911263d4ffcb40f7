// ledora-pagehost: serves the embedded page and the engine's commands over
// HTTP on loopback, the way the window does, for page tests in a browser.
//
//   ledora-pagehost --port N [--server-profile URL]
//
// Never installed. It keeps the enrollment in memory and records, instead of
// performing, what would reach the desktop: opened addresses, receipt prints
// and profile starts.
#include "base/app_info.h"
#include "base/thread_pool.h"
#include "engine/engine.h"
#include "platform/recording.h"
#include "shell/assets.h"
#include "shell/bridge_protocol.h"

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
    void forget(std::int64_t id) {
        std::lock_guard lock(mutex_);
        channels_.erase(id);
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

int usage() {
    std::cerr << "usage: ledora-pagehost --port N [--server-profile URL]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    int port = -1;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--port" && i + 1 < args.size()) {
            try {
                port = std::stoi(args[i + 1]);
            } catch (...) {
                return usage();
            }
            ++i;
        } else if (args[i] == "--server-profile") {
            ++i;  // read by the engine's own setup
        } else {
            return usage();
        }
    }
    if (port < 0 || port > 65535) return usage();

    ledora::platform::MemoryCredentialStore credentials;
    ledora::platform::RecordingUrlOpener urls;
    ledora::platform::RecordingLauncher processes;
    ledora::engine::Engine engine(ledora::PlatformServices{
        .credentials = credentials, .urls = urls, .processes = processes, .clock = ledora::system_clock()});
    auto app_data = ledora::platform::app_data_folder(ledora::kAppIdentifier);
    if (!app_data) {
        std::cerr << "Failed to setup app: " << app_data.error() << "\n";
        return 1;
    }
    // Only the engine's own arguments reach its setup, as in the window.
    std::vector<std::string> engine_args{args[0]};
    if (auto profile = ledora::engine::server_profile_argument(args)) {
        engine_args.push_back("--server-profile");
        engine_args.push_back(*profile);
    }
    if (auto rc = engine.setup_application(*app_data, engine_args); !rc) {
        std::cerr << "Failed to setup app: error encountered during setup hook: " << rc.error() << "\n";
        return 1;
    }

    // Window commands run one at a time on this one thread, as on the
    // window's thread of the program.
    ledora::ThreadPool window_thread(1);
    Channels channels;
    auto window = std::make_shared<CountingWindow>();

    httplib::Server server;
    // Channel streams and long commands each hold a connection.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Answers go out at once: without this a kept-alive connection waits for
    // the client's delayed acknowledgement (some 40 ms) on every answer.
    server.set_tcp_nodelay(true);
    int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        std::cerr << "ledora-pagehost: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    const std::string origin = "http://127.0.0.1:" + std::to_string(bound);

    server.Post("/invoke", [&](const httplib::Request& req, httplib::Response& res) {
        // Only the page this host serves (or a client that is no web page at
        // all) may drive the engine: another site open in a browser may not.
        if (req.has_header("Origin") && req.get_header_value("Origin") != origin) {
            res.status = 403;
            set_plain(res, ledora::write_json(Json{{"error", "Requests from other origins are refused."}}),
                            "application/json");
            return;
        }
        auto body = ledora::read_json(req.body);
        Json answer;
        if (!body || !body->is_object() || !body->contains("cmd") || !(*body)["cmd"].is_string()) {
            answer = {{"error", "The request must be {\"cmd\": name, \"args\": {...}}."}};
            set_plain(res, ledora::write_json(answer), "application/json");
            return;
        }
        ledora::CommandCall call;
        call.name = (*body)["cmd"].get<std::string>();
        call.args = body->contains("args") && !(*body)["args"].is_null() ? std::move((*body)["args"]) : Json::object();
        call.window = window;
        auto used = std::make_shared<std::vector<std::int64_t>>();
        auto used_mutex = std::make_shared<std::mutex>();
        call.channel = [&channels, used, used_mutex](std::int64_t id) -> std::shared_ptr<ledora::Channel> {
            std::lock_guard lock(*used_mutex);
            used->push_back(id);
            return channels.get(id);
        };
        auto promise = std::make_shared<std::promise<ledora::JsonText>>();
        auto future = promise->get_future();
        call.respond = [promise, &channels, used, used_mutex](ledora::Result<ledora::Answer> result) {
            {
                std::lock_guard lock(*used_mutex);
                for (auto id : *used) channels.get(id)->close();
            }
            // The window's own envelope: an answer given as text is wrapped
            // as it stands.
            promise->set_value(ledora::shell::reply_envelope(std::move(result)));
        };
        std::string name = call.name;
        window_thread.post([&engine, promise, call = std::move(call), name]() mutable {
            auto respond = call.respond;
            if (!engine.dispatch_command(std::move(call)))
                respond(ledora::fail(ledora::command_not_found(name)));
        });
        set_plain(res, future.get(), "application/json");
    });

    server.Get(R"(/channel/(-?\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        std::int64_t id = std::stoll(req.matches[1]);
        auto channel = channels.get(id);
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
            [&channels, id](bool) { channels.forget(id); });
    });

    server.Get("/opened", [&](const httplib::Request&, httplib::Response& res) {
        set_plain(res, ledora::write_json(Json(urls.opened())), "application/json");
    });
    server.Get("/printed", [&](const httplib::Request&, httplib::Response& res) {
        set_plain(res, std::to_string(window->prints.load()), "application/json");
    });
    server.Get("/spawned", [&](const httplib::Request&, httplib::Response& res) {
        set_plain(res, ledora::write_json(Json(processes.spawned())), "application/json");
    });

    server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        auto asset = ledora::shell::serve_asset(req.path, origin);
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

    std::cout << "listening on " << origin << std::endl;
    server.listen_after_bind();
    return 0;
}
