/*
 * Tests the HTTP client against servers on the loopback address, along with the choice of a proxy
 * and the texts of status codes. RawServer records the bytes of each request and plays a scripted
 * answer, so a test can check what went over the wire and decide where an answer breaks off. The
 * checks keep two kinds of failure apart: transport(), where no answer came, and invalid(), where
 * one began but was incomplete or not JSON. Several tests also search the error text for the
 * bearer secret, which must not appear there.
 */
#include "net/http_client.h"
#include "net/http_status.h"
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sim/server.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace ledora::net {
// Declared here in the named namespace because inside the unnamed one below it would be a
// different function, with no definition to link to.
std::string_view trust_anchor_pem();
}

namespace ledora::net {
namespace {

using namespace std::chrono_literals;

// The limit of ordinary exchanges is generous, so that a busy machine never
// fails them. The time-limit tests use a shorter one and a server that holds
// the connection until the client gives up, so the limit always fires; where
// part of the answer must arrive first, the limit is long enough for that on
// a loaded machine.
constexpr std::chrono::milliseconds kTimeout{10'000};
constexpr std::chrono::milliseconds kShortTimeout{500};
constexpr std::chrono::milliseconds kHeadTimeout{2'000};
// Sent as the bearer token in many tests and then searched for in the error texts.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A loopback server that speaks raw bytes: it records each request as it
// came over the wire and answers it with a script, so a test controls every
// byte and every pause of the answer.
class RawServer {
public:
    // Writes the answer to the connection; the connection closes afterwards.
    using Script = std::function<void(int fd, const std::string& request)>;

    // Binds, listens and starts the serving thread. The socket already listens when the
    // constructor returns, so a client can connect at once even if the thread has not run yet.
    explicit RawServer(Script script) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port, so servers alive at the same time do not
        // collide. getsockname below reads back which one it was.
        addr.sin_port = 0;
        // This can throw without harm to the thread member, which has not been started yet;
        // destroying a running one would end the process.
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the flag ends the loop, the join waits for it, and then the socket is
    // closed, so the thread does not poll a closed descriptor. A script still running is waited
    // for, which is why hold has to end when the client goes away.
    ~RawServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, since the serving thread may be adding to the list.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // send may take just part of the bytes, so the rest is sent in further rounds. With
    // MSG_NOSIGNAL a client that has gone gives an error here and not a SIGPIPE, which would end
    // the test program; the remaining bytes are then dropped.
    static void write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Waits until the client closes the connection (a minute at most): an
    // answer that never comes.
    static void hold(int fd) {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < limit) {
            // Waits in steps of 100 ms so that the overall limit is looked at regularly. Bytes
            // that arrive are read and thrown away; a result of 0 or less from recv means the
            // client has closed or the connection failed.
            int ready = ::poll(&p, 1, 100);
            if (ready < 0 || (ready > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0)) return;
        }
    }

    // A whole answer with the given status line tail, content type and body.
    static Script answer(std::string status, std::string body, std::string extra_headers = {}) {
        // The texts are captured by value because the script runs later, on the server's thread.
        // Extra headers must bring their own line ends. The length is taken from the body, so a
        // body holding a NUL is sent whole.
        return [status, body, extra_headers](int fd, const std::string&) {
            write_all(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body);
        };
    }

private:
    // Reads until the head and the announced body are in. If the client closes, or sends nothing
    // for two seconds, whatever has arrived is returned, which may be an incomplete request.
    static std::string read_request(int fd) {
        std::string data;
        char buf[4096];
        // npos means that the end of the head has not been seen, so the full size is not known
        // yet.
        size_t want = std::string::npos;
        while (true) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
            auto end = data.find("\r\n\r\n");
            if (end != std::string::npos && want == std::string::npos) {
                size_t length = 0;
                auto cl = data.find("Content-Length: ");
                // The position must lie before the end of the head, so that the same words in a
                // body are not taken for the header. The 16 skips "Content-Length: " with its
                // blank; without the header the length is 0.
                if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 16));
                // If the blank line starts at byte 100 and the length is 5, the request is
                // complete at 100 + 4 + 5 = 109 bytes.
                want = end + 4 + length;
            }
            if (want != std::string::npos && data.size() >= want) break;
        }
        return data;
    }

