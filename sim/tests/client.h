// A small HTTP client for the server's tests: what arrived, piece by piece.
#pragma once

#include "sim/server.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::test {

struct Reply {
    // Set as soon as the head arrives, so a reply can have a status and still be incomplete
    // because its body was cut off.
    int status = 0;  // 0: no answer head arrived
    httplib::Headers headers;
    std::string body;
    // A paced or stalled answer shows here how it was delivered, which the joined body no longer
    // tells.
    std::vector<std::string> pieces;  // the body as the client read it
    bool complete = false;            // the whole exchange ended well

    Json json() const {
        // Parses without exceptions and turns a malformed or empty body into null, so a test can
        // check for a broken answer instead of being ended by it.
        Json j = Json::parse(body, nullptr, false);
        return j.is_discarded() ? Json(nullptr) : j;
    }
};

struct Call {
    std::string method = "GET";
    std::string path;
    std::string body;
    httplib::Headers headers;
    // Used for connecting and for reading alike; a test that holds an answer back longer than this
    // sees the call fail.
    std::chrono::milliseconds timeout{5000};
};

inline Reply send(const Server& server, const Call& call) {
    // A client and connection of its own for each call, so calls from several threads share
    // nothing here.
    httplib::Client cli("127.0.0.1", server.port());
    cli.set_read_timeout(call.timeout);
    cli.set_connection_timeout(call.timeout);
    cli.set_keep_alive(false);
    Reply reply;
    httplib::Request req;
    req.method = call.method;
    req.path = call.path;
    req.headers = call.headers;
    req.body = call.body;
    // A type the caller has set is kept, and a request without a body gets none.
    if (!call.body.empty() && !req.has_header("Content-Type")) req.set_header("Content-Type", "application/json");
    req.response_handler = [&](const httplib::Response& r) {
        reply.status = r.status;
        reply.headers = r.headers;
        return true;
    };
    // With a receiver set, the library hands the body over here and does not keep it in the
    // result, so it has to be collected as it comes.
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
        reply.pieces.emplace_back(data, n);
        reply.body.append(data, n);
        return true;
    };
    auto result = cli.send(req);
    reply.complete = static_cast<bool>(result);
    if (result && reply.status == 0) reply.status = result->status;
    return reply;
}

inline Reply get(const Server& server, const std::string& path, httplib::Headers headers = {}) {
    return send(server, Call{"GET", path, "", std::move(headers)});
}

inline Reply post(const Server& server, const std::string& path, const Json& body, httplib::Headers headers = {}) {
    return send(server, Call{"POST", path, body.dump(), std::move(headers)});
}

inline httplib::Headers bearer(const std::string& secret) { return {{"Authorization", "Bearer " + secret}}; }

inline std::string sha256(const std::string& s) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // High half of the byte first, in lower case: 0xaf becomes "af".
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

// Pairs the device with that secret and approves it.
inline void enroll(Server& server, const std::string& device_uuid, const std::string& secret) {
    Json body{{"device_uuid", device_uuid}, {"friendly_name", "Till"}, {"secret_hash", sha256(secret)}};
    auto r = post(server, "/continuity/api/v1/pair", body);
    // Throws, because a fatal test assertion would only leave this function and let the caller go
    // on with a device that is not approved.
    if (r.status != 200 || !server.approve(device_uuid)) throw std::runtime_error("pairing failed: " + r.body);
}

}  // namespace sim::test
