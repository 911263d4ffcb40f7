// The server's plumbing: listening, the request log, overrides, routing and
// the delivery of faults.
#include "impl.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace sim {

namespace {

// Bound on the request log: start() pushes the new entry and then drops from the front, so request
// 10,001 pushes out the oldest one.
constexpr std::size_t kLogLimit = 10'000;

// Pseudo headers the HTTP layer adds to a request; they never came over the
// wire.
bool is_pseudo_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Copies what it needs, so the entry outlives the request. A target of "/a?x=1" gives the query
// "x=1"; without a '?' the query keeps its default. A header name sent twice yields two entries.
LoggedRequest make_entry(const httplib::Request& req) {
    LoggedRequest e;
    e.method = req.method;
    e.path = req.path;
    e.target = req.target;
    auto q = req.target.find('?');
    if (q != std::string::npos) e.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers)
        if (!is_pseudo_header(k)) e.headers.emplace_back(k, v);
    e.body = req.body;
    return e;
}

// Gives the port in host byte order, or -1 for another address family, which cannot equal a real
// port.
int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

// Ends the connection of this request at once, before any answer: finds the
// server's own socket for it (local and peer ports as the request names
// them) and shuts it down. The HTTP layer's later writes then fail and it
// closes the socket itself.
void drop_connection(const httplib::Request& req) {
    // If the descriptor list cannot be opened, nothing is shut down and the caller's fallback
    // answer goes out instead.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which do not parse as numbers, and the descriptor that this
        // directory scan itself holds open.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        // Doubles as the filter for sockets: plain files fail here, and the listening socket fails
        // the next call because it has no peer.
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        // Both ports are needed, since connections to this server share the local one. A client
        // socket in the same process has the two swapped and so does not match.
        if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
            // Shuts down without closing, because the HTTP layer still owns the descriptor;
            // closing it here could let the number be reused before that layer closes it again.
            shutdown(static_cast<int>(fd), SHUT_RDWR);
            break;
        }
    }
    closedir(dir);
}

std::string content_type_of(const httplib::Response& res) {
    std::string t = res.get_header_value("Content-Type");
    return t.empty() ? "application/json" : t;
}

}  // namespace

// True for the kinds that write a whole answer of their own. For these the handler can be skipped
// unless the fault is marked as processed.
bool replaces_answer(const Fault& f) {
    return f.kind == Fault::Kind::Status || f.kind == Fault::Kind::Drop || f.kind == Fault::Kind::MalformedJson;
}

// ---- Fault -----------------------------------------------------------------

Fault Fault::status_code(int status, std::string body) {
    Fault f;
    f.kind = Kind::Status;
    f.status = status;
    f.body = std::move(body);
    return f;
}

// The delay field serves several kinds: here it is a single wait before the answer, in dribble()
// the gap between bytes, in chunks() the gap between pieces.
Fault Fault::delay_head(Milliseconds delay) {
    Fault f;
    f.kind = Kind::DelayHead;
    f.delay = delay;
    return f;
}

// Sends bytes_first bytes, waits, then either breaks off the body or sends the rest, as
// close_after decides.
Fault Fault::stall_body(std::size_t bytes_first, Milliseconds stall, bool close_after) {
    Fault f;
    f.kind = Kind::StallBody;
    f.bytes = bytes_first;
    f.delay = stall;
    f.close_after = close_after;
    return f;
}

Fault Fault::dribble(Milliseconds per_byte) {
    Fault f;
    f.kind = Kind::Dribble;
    f.delay = per_byte;
    return f;
}

Fault Fault::drop() {
    Fault f;
    f.kind = Kind::Drop;
    return f;
}

// A status of 0 leaves the choice to deliver_fault(), which takes the handler's status for a
// processed fault and 200 otherwise.
Fault Fault::malformed_json(int status) {
    Fault f;
    f.kind = Kind::MalformedJson;
    f.status = status;
    return f;
}

// The last size repeats until the body is used up, and an empty list means one byte at a time.
Fault Fault::chunks(std::vector<std::size_t> sizes, Milliseconds pause) {
    Fault f;
    f.kind = Kind::Chunks;
    f.sizes = std::move(sizes);
    f.delay = pause;
    return f;
}

// Returns a changed copy, so calls chain: drop().processed() runs the handler, with its effects on
// state, and then cuts the connection.
Fault Fault::processed() const {
    Fault f = *this;
    f.process = true;
    return f;
}