    // Serves one connection at a time, so a script that holds its client keeps later ones waiting.
    void run() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The short wait makes the loop look at the stop flag about every 20 ms; a plain
            // accept would block and leave the destructor stuck in its join.
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            std::string request = read_request(fd);
            {
                // The request is recorded before the script answers, so a test that has its
                // response finds the request in the list. The lock is given up before the script,
                // which may take long.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            script_(fd, request);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor sets it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Mutable so that requests() can lock it although it is const.
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Makes a new client on each call. Tests that use it as a temporary therefore share no
// connections, and the proxy tests set their variables before calling it.
std::unique_ptr<ServerClient> client(std::chrono::milliseconds timeout = kTimeout) {
    auto c = ServerClient::build(timeout);
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
}

// The header names of a recorded request, lower-cased, in order.
std::vector<std::string> header_names(const std::string& request) {
    // Starts at the first line end, which skips the request line, and stops at the blank line or
    // where the text runs out. "GET / HTTP/1.1", "Host: h" and a blank line give {"host"}.
    std::vector<std::string> names;
    size_t pos = request.find("\r\n");
    while (pos != std::string::npos) {
        size_t next = request.find("\r\n", pos + 2);
        if (next == std::string::npos || next == pos + 2) break;
        std::string line = request.substr(pos + 2, next - pos - 2);
        std::string name = line.substr(0, line.find(':'));
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which a plain char may hold.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(name);
        pos = next;
    }
    return names;
}

// Needs a request whose head is complete; the 4 skips the blank line that ends it.
std::string request_body(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

TEST(HttpClient, GetSendsOnlyTheHeadersAskedFor) {
    // The answer calls itself text/plain and is still expected to be read as JSON: the body
    // decides, not its declared type.
    RawServer server(RawServer::answer("200 OK", R"({"b":2,"a":1})", "Content-Type: text/plain\r\n"));
    Request req;
    req.url = server.base() + "/continuity/api/v1/connection";
    Response r = client()->send(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.success());
    EXPECT_FALSE(r.transport());
    EXPECT_FALSE(r.invalid());
    EXPECT_TRUE(r.body_complete);
    ASSERT_TRUE(r.json);
    EXPECT_EQ((*r.json)["a"], 1);
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string wire = server.requests()[0];
    EXPECT_TRUE(wire.starts_with("GET /continuity/api/v1/connection HTTP/1.1\r\n")) << wire;
    // Host alone must go out, so the Accept header that curl adds by itself has to be suppressed.
    EXPECT_EQ(header_names(wire), std::vector<std::string>{"host"}) << wire;
}

TEST(HttpClient, PostsCompactSortedJsonWithBearer) {
    RawServer server(RawServer::answer("201 Created", R"({"ok":true})"));
    Request req;
    req.method = "POST";
    req.url = server.base() + "/continuity/api/v1/pair";
    req.bearer = kSecret;
    // The keys are added out of order and one value holds two blanks. The body must come out with
    // sorted keys and no blanks between its parts, but with the blanks inside the text kept.
    Json body = Json::object();
    body["device_uuid"] = "d";
    body["secret_hash"] = "h";
    body["friendly_name"] = "Front  desk";
    req.json_body = body;
    Response r = client()->send(req);
    EXPECT_EQ(r.status, 201);
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string wire = server.requests()[0];
    EXPECT_TRUE(wire.starts_with("POST /continuity/api/v1/pair HTTP/1.1\r\n")) << wire;
    EXPECT_EQ(request_body(wire), R"({"device_uuid":"d","friendly_name":"Front  desk","secret_hash":"h"})");
    EXPECT_NE(wire.find(std::string("\r\nAuthorization: Bearer ") + kSecret + "\r\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << wire;
    auto names = header_names(wire);
    // Sorted because the set of headers is what counts here, not their order on the wire.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"authorization", "content-length", "content-type", "host"})) << wire;
}

TEST(HttpClient, CallersOwnHeadersAndContentTypeAreKept) {
    RawServer server(RawServer::answer("200 OK", "{}"));
    Request req;
    req.method = "POST";
    req.url = server.base() + "/x";
    req.headers = {{"Content-Type", "application/vnd.test+json"}, {"Accept", "text/event-stream"},
                   {"Idempotency-Key", "k-1"}};
    req.json_body = Json::array({1, 2});
    client()->send(req);
    const std::string wire = server.requests().at(0);
    EXPECT_NE(wire.find("\r\nContent-Type: application/vnd.test+json\r\n"), std::string::npos) << wire;
    // The caller's type must replace the default one and not stand beside it.
    // "application/vnd.test+json" does not contain the searched text, so a match could come only
    // from the default.
    EXPECT_EQ(wire.find("application/json"), std::string::npos) << wire;
    EXPECT_NE(wire.find("\r\nAccept: text/event-stream\r\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find("\r\nIdempotency-Key: k-1\r\n"), std::string::npos) << wire;
    EXPECT_EQ(request_body(wire), "[1,2]");
}

TEST(HttpClient, HeadersThatWouldBreakTheirLineAreRefusedBeforeSending) {
    RawServer server(RawServer::answer("200 OK", "{}"));
    // One request each for a line break in the bearer token, a line break in a header's value and
    // a blank in a header's name.
    std::vector<Request> bad(3);
    bad[0].bearer = std::string("abc\r\nX-Injected: 1");
    bad[1].headers = {{"X-Test", "a\nb"}};
    bad[2].headers = {{"Bad Name", "v"}};
    for (auto& req : bad) {
        req.url = server.base() + "/x";
        Response r = client()->send(req);
        EXPECT_TRUE(r.transport());
        // "abc" begins the refused token, so finding it would mean that the error repeats the
        // secret.
        EXPECT_EQ(r.error.find("abc"), std::string::npos);
    }
    // One server stands behind the three requests, and its empty list shows that none was sent
    // even in part.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, AnswerClasses) {
    using namespace std::string_literals;
    // The two results are independent. Success comes from the status and invalid from the body, so
    // an HTML page with status 200 is both, and a JSON error with status 500 is neither.
    struct Case {
        const char* name;
        std::string status;
        std::string body;
        int expect_status;
        bool success;
        bool invalid;
    };
    const std::vector<Case> cases = {
        {"2xx json", "200 OK", "[1]", 200, true, false},
        {"5xx json", "500 Internal Server Error", R"({"protocol":1})", 500, false, false},
        {"2xx html", "200 OK", "<html></html>", 200, true, true},
        {"2xx empty", "200 OK", "", 200, true, true},
        {"4xx empty", "404 Not Found", "", 404, false, true},
        {"json with white space", "200 OK", " \n{\"a\" : 1}\n ", 200, true, false},
        {"trailing text", "200 OK", "{} x", 200, true, true},
        {"a byte-order mark first", "200 OK", "\xEF\xBB\xBF{\"a\":1}", 200, true, true},
        {"an error page after a NUL", "200 OK",
         "{\"status\":\"SYNCED\"}\0<html><body>Bad Gateway</body></html>"s, 200, true, true},
    };
    for (const auto& c : cases) {
        // A new server for each case, since a server's script is fixed when it is built.
        RawServer server(RawServer::answer(c.status, c.body));
        Request req;
        req.url = server.base() + "/x";
        Response r = client()->send(req);
        EXPECT_EQ(r.status, c.expect_status) << c.name;
        EXPECT_EQ(r.success(), c.success) << c.name;
        EXPECT_EQ(r.invalid(), c.invalid) << c.name;
        EXPECT_FALSE(r.transport()) << c.name;
    }
}

TEST(HttpClient, DuplicatedKeyInAnswerKeepsTheLastValue) {
    RawServer server(RawServer::answer("200 OK", R"({"a":1,"a":2})"));
    Request req;
    req.url = server.base() + "/x";
    Response r = client()->send(req);
    ASSERT_TRUE(r.json);
    EXPECT_EQ((*r.json)["a"], 2);
}

TEST(HttpClient, RedirectIsHandedBackNotFollowed) {
    // The target is a second live server, so a client that followed the redirect would leave a
    // request there.
    RawServer target(RawServer::answer("200 OK", "{}"));
    RawServer server(RawServer::answer("302 Found", "{}", "Location: " + target.base() + "/elsewhere\r\n"));
    Request req;
    req.url = server.base() + "/x";
    Response r = client()->send(req);
    EXPECT_EQ(r.status, 302);
    EXPECT_FALSE(r.success());
    EXPECT_TRUE(target.requests().empty());
}

TEST(HttpClient, NoServerIsATransportFailureWithoutTheSecret) {
    int port;
    {
        // Starting and ending a server yields a port where nobody listens any more, so the
        // connection is refused at once and no time limit has to run out.
        RawServer gone(RawServer::answer("200 OK", "{}"));
        port = gone.port();
    }
    Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    req.bearer = kSecret;
    Response r = client()->send(req);
    EXPECT_TRUE(r.transport());
    // With no answer at all there is nothing to judge, so this is a transport failure and not an
    // invalid answer.
    EXPECT_FALSE(r.invalid());
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(r.error.find(kSecret), std::string::npos);
}

TEST(HttpClient, TimeLimitBeforeTheHeadIsATransportFailure) {
    RawServer server([](int fd, const std::string&) { RawServer::hold(fd); });
    Request req;
    req.url = server.base() + "/x";
    req.bearer = kSecret;
    // The temporary client is destroyed at the end of this statement. Its connection is then
    // closed, hold returns, and the server's destructor can join its thread.
    Response r = client(kShortTimeout)->send(req);
    EXPECT_TRUE(r.transport());
    EXPECT_EQ(r.error.find(kSecret), std::string::npos);
}

TEST(HttpClient, TimeLimitDuringTheBodyIsAnInvalidAnswer) {
    RawServer server([](int fd, const std::string&) {
        // Announces 20 bytes and sends 5. The head is complete, so its status must stand even
        // though the time limit ends the body.
        RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"a\":");
        RawServer::hold(fd);
    });
    Request req;
    req.url = server.base() + "/x";
    req.bearer = kSecret;
    Response r = client(kHeadTimeout)->send(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.transport());
    EXPECT_FALSE(r.body_complete);
    EXPECT_TRUE(r.invalid());
    EXPECT_EQ(r.error.find(kSecret), std::string::npos);
}

TEST(HttpClient, BodyCutShortIsAnInvalidAnswer) {
    RawServer server([](int fd, const std::string&) {
        // "{}" would parse as JSON by itself, but 50 bytes were announced and 2 came before the
        // connection closed. The missing bytes alone must make the answer invalid.
        RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{}");
    });
    Request req;
    req.url = server.base() + "/x";
    Response r = client()->send(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.body_complete);
    EXPECT_TRUE(r.invalid());
}

TEST(HttpClient, InterimHeadIsNotTheAnswer) {
    RawServer server([](int fd, const std::string&) {
        // Both heads arrive in one write, so the client has to read past the 100 to find the real
        // status.
        RawServer::write_all(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 409 Conflict\r\nContent-Length: 2\r\n\r\n{}");
    });
    Request req;
    req.method = "POST";
    req.url = server.base() + "/x";
    req.json_body = Json::object();
    Response r = client()->send(req);
    EXPECT_EQ(r.status, 409);
    EXPECT_FALSE(r.invalid());
}

TEST(HttpClient, QueryParametersAreFormEncodedInKeyOrder) {
    // Null, an empty array and an empty object add no "?" to the address. Otherwise the keys are
    // sorted, a blank becomes "+", and bytes other than letters, digits and "*-._" become %XX, so
    // "~" is %7E and "é" is its two UTF-8 bytes, %C3%A9.
    struct Case {
        Json params;
        std::string target;
    };
    const std::vector<Case> cases = {
        {nullptr, "/r"},
        {Json::array(), "/r"},
        {Json::object(), "/r"},
        {Json{{"z", "a b&c=d"}, {"a", 12}, {"m", true}, {"n", false}, {"f", 1.5}},
         "/r?a=12&f=1.5&m=true&n=false&z=a+b%26c%3Dd"},
        {Json{{"q", "é/?*-._~"}}, "/r?q=%C3%A9%2F%3F*-._%7E"},
        {Json{{"k y", ""}}, "/r?k+y="},
    };
    for (const auto& c : cases) {
        RawServer server(RawServer::answer("200 OK", "{}"));
        Request req;
        req.url = server.base() + "/r";
        req.query = c.params;
        Response r = client()->send(req);
        EXPECT_EQ(r.status, 200) << c.params.dump();
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_TRUE(server.requests()[0].starts_with("GET " + c.target + " HTTP/1.1\r\n"))
            << c.params.dump() << "\n" << server.requests()[0];
    }
}

TEST(HttpClient, QueryParametersOfOtherShapesFailBeforeSending) {
    // On the top level, text, numbers, true and an array with entries are refused; within an
    // object, null and nested values are. An empty array is accepted, as the test above shows.
    const std::vector<Json> bad = {
        Json("a=b"), Json(3), Json(true), Json::array({1}),
        Json{{"a", nullptr}}, Json{{"a", Json::array()}}, Json{{"a", Json::object()}},
    };
    RawServer server(RawServer::answer("200 OK", "{}"));
    for (const auto& params : bad) {
        Request req;
        req.url = server.base() + "/r";
        req.query = params;
        Response r = client()->send(req);
        EXPECT_TRUE(r.transport()) << params.dump();
    }
    // The server outlives the loop, so this one check covers all the cases.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, OneClientServesSeveralRequests) {
    RawServer server(RawServer::answer("200 OK", "{}"));
    auto c = client();
    // The first request has a method, a body and a token, each of which would show in the second
    // one if the client kept its settings between calls.
    Request post;
    post.method = "POST";
    post.url = server.base() + "/a";
    post.json_body = Json{{"x", 1}};
    post.bearer = kSecret;
    Request get;
    get.url = server.base() + "/b";
    EXPECT_EQ(c->send(post).status, 200);
    EXPECT_EQ(c->send(get).status, 200);
    auto wire = server.requests();
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_TRUE(wire[1].starts_with("GET /b HTTP/1.1\r\n")) << wire[1];
    // Nothing of the first request carries over into the second.
    EXPECT_EQ(header_names(wire[1]), std::vector<std::string>{"host"}) << wire[1];
}

// Anything but a read reaches the server at most once per call. When the
// server closes the connection before answering, the exchange ends as no
// answer, also on a connection that an earlier read left open, where curl
// would otherwise send the request again on a new one by itself.
TEST(HttpClient, AServerClosingBeforeTheAnswerHasTheRequestOnce) {
    sim::Server server;
    ASSERT_GT(server.start(), 0);
    const std::string path = "/continuity/api/v1/pair";
    struct Case {
        const char* name;
        bool after_a_read;
        bool streamed;
    };
    for (const Case& c : {Case{"the client's first request", false, false}, Case{"after a read", true, false},
                          Case{"streamed after a read", true, true}}) {
        SCOPED_TRACE(c.name);
        // The server is shared by the cases, so its list is emptied to make the count below that
        // of one case.
        server.clear_requests();
        auto cl = client();
        Request read;
        read.url = server.base_url() + "/continuity/api/v1/connection";
        // The read leaves an open connection in the client for the next request to use, which is
        // the situation in which curl may repeat a request by itself.
        if (c.after_a_read) {
            ASSERT_EQ(cl->send(read).status, 200);
        }
        // Set after the read, and for the path of the POST, so that the read is answered normally.
        server.fail_next(path, sim::Fault::drop());
        Request post;
        post.method = "POST";
        post.url = server.base_url() + path;
        post.json_body = Json{{"x", 1}};
        Response r = c.streamed ? cl->stream(post, [](const Response&) {}, [](std::string_view) { return true; })
                                : cl->send(post);
        EXPECT_TRUE(r.transport()) << r.status;
        // A pairing request or a sale sent twice could take effect twice, so the server must have
        // seen exactly one although the caller got no answer.
        EXPECT_EQ(server.requests("POST", path).size(), 1u);
        EXPECT_EQ(cl->send(read).status, 200) << "the client goes on";
    }
}

TEST(HttpClient, StreamDeliversTheHeadThenEachPiece) {
    RawServer server([](int fd, const std::string&) {
        RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Each chunk starts with its length in hexadecimal: 5 for "hello", 6 for " world" with its
        // blank, and 0 to end the body.
        RawServer::write_all(fd, "5\r\nhello\r\n");
        std::this_thread::sleep_for(50ms);
        RawServer::write_all(fd, "6\r\n world\r\n0\r\n\r\n");
    });
    Request req;
    req.method = "POST";
    req.url = server.base() + "/s";
    req.json_body = Json::object();
    std::vector<std::string> events;
    Response r = client()->stream(
        req, [&](const Response& head) { events.push_back("head " + std::to_string(head.status)); },
        [&](std::string_view chunk) {
            events.push_back(std::string(chunk));
            return true;
        });
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body_complete);
    // The head and at least one piece. How the bytes are divided into pieces is not fixed, in
    // spite of the pause, so just their joined text is compared below.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "head 200");
    std::string joined;
    for (size_t i = 1; i < events.size(); ++i) joined += events[i];
    EXPECT_EQ(joined, "hello world");
}

TEST(HttpClient, ContentTypeOfTheFinalHead) {
    struct Case {
        const char* name;
        std::string head;
        std::optional<std::string> content_type;
    };
    const std::vector<Case> cases = {
        {"none", "HTTP/1.1 200 OK\r\n", std::nullopt},
        {"trimmed, case of the name ignored", "HTTP/1.1 200 OK\r\ncontent-TYPE: \t text/event-stream; charset=utf-8 \r\n",
         "text/event-stream; charset=utf-8"},
        {"the first of two", "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Type: c/d\r\n", "a/b"},
        {"not of the interim head", "HTTP/1.1 100 Continue\r\nContent-Type: a/b\r\n\r\nHTTP/1.1 200 OK\r\n",
         std::nullopt},
        {"empty value", "HTTP/1.1 200 OK\r\nContent-Type:\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string head = c.head;
        RawServer server([head](int fd, const std::string&) {
            // The case's head has no blank line yet; this adds the remaining headers and the line
            // that ends it.
            RawServer::write_all(fd, head + "Content-Length: 2\r\nConnection: close\r\n\r\nok");
        });
        Request req;
        req.url = server.base() + "/s";
        // "unset" equals none of the expected values, so the test fails if the head callback is
        // not called.
        std::optional<std::string> seen = "unset";
        Response r = client()->stream(req, [&](const Response& h) { seen = h.content_type; },
                                      [](std::string_view) { return true; });
        EXPECT_EQ(r.status, 200);
        // The type must be known when the head is handed over, before any of the body, and must be
        // the same in the final response.
        EXPECT_EQ(seen, c.content_type);
        EXPECT_EQ(r.content_type, c.content_type);
    }
}

TEST(HttpClient, StreamStopsWhenTheReaderSaysSo) {
    RawServer server([](int fd, const std::string&) {
        RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        // The server keeps the connection open without sending more, so the call can end early
        // only because the reader returned false.
        RawServer::hold(fd);
    });
    Request req;
    req.url = server.base() + "/s";
    int chunks = 0;
    Response r = client()->stream(req, [](const Response&) {}, [&](std::string_view) {
        ++chunks;
        return false;
    });
    EXPECT_EQ(r.status, 200);
    // Stopping is not an error of the exchange: the status stays, and the body is just marked as
    // incomplete.
    EXPECT_FALSE(r.body_complete);
    EXPECT_EQ(chunks, 1);
}

TEST(HttpClient, HttpsToAPlainServerFailsBeforeAnyAnswer) {
    RawServer server(RawServer::answer("200 OK", "{}"));
    Request req;
    req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
    req.bearer = kSecret;
    // The server takes the TLS greeting for a request and waits up to 2 s for the end of its head.
    // The client's limit of 500 ms is shorter and normally ends the exchange first.
    Response r = client(kShortTimeout)->send(req);
    EXPECT_TRUE(r.transport());
    EXPECT_EQ(r.error.find(kSecret), std::string::npos);
}

// A TLS server whose certificate signs itself: no built-in anchor vouches
// for it, so the client must refuse it after the handshake began.
TEST(HttpClient, CertificateOutsideTheTrustAnchorsIsRefused) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_TRUE(key);
    X509* cert = X509_new();
    // The version field counts from zero, so 2 stands for X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until an hour from now, so that the refusal cannot be due to the
    // dates.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same and the certificate is signed with its own key, which makes
    // it self-signed.
    X509_set_issuer_name(cert, name);
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);

    httplib::SSLServer server(cert, key);
    // Both can be freed here because OpenSSL's context takes references of its own to the
    // certificate and the key.
    X509_free(cert);
    EVP_PKEY_free(key);
    ASSERT_TRUE(server.is_valid());
    std::atomic<int> reached{0};
    server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
        ++reached;
        res.set_content("{}", "application/json");
    });
    // The port is bound before the thread starts, so its number is known here.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });

    Request req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/x";
    req.bearer = kSecret;
    Response r = client()->send(req);
    // Stopping comes before the join, since listen_after_bind returns only once the server is
    // stopped.
    server.stop();
    thread.join();
    EXPECT_TRUE(r.transport());
    // Makes sure that the certificate was the reason, because a refused connection would count as
    // a transport failure as well.
    EXPECT_NE(r.error.find("certificate"), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find(kSecret), std::string::npos);
    // The handler was not reached, so the request with its bearer token did not get through to the
    // server.
    EXPECT_EQ(reached.load(), 0);
}

TEST(HttpClient, OtherSchemesAreNotSpoken) {
    Request req;
    // curl itself can read file addresses, so the client has to restrict the schemes; otherwise
    // the body would hold the file's content.
    req.url = "file:///etc/hostname";
    Response r = client()->send(req);
    EXPECT_TRUE(r.transport());
    EXPECT_TRUE(r.body.empty());
}

TEST(HttpClient, TrustAnchorsAreBuiltIn) {
    std::string_view pem = trust_anchor_pem();
    size_t count = 0;
    // Counts the opening lines in the built-in text, searching on from one byte past each find.
    for (size_t pos = pem.find("-----BEGIN CERTIFICATE-----"); pos != std::string_view::npos;
         pos = pem.find("-----BEGIN CERTIFICATE-----", pos + 1))
        ++count;
    // A lower bound, so that single authorities can come and go without a change to the test.
    EXPECT_GT(count, 100u);
}

// Roots a machine adds for itself (an interception proxy, a private
// authority) must not become anchors of every program built there.
TEST(HttpClient, LocallyAddedAuthoritiesAreNotAnchors) {
    std::string pem(trust_anchor_pem());
    std::error_code ec;
    int checked = 0;
    // With the error code passed in, a missing directory gives an empty walk and not an exception,
    // and the test ends as skipped.
    for (const auto& entry : std::filesystem::recursive_directory_iterator("/usr/local/share/ca-certificates", ec)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::string line, body;
        bool inside = false;
        while (std::getline(in, line)) {
            if (line.starts_with("-----BEGIN CERTIFICATE")) {
                inside = true;
            } else if (line.starts_with("-----END CERTIFICATE")) {
                break;
            } else if (inside && body.size() < 200) {
                body += line + "\n";
            }
        }
        // Passes over files that hold no certificate, whose empty sample would be found in any
        // text.
        if (body.size() < 64) continue;
        ++checked;
        EXPECT_EQ(pem.find(body), std::string::npos) << entry.path() << " is embedded";
    }
    // Reported as skipped, since nothing was compared.
    if (checked == 0) GTEST_SKIP() << "no locally added authority on this machine";
}

// ---- proxies ----

using Env = std::map<std::string, std::string>;

// The returned function refers to the map and does not copy it, so the map must outlive it. A
// variable set to nothing comes back as an empty string and a missing one as no value, a
// difference the cases below depend on.
EnvLookup lookup(const Env& env) {
    return [&env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

TEST(ProxyChoice, FromTheStandardVariables) {
    // The variable for the scheme goes before ALL_PROXY, and its capital form before the small
    // one. An empty proxy variable counts as unset. REQUEST_METHOD counts even when empty: its
    // presence marks a CGI program, where HTTP_PROXY could come from a request's "Proxy" header
    // and is therefore ignored.
    struct Case {
        const char* name;
        Env env;
        const char* scheme;
        std::string proxy;
        std::string no_proxy;
    };
    const std::vector<Case> cases = {
        {"nothing set", {}, "https", "", ""},
        {"https upper", {{"HTTPS_PROXY", "http://p1:1"}, {"https_proxy", "http://p2:2"}}, "https", "http://p1:1", ""},
        {"https lower", {{"https_proxy", "http://p2:2"}}, "https", "http://p2:2", ""},
        {"https all", {{"ALL_PROXY", "socks5://p3:3"}}, "https", "socks5://p3:3", ""},
        {"https all lower", {{"all_proxy", "p4:4"}}, "https", "p4:4", ""},
        {"https ignores http proxy", {{"HTTP_PROXY", "http://p1:1"}, {"http_proxy", "http://p1:1"}}, "https", "", ""},
        {"https before all", {{"ALL_PROXY", "http://a:1"}, {"https_proxy", "http://h:1"}}, "https", "http://h:1", ""},
        {"http upper", {{"HTTP_PROXY", "http://p1:1"}, {"http_proxy", "http://p2:2"}}, "http", "http://p1:1", ""},
        {"http lower", {{"http_proxy", "http://p2:2"}}, "http", "http://p2:2", ""},
        {"http ignores https proxy", {{"HTTPS_PROXY", "http://p1:1"}}, "http", "", ""},
        {"http all", {{"ALL_PROXY", "http://a:1"}}, "http", "http://a:1", ""},
        {"cgi ignores HTTP_PROXY", {{"HTTP_PROXY", "http://evil:1"}, {"REQUEST_METHOD", "GET"}}, "http", "", ""},
        {"cgi falls back", {{"HTTP_PROXY", "http://evil:1"}, {"REQUEST_METHOD", ""}, {"ALL_PROXY", "http://a:1"}},
         "http", "http://a:1", ""},
        {"cgi keeps https", {{"HTTPS_PROXY", "http://h:1"}, {"REQUEST_METHOD", "POST"}}, "https", "http://h:1", ""},
        {"empty counts as unset", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://p2:2"}}, "https", "http://p2:2", ""},
        {"no proxy upper", {{"NO_PROXY", "a.example,.b"}, {"no_proxy", "c"}}, "https", "", "a.example,.b"},
        {"no proxy lower", {{"no_proxy", "*"}}, "http", "", "*"},
    };
    for (const auto& c : cases) {
        Env env = c.env;
        ProxyChoice choice = choose_proxy(c.scheme, lookup(env));
        EXPECT_EQ(choice.proxy, c.proxy) << c.name;
        EXPECT_EQ(choice.no_proxy, c.no_proxy) << c.name;
    }
}

// Sets the proxy variables of the process for one test and puts back what
// was there.
class ProxyEnvironment : public ::testing::Test {
protected:
    // REQUEST_METHOD names no proxy but is handled with the others because it changes whether
    // HTTP_PROXY is used.
    static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                             "all_proxy",  "NO_PROXY",   "no_proxy",    "REQUEST_METHOD"};
    // Saves the variables that are set and then clears the whole list, so the machine's own proxy
    // settings do not decide a test.
    void SetUp() override {
        for (const char* name : kNames)
            if (const char* v = std::getenv(name)) saved_[name] = v;
        clear();
    }
    static void clear() {
        for (const char* name : kNames) ::unsetenv(name);
    }
    void TearDown() override {
        // Unsetting first removes what the test added; variables that were missing at the start
        // are not among the saved ones and stay unset.
        for (const char* name : kNames) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

private:
    std::map<std::string, std::string> saved_;
};

TEST_F(ProxyEnvironment, HttpRequestGoesThroughTheChosenProxy) {
    struct Case {
        const char* name;
        Env env;  // "PROXY" in a value stands for the proxy's address
        bool via_proxy;
    };
    const std::vector<Case> cases = {
        {"none", {}, false},
        {"HTTP_PROXY", {{"HTTP_PROXY", "PROXY"}}, true},
        {"http_proxy", {{"http_proxy", "PROXY"}}, true},
        {"ALL_PROXY", {{"ALL_PROXY", "PROXY"}}, true},
        {"HTTPS_PROXY only", {{"HTTPS_PROXY", "PROXY"}}, false},
        {"CGI", {{"HTTP_PROXY", "PROXY"}, {"REQUEST_METHOD", "GET"}}, false},
        {"NO_PROXY host", {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "127.0.0.1"}}, false},
        {"no_proxy star", {{"http_proxy", "PROXY"}, {"no_proxy", "*"}}, false},
        {"NO_PROXY other", {{"HTTP_PROXY", "PROXY"}, {"NO_PROXY", "example.org"}}, true},
    };
    for (const auto& c : cases) {
        // Both servers are up and give different bodies, so the answer itself tells which of them
        // was asked.
        RawServer direct(RawServer::answer("200 OK", R"({"via":"direct"})"));
        RawServer proxy(RawServer::answer("200 OK", R"({"via":"proxy"})"));
        // Variables last for the whole process, so those of the previous case have to go first.
        clear();
        for (const auto& [name, value] : c.env)
            set(name.c_str(), value == "PROXY" ? "http://127.0.0.1:" + std::to_string(proxy.port()) : value);
        Request req;
        req.url = direct.base() + "/continuity/api/v1/device";
        req.bearer = kSecret;
        Response r = client()->send(req);
        ASSERT_TRUE(r.json) << c.name << ": " << r.error;
        EXPECT_EQ((*r.json)["via"], c.via_proxy ? "proxy" : "direct") << c.name;
        if (c.via_proxy) {
            ASSERT_EQ(proxy.requests().size(), 1u) << c.name;
            // A proxy gets the full address in the request line, where a server asked directly
            // gets just the path.
            EXPECT_TRUE(proxy.requests()[0].starts_with("GET " + direct.base() + "/continuity/api/v1/device HTTP/1.1"))
                << proxy.requests()[0];
            // Plain HTTP has no tunnel, so the proxy sees the token. The exact list also shows
            // that curl's own Proxy-Connection header is not sent.
            EXPECT_EQ(header_names(proxy.requests()[0]), (std::vector<std::string>{"host", "authorization"}))
                << proxy.requests()[0];
        } else {
            EXPECT_TRUE(proxy.requests().empty()) << c.name;
        }
    }
}

TEST_F(ProxyEnvironment, HttpsRequestTunnelsThroughHttpsProxyWithoutTheSecret) {
    // The proxy refuses the tunnel, so the exchange ends after CONNECT and the host needs no real
    // server. HTTP_PROXY is pointed at another port below: if it were chosen for https, this proxy
    // would record nothing.
    RawServer proxy(RawServer::answer("403 Forbidden", ""));
    set("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    set("HTTP_PROXY", "http://127.0.0.1:1");
    Request req;
    req.url = "https://ledora.example:8443/continuity/api/v1/device";
    req.bearer = kSecret;
    Response r = client()->send(req);
    EXPECT_TRUE(r.transport());
    EXPECT_EQ(r.error.find(kSecret), std::string::npos);
    ASSERT_EQ(proxy.requests().size(), 1u);
    const std::string wire = proxy.requests()[0];
    EXPECT_TRUE(wire.starts_with("CONNECT ledora.example:8443 HTTP/1.1\r\n")) << wire;
    // CONNECT travels unencrypted, so the token must be absent from it; it belongs inside the
    // tunnel.
    EXPECT_EQ(header_names(wire), std::vector<std::string>{"host"}) << wire;
}

TEST_F(ProxyEnvironment, UnreachableProxyIsATransportFailure) {
    int port;
    {
        // As above, a server that has ended leaves a port where connections are refused.
        RawServer gone(RawServer::answer("200 OK", "{}"));
        port = gone.port();
    }
    RawServer direct(RawServer::answer("200 OK", "{}"));
    set("ALL_PROXY", "http://127.0.0.1:" + std::to_string(port));
    Request req;
    req.url = direct.base() + "/x";
    Response r = client()->send(req);
    EXPECT_TRUE(r.transport());
    // The direct server is up and would have answered, so its empty list shows that the client
    // does not go around a proxy that fails.
    EXPECT_TRUE(direct.requests().empty());
}

// ---- status texts ----

TEST(HttpStatus, CodeAndReasonPhrase) {
    // Codes without a registered phrase, here 306, 499 and 599, get a placeholder after the
    // number, so the text is not left with the bare code.
    const std::vector<std::pair<int, std::string>> cases = {
        {404, "404 Not Found"},     {302, "302 Found"},
        {418, "418 I'm a teapot"},  {511, "511 Network Authentication Required"},
        {100, "100 Continue"},      {499, "499 <unknown status code>"},
        {599, "599 <unknown status code>"}, {306, "306 <unknown status code>"},
        {429, "429 Too Many Requests"}, {413, "413 Payload Too Large"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(http_status_text(code), text);
}

}  // namespace
}  // namespace ledora::net
