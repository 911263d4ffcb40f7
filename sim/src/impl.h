// The simulated server's inner state, shared by its endpoint files.
#pragma once

#include "sim/server.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace sim {

namespace detail {

std::string sha256_hex(std::string_view data);
std::string random_hex(std::size_t bytes);
// "2026-12-16T09:13:07+00:00"
std::string rfc3339(std::chrono::system_clock::time_point t);
// "2026-12-16T09:13:07.123+00:00"
std::string rfc3339_ms(std::chrono::sys_time<std::chrono::milliseconds> t);
std::string html_escape(std::string_view text);
// The body parsed as JSON, or a discarded value.
Json parse_json(std::string_view body);
// Compact JSON; invalid UTF-8 is replaced rather than thrown.
std::string dump(const Json& value);
void answer_json(httplib::Response& res, int status, const Json& body);
void answer_error(httplib::Response& res, int status, std::string_view message);
void answer_html(httplib::Response& res, int status, std::string_view title, std::string_view body_html);
// An amount text (digits, optionally a point and up to four digits, from 0
// to 1,000,000,000) in ten-thousandths, or nullopt.
std::optional<std::int64_t> parse_amount(const Json& value);
// Ten-thousandths as "12.3400" ("-0.5000" below zero).
std::string format_amount(std::int64_t ten_thousandths);
// True for a hyphenated 8-4-4-4-12 hexadecimal UUID text.
bool is_uuid(const Json& value);
// True for a UUID text in one of the forms a device may choose for its own
// ids: 32 hexadecimal digits, the hyphenated form, that form in braces or
// after "urn:uuid:".
bool is_uuid_text(const Json& value);
// True when `path` matches `pattern` (exact, or a prefix when the pattern
// ends in '*').
bool path_matches(std::string_view pattern, std::string_view path);
// The secret of an "Authorization: Bearer <secret>" header, or nullopt.
std::optional<std::string> bearer(const httplib::Request& req);

}  // namespace detail

struct Route {
    std::string method;
    std::string pattern;
    // Called with the state lock held, unless `locked` is false.
    std::function<void(Server::Impl&, const httplib::Request&, httplib::Response&)> handle;
    bool locked = true;
};

struct PendingFault {
    std::string path;
    Fault fault;
    int remaining = 0;
};

struct DeviceRecord {
    Device device;
    std::uint64_t paired_seq = 0;
};

// One catalog group: the items 1..size made from their ids, edits on top
// (custom), removals, and the log of changes for the changes feed.
struct CatalogGroup {
    std::string name;
    std::int64_t size = 0;
    std::map<std::int64_t, Json> custom;
    std::set<std::int64_t> removed;
    std::map<std::uint64_t, std::int64_t> changes;      // change number -> id (its latest change)
    std::map<std::int64_t, std::uint64_t> last_change;  // id -> change number
    Json scope_version;
    int scope_counter = 0;

    bool exists(std::int64_t id) const;
    Json payload(std::int64_t id) const;
    std::optional<std::int64_t> next_after(std::int64_t after) const;
    std::int64_t count() const;
    std::int64_t next_new_id() const;
};

// What one product is; its payload's other members follow from it.
struct ProductFacts {
    std::int64_t variation_id = 0;
    std::int64_t product_id = 0;
    std::string name;
    std::string variation = "DUMMY";  // a size, or DUMMY for a product of one variation
    int category_id = 1;              // 1 to 8, as the generated catalog numbers them
    std::int64_t cents = 0;           // the price before tax
    std::int64_t tax_rate = 0;        // percent
    std::optional<std::int64_t> stock;  // whole units; none when stock is not kept
    bool weighed = false;             // sold by the kilogram, in decimal quantities
    std::string barcode;
    std::string sku;
};

// The catalog's items (catalog.cpp), one form for the generated ones and the
// demo shop's.
Json product_payload(const ProductFacts& p);
Json customer_payload(std::int64_t id, std::string name, std::string mobile);  // id 1 is the default customer
Json supplier_payload(std::int64_t id, std::string name, std::string mobile);
// "SKU-000042" from ("SKU-", 42, 6).
std::string padded(const char* prefix, std::int64_t n, int width);
// The EAN-13 of a 12-digit body: the body and its check digit.
std::string ean13(std::string body);

// The demo shop's items of a group, by id (demo_shop.cpp).
std::map<std::int64_t, Json> demo_shop_items(std::string_view group);

struct Catalog {
    // Whether a reset stocks the demo shop rather than the generated groups.
    bool demo_shop = false;
    std::vector<CatalogGroup> groups;
    Json policy;
    std::string epoch;  // makes scope versions differ from one reset to the next
    std::uint64_t change_seq = 0;
    // Each server_time handed out, with the change number at that moment.
    std::map<std::string, std::uint64_t> issued_times;
    std::chrono::sys_time<std::chrono::milliseconds> last_time{};
    std::size_t batch_limit = 500;

    void reset();
    CatalogGroup* group(std::string_view name);
    const CatalogGroup* group(std::string_view name) const;
    void log_change(CatalogGroup& g, std::int64_t id);
    void new_scope(CatalogGroup& g, Json version);
    void regenerate(CatalogGroup& g, std::int64_t n);
    std::string server_time();
    static std::string hash(const Json& payload);
};

// A scripted answer for the commands endpoint: a status word (for new
// commands) or a fault (for any arrival).
struct CommandRule {
    CommandMatch match;
    int remaining = 1;  // <= 0: no limit
    std::optional<std::string> word;
    std::optional<Fault> fault;

    bool matches(const Json& envelope) const;
};