// Adds a wait that comes before the fault itself, whatever its kind; for a processed fault it
// starts after the handler has run.
Fault Fault::held(Milliseconds duration) const {
    Fault f = *this;
    f.hold = duration;
    return f;
}

// Gives nullopt when the spec is not an object or its kind is missing, not a string or unknown.
std::optional<Fault> Fault::from_json(const Json& spec) {
    if (!spec.is_object() || !spec.contains("kind") || !spec["kind"].is_string()) return std::nullopt;
    const std::string kind = spec["kind"];
    // Reads an optional integer. A missing key, a string or a fraction such as 2.5 gives the
    // fallback, not an error.
    auto num = [&](const char* key, std::int64_t fallback) -> std::int64_t {
        auto it = spec.find(key);
        return it != spec.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
    };
    // Negative waits are raised to 0, which pause() treats as no wait.
    auto delay = Milliseconds{std::max<std::int64_t>(0, num("delay_ms", 0))};
    std::optional<Fault> f;
    if (kind == "status") {
        // A string body is sent as it stands, while another JSON value is serialized first, so an
        // object can be given directly.
        std::string body = "{}";
        if (auto it = spec.find("body"); it != spec.end())
            body = it->is_string() ? it->get<std::string>() : detail::dump(*it);
        f = status_code(static_cast<int>(num("status", 500)), body);
    } else if (kind == "delay_head") {
        f = delay_head(delay);
    } else if (kind == "stall_body") {
        // Closing is the default: just a literal false keeps the connection going after the stall.
        bool close = !spec.contains("close") || spec["close"] != false;
        f = stall_body(static_cast<std::size_t>(std::max<std::int64_t>(0, num("bytes", 0))), delay, close);
    } else if (kind == "dribble") {
        f = dribble(delay);
    } else if (kind == "drop") {
        f = drop();
    } else if (kind == "malformed_json") {
        f = malformed_json(static_cast<int>(num("status", 0)));
    } else if (kind == "chunks") {
        // Keeps the positive integers and drops the rest, as a piece of zero bytes would not move
        // the body forward.
        std::vector<std::size_t> sizes;
        if (auto it = spec.find("sizes"); it != spec.end() && it->is_array())
            for (const auto& s : *it)
                if (s.is_number_integer() && s.get<std::int64_t>() > 0) sizes.push_back(s.get<std::size_t>());
        f = chunks(sizes, delay);
    } else {
        return std::nullopt;
    }
    if (spec.value("processed", false) == true) f->process = true;
    f->hold = Milliseconds{std::max<std::int64_t>(0, num("hold_ms", 0))};
    return f;
}

// ---- LoggedRequest -------------------------------------------------------------

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    // Returns the first match in stored order, ignoring case.
    for (const auto& [k, v] : headers) {
        // The length check must come first: std::equal below reads as many characters from name as
        // k has.
        if (k.size() != name.size()) continue;
        bool same = std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            // The casts matter because tolower is undefined for negative char values.
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
        if (same) return v;
    }
    return std::nullopt;
}

// Gives null for a body that does not parse, an empty one included, so a body of literal null
// looks the same to the caller.
Json LoggedRequest::json() const {
    Json j = detail::parse_json(body);
    return j.is_discarded() ? Json(nullptr) : j;
}

// ---- delivery ----------------------------------------------------------------

bool Server::Impl::pause(Milliseconds d) {
    // Without a wait the lock is not taken; the result still tells whether the server is stopping.
    if (d.count() <= 0) return !stopping.load();
    std::unique_lock lock(pause_mu);
    // Remembering the count makes a release end just the waits already begun. Comparing with it in
    // the predicate also keeps spurious wakeups from ending the wait early.
    const auto released = releases;
    wake.wait_for(lock, d, [&] { return stopping.load() || releases != released; });
    // Timeout and release both give true; false means the server is stopping and a body provider
    // should give up.
    return !stopping.load();
}

