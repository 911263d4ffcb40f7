/*
 * Runs one HTTP exchange at a time on a libcurl easy handle and turns the outcome into a Response.
 * build() creates the handle and tries the fixed settings once; send() and stream() each make a
 * fresh Exchange and pass it to perform(), which resets the handle, checks and assembles the
 * request, runs it and reads the result. While curl runs, on_header and on_body fill that Exchange
 * through the pointers perform() installed. The handle and the error buffer are shared by the
 * calls on one client, so two exchanges must not run on it at the same time.
 */
#include "net/http_client.h"

#include "base/unicode.h"

#include "net/proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>

namespace ledora::net {

// The built-in trust anchors, embedded at build time.
std::string_view trust_anchor_pem();

namespace {

constexpr const char* kCannotStart = "Connection could not start.";

void global_init() {
    // The once_flag makes concurrent first calls of build() wait until curl's global state is set
    // up, and later calls skip it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    // Unequal sizes end the comparison here, which keeps b[i] in range below.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

// Accepts a method or header name: visible ASCII without separators, at least one character.
// "X-Id" passes; "X Id" and "X:Id" do not.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        // This must come before strchr, which would also find the terminating zero of its list for
        // c == 0.
        if (c <= 0x20 || c >= 0x7f) return false;
        if (std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
    }
    return true;
}

// A header value may not break out of its line.
bool is_field_value(std::string_view s) {
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// application/x-www-form-urlencoded bytes: alphanumerics and *-._ as they
// are, the blank as '+', everything else percent-encoded.
void append_form_encoded(std::string& out, std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    // Unsigned, because a negative char shifted right would index outside the hex table. The bytes
    // C3 A9 of "é" become "%C3%A9".
    for (unsigned char c : text) {
        if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

std::string lower_scheme(std::string_view url) {
    auto colon = url.find(':');
    // Without a colon the scheme is empty, and choose_proxy() then takes its branch for anything
    // but https.
    std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    for (auto& c : scheme) c = ascii_lower(c);
    return scheme;
}

// A header list that wipes its lines (the bearer secret among them) before
// giving the memory back.
class HeaderList {
public:
    HeaderList() = default;
    // A copy would free the same list a second time.
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        // Walks the nodes before curl_slist_free_all, which frees the next pointers this loop
        // follows.
        for (curl_slist* item = list_; item; item = item->next)
            if (item->data) std::memset(item->data, 0, std::strlen(item->data));
        curl_slist_free_all(list_);
    }
    bool add(const std::string& line) {
        // curl copies the line, so the caller may drop or overwrite its own. On failure the old
        // list is untouched and still owned by list_, which is why the result goes through a
        // separate variable.
        curl_slist* next = curl_slist_append(list_, line.c_str());
        if (!next) return false;
        list_ = next;
        return true;
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

void wipe(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

// What one exchange collects from curl's callbacks.
struct Exchange {
    // The line_ members are provisional and describe the head being read; status and head are
    // filled once, from the first head with a status of 200 or more.
    bool streaming = false;
    int line_status = 0;  // status of the latest status line seen
    int status = 0;       // set once the final head has arrived
    std::optional<std::string> line_content_type;  // of the head being read
    Response head;        // status and content type of the final head
    std::string body;
    // Both pointers borrow the caller's functions and are valid only while stream() runs.
    const std::function<void(const Response&)>* on_head = nullptr;
    const std::function<bool(std::string_view)>* on_chunk = nullptr;
    bool stopped = false;
};

// curl calls this once for each header line, line end included. Any return value other than n
// would make curl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        auto space = line.find(' ');
        int code = 0;
        if (space != std::string_view::npos) {
            // Reads at most three digits after the blank: in "HTTP/1.1 404 Not Found" the blank is
            // at 8, so positions 9 to 11 give 404.
            for (size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') {
                    // A code of 0 stays below 200, so this head is not taken for the final one.
                    code = 0;
                    break;
                }
                code = code * 10 + (line[i] - '0');
            }
        }
        ex->line_status = code;
        // A content type from an interim head must not carry over to the head that starts here.
        ex->line_content_type.reset();
    } else if (line == "\r\n" || line == "\n") {
        // The end of a head; interim (1xx) heads are followed by the real one.
        if (ex->line_status >= 200 && ex->status == 0) {
            // Setting status closes the head: on_head fires once, and trailer lines that come
            // after the body can no longer change the content type.
            ex->status = ex->line_status;
            ex->head.status = ex->status;
            ex->head.content_type = ex->line_content_type;
            if (ex->on_head && *ex->on_head) (*ex->on_head)(ex->head);
        }
    } else if (ex->status == 0 && !ex->line_content_type) {
        constexpr std::string_view kName = "content-type:";
        if (line.size() >= kName.size() && ascii_iequal(line.substr(0, kName.size()), kName)) {
            std::string_view value = line.substr(kName.size());
            auto ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
            while (!value.empty() && ows(value.front())) value.remove_prefix(1);
            while (!value.empty() && ows(value.back())) value.remove_suffix(1);
            // The first field wins, even one with an empty value, because the optional is then
            // engaged. The trimming above also took off the line end.
            ex->line_content_type = std::string(value);
        }
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t n = size * count;
    if (ex->streaming) {
        // The view points into curl's buffer and is valid only during the call. An empty on_chunk
        // function lets the bytes pass unread.
        if (ex->on_chunk && *ex->on_chunk && !(*ex->on_chunk)(std::string_view(data, n))) {
            ex->stopped = true;
            // A short count makes curl_easy_perform return a write error, so a stream stopped by
            // the caller ends with body_complete false and an error text.
            return 0;  // stops the transfer
        }
        return n;
    }
    ex->body.append(data, n);
    return n;
}

class CurlClient final : public ServerClient {
public:
    // Takes ownership of the handle, which the destructor cleans up.
    CurlClient(CURL* handle, std::chrono::milliseconds timeout) : curl_(handle), timeout_(timeout) {}
    ~CurlClient() override { curl_easy_cleanup(curl_); }

    // The settings every exchange starts from. False when curl refuses one.
    bool apply_settings() {
        // Clears every option, including pointers into the previous exchange that are no longer
        // valid, but keeps open connections, so that a later GET can reuse one.
        curl_easy_reset(curl_);
        // curl reads 0 as no time limit, so a zero or negative duration becomes 1 ms.
        long timeout_ms = std::max<long>(1, static_cast<long>(timeout_.count()));
        // Built once and shared by all clients. CURL_BLOB_NOCOPY leaves the bytes where they are,
        // so the text behind trust_anchor_pem() has to outlive every handle.
        static curl_blob anchors = [] {
            std::string_view pem = trust_anchor_pem();
            curl_blob b;
            b.data = const_cast<char*>(pem.data());
            b.len = pem.size();
            b.flags = CURL_BLOB_NOCOPY;
            return b;
        }();
        bool ok = true;
        // One refusal keeps ok false, whatever the later options answer.
        auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
        set(curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L));
        set(curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L));
        set(curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L));
        set(curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, timeout_ms));
        set(curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
        set(curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https"));
        // Only the built-in anchors: neither the system's file nor its folder.
        set(curl_easy_setopt(curl_, CURLOPT_CAINFO, nullptr));
        set(curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr));
        set(curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &anchors));
        set(curl_easy_setopt(curl_, CURLOPT_PROXY_CAINFO, nullptr));
        set(curl_easy_setopt(curl_, CURLOPT_PROXY_CAPATH, nullptr));
        set(curl_easy_setopt(curl_, CURLOPT_PROXY_CAINFO_BLOB, &anchors));
        set(curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L));
        set(curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L));
        set(curl_easy_setopt(curl_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
        set(curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &on_header));
        set(curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &on_body));
        set(curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_));
        return ok;
    }

    Response send(const Request& request) override {
        // The handle still holds a pointer to ex after this returns; the reset at the start of the
        // next perform() removes it before curl runs again.
        Exchange ex;
        return perform(request, ex);
    }

    Response stream(const Request& request, const std::function<void(const Response& head)>& on_head,
                    const std::function<bool(std::string_view chunk)>& on_chunk) override {
        Exchange ex;
        // Makes on_body pass the pieces on instead of collecting them, and perform() leave body
        // and json empty.
        ex.streaming = true;
        ex.on_head = &on_head;
        ex.on_chunk = &on_chunk;
        return perform(request, ex);
    }