// Register sessions, decided commands and accepted sales.
struct Sales {
    std::vector<RegisterSession> sessions;
    std::vector<ReceivedCommand> commands;
    std::map<std::string, std::size_t, std::less<>> command_index;  // command_uuid -> commands
    struct Sale {
        Json canonical;  // the result answered to the device
        Json payload;    // the sale as the device sent it
    };
    std::vector<Sale> sales;
    std::map<std::string, std::size_t, std::less<>> sale_index;  // sale_uuid -> sales
    // (device_uuid, command_uuid) of every command answered with a refusal
    // the device keeps (CONFLICT, FAILED_REVIEW or NEEDS_ATTENTION, or a 4xx
    // other than 401, 403 and 429, scripted faults included): its
    // acknowledgement is confirmed, also when the server had decided it
    // SYNCED first.
    std::set<std::pair<std::string, std::string>, std::less<>> refused;
    std::vector<CommandRule> rules;
    std::int64_t next_register_id = 1;
    std::int64_t next_transaction_id = 1;

    void reset();
    RegisterSession* session(std::string_view uuid);
    // The first rule of that kind matching the envelope, used up by one.
    std::optional<std::string> take_word(const Json& envelope);
    std::optional<Fault> take_fault(const Json& envelope);
};

// The assistant's conversations and the answers given, by request id.
struct Assistant {
    bool available = true;                        // the bootstrap's AI capability
    std::vector<std::string> reply;               // the answer's text pieces
    Milliseconds pace{0};                         // pause before each event after the first
    int failures = 0;                             // new questions still to be failed (< 0: every one)
    std::map<std::int64_t, Json> conversations;   // id -> messages
    std::map<std::string, Json, std::less<>> answered;  // request_id -> the complete data
    std::int64_t next_conversation = 1;

    void reset();
};

// A scripted answer or fault for the back-office operation endpoints.
struct OperationRule {
    OperationMatch match;
    int remaining = 1;  // <= 0: no limit
    std::optional<OperationAnswer> answer;
    std::optional<Fault> fault;
};

// The back-office operations answered, by path and key, and the
// acknowledgements recorded.
struct WorkspaceOps {
    std::vector<WorkspaceOperation> operations;
    std::map<std::pair<std::string, std::string>, std::size_t> index;  // (path, key) -> operations
    std::vector<Acknowledgement> acknowledgements;
    std::vector<OperationRule> rules;
    std::int64_t next_operation_id = 1;

    void reset();
};

struct Server::Impl {
    // ---- plumbing (server.cpp) ----
    mutable std::mutex mu;  // guards everything below except the plumbing
    // The pauses of delays and stalls wait on `wake` under `pause_mu`; stop()
    // and release_pauses() change what they wait for under it, so that no
    // wake-up is lost.
    std::mutex pause_mu;
    std::condition_variable wake;
    std::atomic<bool> stopping{false};
    std::uint64_t releases = 0;  // guarded by pause_mu
    std::unique_ptr<httplib::Server> http;
    std::thread thread;
    std::atomic<bool> listen_ended{false};  // the listening loop has returned
    int port = 0;

    std::deque<LoggedRequest> log;
    std::vector<std::pair<std::pair<std::string, std::string>, Handler>> overrides;
    std::vector<PendingFault> faults;
    std::vector<Route> routes;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
    // The scheme and authority the client used to reach us (its Host).
    std::string origin(const httplib::Request& req) const;
    // Waits for `d` unless the server stops first; false when it stopped.
    bool pause(Milliseconds d);

    // ---- enrollment (device.cpp) ----
    Json connection_body;
    int connection_status = 200;
    std::vector<DeviceRecord> device_list;
    std::uint64_t pair_seq = 0;
    bool auto_approve = false;
    std::chrono::seconds offline_period{7 * 24 * 3600};
    Json device_patch = Json::object();

    void reset_devices();
    DeviceRecord* find_device(std::string_view uuid);
    // The device whose secret hashes to the paired secret_hash, or null.
    DeviceRecord* device_for_secret(std::string_view secret);
    Json device_document(const Device& d) const;
    // Checks the bearer of a device request; on failure the answer is set
    // (401 or 403) and null is returned.
    DeviceRecord* authorize(const httplib::Request& req, httplib::Response& res);

    // ---- catalog (catalog.cpp) ----
    Catalog catalog;

    // ---- register sessions and commands (sales.cpp) ----
    Sales sales;

    // ---- back-office operations (workspace_ops.cpp) ----
    WorkspaceOps workspace_ops;

    // ---- the assistant (assistant.cpp) ----
    Assistant assistant;
};

// Whether the fault takes the place of the answer (status, drop,
// malformed_json) rather than damaging its delivery.
bool replaces_answer(const Fault& f);
// Applies the fault to the answer in `res` (server.cpp).
void deliver_fault(Server::Impl& impl, const httplib::Request& req, httplib::Response& res, const Fault& f);
// An event stream answered in full (a text/event-stream body without a
// provider) goes out in chunked transfer coding, one event a piece, with
// `pace` before each piece after the first.
void stream_events(Server::Impl& impl, httplib::Response& res, Milliseconds pace);

void add_device_routes(Server::Impl& impl);
void add_catalog_routes(Server::Impl& impl);
void add_sales_routes(Server::Impl& impl);
void add_workspace_routes(Server::Impl& impl);
void add_workspace_ops_routes(Server::Impl& impl);
void add_assistant_routes(Server::Impl& impl);
void add_control_routes(Server::Impl& impl, Server& server);

}  // namespace sim