namespace {

// Picks the handler under impl.mu. Overrides go before built-in routes, and a path that matches
// neither gets a 404.
void route(Server::Impl& impl, const httplib::Request& req, httplib::Response& res) {
    Handler custom;
    const Route* builtin = nullptr;
    {
        std::lock_guard lock(impl.mu);
        // Searches from the newest override back, so a later one hides an earlier one for the same
        // path.
        for (auto it = impl.overrides.rbegin(); it != impl.overrides.rend(); ++it) {
            if (it->first.first == req.method && detail::path_matches(it->first.second, req.path)) {
                // Copies the handler, so clear_override() or reset() may remove the original while
                // this call is still running.
                custom = it->second;
                break;
            }
        }
        if (!custom) {
            for (const auto& r : impl.routes) {
                if (r.method == req.method && detail::path_matches(r.pattern, req.path)) {
                    // The pointer is used after the lock is released, so impl.routes must not
                    // change while requests are being served.
                    builtin = &r;
                    break;
                }
            }
        }
        // A locked route runs with impl.mu still held, so its work on the shared state is not
        // interleaved with others that take the mutex. The other handlers run below without it and
        // can block without holding up the server.
        if (builtin && builtin->locked) {
            builtin->handle(impl, req, res);
            return;
        }
    }
    if (custom) {
        custom(req, res);
    } else if (builtin) {
        builtin->handle(impl, req, res);
    } else {
        detail::answer_error(res, 404, "Not found.");
    }
}

}  // namespace

// Applies the fault to res. For processed faults and kinds that shape an existing answer, res
// already holds the handler's result; otherwise it is still blank.
void deliver_fault(Server::Impl& impl, const httplib::Request& req, httplib::Response& res, const Fault& f) {
    impl.pause(f.hold);
    switch (f.kind) {
        case Fault::Kind::Status:
            // Clears first so that headers set by a processed handler do not leak into the
            // replacement.
            res.headers.clear();
            res.status = f.status;
            res.set_content(f.body, "application/json");
            return;
        case Fault::Kind::Drop:
            // After the shutdown the empty 500 below cannot reach the client; it is seen just when
            // no matching socket was found.
            drop_connection(req);
            res.headers.clear();
            res.status = 500;
            res.set_content("", "text/plain");
            return;
        case Fault::Kind::MalformedJson: {
            // A proper prefix of a compact JSON object is never JSON.
            std::string cut = "{\"";
            // A processed object is cut in half: the 11 bytes of {"ok":true} become the 5 bytes
            // {"ok". Arrays, empty bodies and unprocessed faults use the fixed two-byte prefix.
            if (f.process && res.body.size() >= 2 && res.body.front() == '{') cut = res.body.substr(0, res.body.size() / 2);
            // An explicit status wins, then the handler's own if it set one, then 200.
            int status = f.status != 0 ? f.status : (f.process && res.status > 0 ? res.status : 200);
            res.headers.clear();
            res.status = status;
            res.set_content(cut, "application/json");
            return;
        }
        case Fault::Kind::DelayHead:
            // The head is not sent until this function and the handler around it return, so
            // waiting here holds back the whole answer.
            impl.pause(f.delay);
            return;
        case Fault::Kind::StallBody:
        case Fault::Kind::Dribble: {
            // The provider runs after this function has returned, so it shares ownership of the
            // body instead of pointing into res.
            auto body = std::make_shared<std::string>(std::move(res.body));
            std::string type = content_type_of(res);
            res.body.clear();
            Server::Impl* ip = &impl;
            if (f.kind == Fault::Kind::StallBody) {
                // Holds back at least one byte so that there is something to stall: a 10-byte body
                // with bytes set to 50 sends 9 first. The empty case is separate because size() -
                // 1 would wrap around.
                std::size_t first = body->empty() ? 0 : std::min(f.bytes, body->size() - 1);
                bool close = f.close_after;
                Milliseconds stall = f.delay;
                // The provider is called repeatedly, and this shared flag makes it stall once.
                auto stalled = std::make_shared<bool>(false);
                // The full length is announced up front, so a client can tell that a body broken
                // off after the stall is incomplete.
                res.set_content_provider(body->size(), type,
                                         [body, first, close, stall, stalled, ip](std::size_t offset, std::size_t,
                                                                                  httplib::DataSink& sink) {
                                             if (offset < first) return sink.write(body->data() + offset, first - offset);
                                             if (!*stalled) {
                                                 *stalled = true;
                                                 bool running = ip->pause(stall);
                                                 // Returning false makes the HTTP layer abandon the
                                                 // answer short of its announced length.
                                                 if (close || !running) return false;
                                             }
                                             return sink.write(body->data() + offset, body->size() - offset);
                                         });
            } else {
                Milliseconds step = f.delay;
                res.set_content_provider(body->size(), type,
                                         [body, step, ip](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             // No wait before the first byte, so 5 bytes at 100 ms
                                             // apiece take about 400 ms.
                                             if (offset > 0 && !ip->pause(step)) return false;
                                             return sink.write(body->data() + offset, 1);
                                         });
            }
            return;
        }
        case Fault::Kind::Chunks: {
            if (res.content_provider_) return;  // already streamed by its handler
            auto body = std::make_shared<std::string>(std::move(res.body));
            std::string type = content_type_of(res);
            res.body.clear();
            // The list must not be empty, as the provider indexes it with size() - 1.
            auto sizes = f.sizes.empty() ? std::vector<std::size_t>{1} : f.sizes;
            auto piece = std::make_shared<std::size_t>(0);
            Milliseconds pause = f.delay;
            Server::Impl* ip = &impl;
            res.set_chunked_content_provider(type, [body, sizes, piece, pause, ip](std::size_t offset,
                                                                                 httplib::DataSink& sink) {
                // done() ends the chunked body; an empty one gets here on the first call.
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                if (*piece > 0 && !ip->pause(pause)) return false;
                // Sizes {3, 5} cut a 12-byte body into 3, 5 and 4: the last size repeats and the
                // final piece is trimmed to what is left.
                std::size_t n = sizes[std::min(*piece, sizes.size() - 1)];
                n = std::min(n, body->size() - offset);
                ++*piece;
                return sink.write(body->data() + offset, n);
            });
            return;
        }
    }
}