private:
    static Response not_sent(std::string why) {
        // The status stays 0, so the caller sees transport() and the reason in error.
        Response r;
        r.error = std::move(why);
        return r;
    }

    // The address with the query parameters, or why the request cannot be
    // built.
    static Result<std::string> full_url(const Request& request) {
        const Json& q = request.query;
        if (q.is_null() || (q.is_array() && q.empty())) return request.url;
        if (!q.is_object()) return fail("query parameters must be an object");
        std::string query;
        for (const auto& [key, value] : q.items()) {
            std::string text;
            if (value.is_string()) {
                text = value.get<std::string>();
            } else if (value.is_boolean()) {
                text = value.get<bool>() ? "true" : "false";
            } else if (value.is_number()) {
                text = write_json(value);
            } else {
                return fail("query parameter " + key + " is not a string, number or boolean");
            }
            if (!query.empty()) query += '&';
            append_form_encoded(query, key);
            query += '=';
            append_form_encoded(query, text);
        }
        // Only an object without members gets here with an empty query, as each member adds at
        // least its "=".
        if (query.empty()) return request.url;
        // With {"a": "b c"}, an address ending in "/p" gets "?a=b+c" and one ending in "/p?x=1"
        // gets "&a=b+c".
        return request.url + (request.url.find('?') == std::string::npos ? "?" : "&") + query;
    }

    // Every not_sent() return lies before curl_easy_perform, so such an answer means that nothing
    // went out. The locals url, headers, proxy_headers and body must live until the transfer has
    // ended, since curl keeps bare pointers to the lists and the body.
    Response perform(const Request& request, Exchange& ex) {
        if (!apply_settings()) return not_sent(kCannotStart);
        // Empties the buffer so that a failure without details does not show the text of an
        // earlier one.
        error_[0] = '\0';

        auto url = full_url(request);
        if (!url) return not_sent(url.error());
        if (!is_token(request.method)) return not_sent("invalid request method");

        HeaderList headers;
        bool has_content_type = false;
        bool has_accept = false;
        for (const auto& [name, value] : request.headers) {
            // A name with a colon or a value with a line break would change the shape of the head,
            // so the whole request is refused.
            if (!is_token(name) || !is_field_value(value)) return not_sent("invalid request header");
            if (ascii_iequal(name, "Content-Type")) has_content_type = true;
            if (ascii_iequal(name, "Accept")) has_accept = true;
            // "Name;" is curl's way of sending a header with an empty value.
            if (!headers.add(value.empty() ? name + ";" : name + ": " + value)) return not_sent(kCannotStart);
        }
        if (request.bearer) {
            // The message is fixed text, which keeps the secret out of error.
            if (!is_field_value(*request.bearer)) return not_sent("invalid authorization");
            std::string line = "Authorization: Bearer " + *request.bearer;
            bool added = headers.add(line);
            // The list has its own copy by now, or none if add() failed, so the line is cleared on
            // both paths.
            wipe(line);
            if (!added) return not_sent(kCannotStart);
        }

        std::string body;
        // A POST without JSON still counts as sending a body and goes out with a length of 0.
        bool sends_body = request.method != "GET" && request.method != "HEAD";
        if (request.json_body) {
            body = write_json(*request.json_body);
            sends_body = true;
            if (!has_content_type && !headers.add("Content-Type: application/json")) return not_sent(kCannotStart);
            // Keeps the "Content-Type:" line further down, which removes the field, from being
            // added to a JSON request.
            has_content_type = true;
        }
        // Nothing the caller did not ask for: curl's own Accept, Expect,
        // Proxy-Connection and form content type are taken out.
        if (!has_accept && !headers.add("Accept:")) return not_sent(kCannotStart);
        if (!headers.add("Expect:") || !headers.add("Proxy-Connection:")) return not_sent(kCannotStart);
        HeaderList proxy_headers;  // the tunnel request to a proxy
        if (!proxy_headers.add("Proxy-Connection:")) return not_sent(kCannotStart);
        if (sends_body && !has_content_type && !headers.add("Content-Type:")) return not_sent(kCannotStart);

        // Both texts are handed to curl even when empty: an empty proxy or bypass list stops curl
        // from reading the environment variables on its own.
        ProxyChoice proxy = choose_proxy(lower_scheme(*url));

        // The options below keep two separate header lists, so that the request's fields,
        // Authorization among them, do not go into the CONNECT request that opens a tunnel through
        // a proxy.
        bool ok = true;
        auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
        set(curl_easy_setopt(curl_, CURLOPT_URL, url->c_str()));
        set(curl_easy_setopt(curl_, CURLOPT_PROXY, proxy.proxy.c_str()));
        set(curl_easy_setopt(curl_, CURLOPT_NOPROXY, proxy.no_proxy.c_str()));
        set(curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.get()));
        set(curl_easy_setopt(curl_, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE));
        set(curl_easy_setopt(curl_, CURLOPT_PROXYHEADER, proxy_headers.get()));
        if (request.method == "GET") {
            set(curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L));
        } else if (request.method == "HEAD") {
            set(curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L));
        }
        // The size is given explicitly because curl would otherwise measure the body as a C
        // string. CURLOPT_POSTFIELDS does not copy the bytes.
        if (sends_body) {
            set(curl_easy_setopt(curl_, CURLOPT_POST, 1L));
            set(curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
            set(curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data()));
        }
        // Replaces only the method word; a PUT, for example, is sent with the mechanics of the
        // POST set up above.
        if (request.method != "GET" && request.method != "HEAD" && request.method != "POST")
            set(curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
        // curl sends a request once more, unasked, on a new connection when a
        // reused one closes before any answer; a server that had the first
        // one may then act on it twice. Only a read may be repeated: anything
        // else goes out on a connection of its own, closed after it, so that
        // a close before the answer ends the exchange as no answer.
        if (request.method != "GET" && request.method != "HEAD") {
            set(curl_easy_setopt(curl_, CURLOPT_FRESH_CONNECT, 1L));
            set(curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L));
        }
        set(curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &ex));
        set(curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &ex));
        if (!ok) return not_sent(kCannotStart);

        // Blocks until the exchange ends; on_header, on_body and through them the caller's
        // functions run inside this call.
        CURLcode rc = curl_easy_perform(curl_);
        // The header lists die with this call; curl must not keep a pointer.
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(curl_, CURLOPT_PROXYHEADER, nullptr);

        Response r;
        // Asks curl for the code when no final head was recognised in a successful exchange. After
        // a failure the 0 stays, and the caller sees transport().
        if (ex.status == 0 && rc == CURLE_OK) {
            long code = 0;
            curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
            ex.status = static_cast<int>(code);
        }
        r.status = ex.status;
        if (ex.head.status != 0) r.content_type = std::move(ex.head.content_type);
        // A time limit that strikes in the middle of the body leaves the status, say 200, but
        // makes this false, so json stays empty and invalid() holds.
        r.body_complete = r.status != 0 && rc == CURLE_OK;
        if (rc != CURLE_OK) {
            r.error = curl_easy_strerror(rc);
            if (error_[0]) r.error += std::string(": ") + error_;
        }
        if (!ex.streaming) {
            r.body = std::move(ex.body);
            // A partial body is returned in body for diagnostics but never parsed.
            if (r.body_complete) r.json = read_json(r.body);
        }
        return r;
    }

    CURL* curl_;
    std::chrono::milliseconds timeout_;
    // curl writes into this array, so it must live as long as the handle; the destructor's body
    // cleans the handle up before the members go.
    char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace

Result<std::unique_ptr<ServerClient>> ServerClient::build(std::chrono::milliseconds timeout) {
    global_init();
    CURL* handle = curl_easy_init();
    if (!handle) return fail(kCannotStart);
    auto client = std::make_unique<CurlClient>(handle, timeout);
    // A trial run: an option this libcurl refuses shows up here and not at the first request.
    // perform() applies the settings again each time. On failure the client's destructor releases
    // the handle.
    if (!client->apply_settings()) return fail(kCannotStart);
    return std::unique_ptr<ServerClient>(std::move(client));
}

}  // namespace ledora::net
