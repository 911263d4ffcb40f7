// The server HTTP client: libcurl with the settings every server request
// follows (no redirects, one time limit for the whole exchange, HTTP/1.1,
// built-in trust anchors, proxies from the environment, no added headers).
#pragma once

#include "base/json.h"
#include "base/result.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ledora::net {

// The time limits the product uses. Tests shorten them through Services.
inline constexpr std::chrono::milliseconds kServerTimeout{20'000};
inline constexpr std::chrono::milliseconds kAssistantTimeout{120'000};

struct Request {
    // GET and HEAD may share a connection with the requests before them;
    // every other method goes out on a connection of its own, so that it
    // reaches the server at most once however that connection ends.
    std::string method = "GET";
    std::string url;  // the normalised server address followed by the path
    // "Authorization: Bearer <secret>", kept out of every diagnostic.
    std::optional<std::string> bearer;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent as compact JSON with "Content-Type: application/json" unless a
    // content type is among the headers.
    std::optional<Json> json_body;
    // Query parameters (workspace reads): null or [] adds none; an object's
    // members go as a form-encoded query in key order; anything else fails
    // the request as a transport failure before anything is sent.
    Json query = nullptr;
};

// What came back. The three failure classes the callers tell apart:
//   transport()   no answer head arrived (or the request could not be built)
//   !success()    an answer whose status is outside 200-299
//   invalid()     the body could not be read in full or is not JSON
struct Response {
    int status = 0;                  // 0: no answer head arrived
    // The first Content-Type field of the final head, as sent without the
    // white space around it; nullopt when the head has none.
    std::optional<std::string> content_type;
    bool body_complete = false;      // the whole body was read
    std::string body;                // the raw body as far as it arrived
    std::optional<Json> json;        // the body parsed, when complete and JSON
    std::string error;               // diagnostics (never the bearer secret)

    bool transport() const { return status == 0; }
    bool success() const { return status >= 200 && status <= 299; }
    bool invalid() const { return !transport() && !json.has_value(); }
};

class ServerClient {
public:
    // "Connection could not start." when the client cannot be built.
    static Result<std::unique_ptr<ServerClient>> build(std::chrono::milliseconds timeout = kServerTimeout);
    virtual ~ServerClient() = default;

    // One whole exchange.
    virtual Response send(const Request& request) = 0;

    // A streamed exchange: on_head gets the final head (status and content
    // type) once it arrived; on_chunk gets each piece of the body as it
    // arrives and may answer false to stop. The answer's body and json stay
    // empty.
    virtual Response stream(const Request& request, const std::function<void(const Response& head)>& on_head,
                            const std::function<bool(std::string_view chunk)>& on_chunk) = 0;
};

}  // namespace ledora::net