// Sends a finished event stream one event at a time, with pace between events. It runs after the
// fault, so an answer that already has a provider, or was replaced by another content type, is
// left as it is.
void stream_events(Server::Impl& impl, httplib::Response& res, Milliseconds pace) {
    if (res.content_provider_ || !res.get_header_value("Content-Type").starts_with("text/event-stream")) return;
    auto body = std::make_shared<std::string>(std::move(res.body));
    std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    Server::Impl* ip = &impl;
    res.set_chunked_content_provider(type, [body, pace, ip](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
            sink.done();
            return true;
        }
        if (offset > 0 && !ip->pause(pace)) return false;
        std::size_t end = body->find("\n\n", offset);
        // An event includes its closing blank line: "data: a\n\ndata: b\n\n" goes out as two
        // writes of 9 bytes. A tail without a blank line is sent whole.
        std::size_t n = end == std::string::npos ? body->size() - offset : end + 2 - offset;
        return sink.write(body->data() + offset, n);
    });
}

// ---- Server ----------------------------------------------------------------

Server::Server() : impl_(std::make_unique<Impl>()) {
    // Where patterns overlap, the order of registration decides, because route() takes the first
    // built-in match.
    add_device_routes(*impl_);
    add_catalog_routes(*impl_);
    add_sales_routes(*impl_);
    add_workspace_routes(*impl_);
    add_workspace_ops_routes(*impl_);
    add_assistant_routes(*impl_);
    add_control_routes(*impl_, *this);
    reset();
}

// The listening thread and the request handlers use impl_ through a raw pointer, so they must end
// before it is destroyed.
Server::~Server() { stop(); }

// Returns the bound port, or -1 on failure. A running server is stopped first; log, overrides and
// faults survive a restart because reset() is not called.
int Server::start(int port) {
    stop();
    Impl& impl = *impl_;
    // stop() left this flag set, and with it still set pauses would end at once.
    impl.stopping = false;
    impl.http = std::make_unique<httplib::Server>();
    auto& http = *impl.http;
    // A paused answer keeps its worker for the whole wait, so the pool needs room for stalled
    // requests beside normal ones.
    http.new_task_queue = [] { return new httplib::ThreadPool(24); };
    http.set_tcp_nodelay(true);
    http.set_keep_alive_timeout(1);
    // 64 shifted left by 20 bits is 64 MiB.
    http.set_payload_max_length(64u << 20);
    Impl* ip = impl_.get();
    auto serve = [ip](const httplib::Request& req, httplib::Response& res) {
        // Control requests are not logged, use up no fault and are not paced, so driving the
        // simulator does not disturb what is being tested.
        bool control = req.path.rfind("/_sim/", 0) == 0;
        std::optional<Fault> fault;
        Milliseconds pace{0};
        if (!control) {
            std::lock_guard lock(ip->mu);
            pace = ip->assistant.pace;
            ip->log.push_back(make_entry(req));
            while (ip->log.size() > kLogLimit) ip->log.pop_front();
            // Takes the oldest fault whose path matches, whatever the method, and at most one per
            // request.
            for (auto it = ip->faults.begin(); it != ip->faults.end(); ++it) {
                if (detail::path_matches(it->path, req.path)) {
                    fault = it->fault;
                    // The fault was copied above, so its entry may go. A count of 2 drops to 1 and
                    // stays, then reaches 0 and is erased.
                    if (--it->remaining <= 0) ip->faults.erase(it);
                    break;
                }
            }
        }
        // The handler is skipped here, so a request failed this way leaves no change in the
        // simulated state.
        if (fault && replaces_answer(*fault) && !fault->process) {
            deliver_fault(*ip, req, res, *fault);
            return;
        }
        route(*ip, req, res);
        if (fault) deliver_fault(*ip, req, res, *fault);
        stream_events(*ip, res, pace);
    };
    http.Get(".*", serve);
    http.Post(".*", serve);
    http.Put(".*", serve);
    http.Patch(".*", serve);
    http.Delete(".*", serve);
    http.Options(".*", serve);

    int bound = -1;
    // Port 0 lets the system choose a free port. Both branches bind to loopback, out of reach of
    // other machines.
    if (port == 0) {
        bound = http.bind_to_any_port("127.0.0.1");
    } else if (http.bind_to_port("127.0.0.1", port)) {
        bound = port;
    }
    if (bound <= 0) {
        impl.http.reset();
        return -1;
    }
    {
        std::lock_guard lock(impl.mu);
        impl.port = bound;
    }
    // Must be cleared before the thread starts: a value left from an earlier run would end the
    // wait in stop() too soon.
    impl.listen_ended = false;
    impl.thread = std::thread([ip] {
        ip->http->listen_after_bind();
        ip->listen_ended = true;
    });
    return bound;
}

void Server::stop() {
    Impl& impl = *impl_;
    {
        // The flag is set under the mutex so that a waiter between its check and its sleep cannot
        // miss the notification. Waking pauses comes first, since the workers must finish before
        // the join below can return.
        std::lock_guard lock(impl.pause_mu);
        impl.stopping = true;
    }
    impl.wake.notify_all();
    if (impl.http) {
        // The library's stop() only ends a loop that has begun: one asked for
        // before the listening thread got that far would leave it listening
        // and the join below waiting for ever.
        while (impl.thread.joinable() && !impl.http->is_running() && !impl.listen_ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        impl.http->stop();
    }
    // The thread uses impl.http, so it is joined before the object is destroyed. With nothing
    // running, this and the block above are skipped.
    if (impl.thread.joinable()) impl.thread.join();
    impl.http.reset();
}

// Still gives the last bound port after stop(), which does not clear it.
int Server::port() const {
    std::lock_guard lock(impl_->mu);
    return impl_->port;
}

std::string Server::base_url() const {
    std::lock_guard lock(impl_->mu);
    return impl_->base_url();
}

// Restores the starting state under one lock but leaves the port, the built-in routes and waits in
// progress alone.
void Server::reset() {
    Impl& impl = *impl_;
    std::lock_guard lock(impl.mu);
    impl.log.clear();
    impl.overrides.clear();
    impl.faults.clear();
    impl.reset_devices();
    impl.catalog.reset();
    impl.sales.reset();
    impl.workspace_ops.reset();
    impl.assistant.reset();
}

std::vector<LoggedRequest> Server::requests() const {
    std::lock_guard lock(impl_->mu);
    return {impl_->log.begin(), impl_->log.end()};
}

// An empty method matches every method. The path is compared exactly, without the query and
// without '*' patterns.
std::vector<LoggedRequest> Server::requests(std::string_view method, std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    std::vector<LoggedRequest> out;
    for (const auto& e : impl_->log)
        if ((method.empty() || e.method == method) && e.path == path) out.push_back(e);
    return out;
}

void Server::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

void Server::override(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->overrides.push_back({{std::move(method), std::move(path)}, std::move(handler)});
}

void Server::clear_override(std::string_view method, std::string_view path) {
    std::lock_guard lock(impl_->mu);
    std::erase_if(impl_->overrides, [&](const auto& o) { return o.first.first == method && o.first.second == path; });
}

void Server::fail_next(std::string path, Fault fault, int count) {
    // Needed because serving uses a fault before it lowers the count, so an entry with count 0
    // would still fire once.
    if (count <= 0) return;
    std::lock_guard lock(impl_->mu);
    impl_->faults.push_back({std::move(path), std::move(fault), count});
}

// A request that has already taken its fault keeps its own copy and still delivers it.
void Server::clear_faults() {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
}

// Ends the waits now in progress; those that begin later see the new count as their starting point
// and run in full.
void Server::release_pauses() {
    {
        std::lock_guard lock(impl_->pause_mu);
        ++impl_->releases;
    }
    impl_->wake.notify_all();
}

}  // namespace sim
