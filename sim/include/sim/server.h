// The simulated continuity server: the server side of every endpoint the
// desktop engine calls, on loopback only, with a small consistent business
// behind it. Tests use it in-process; ledora-simserver serves it for page
// tests and the demo (its control endpoints under /_sim/ are listed in
// sim/README.md).
//
//   sim::Server server;
//   int port = server.start();            // 127.0.0.1, a free port
//   std::string base = server.base_url(); // "http://127.0.0.1:PORT"
//   server.approve_all_pairings(true);
//   server.fail_next("/continuity/api/v1/commands", sim::Fault::drop());
//   ... run the engine against base ...
//   for (auto& r : server.requests()) ...
//
// Every member function is safe to call from any thread while the server
// runs; handlers run on the server's own threads.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

using Json = nlohmann::json;
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
using Milliseconds = std::chrono::milliseconds;

// One request as it arrived. Requests to the control endpoints (/_sim/...)
// are not logged.
struct LoggedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // the raw text after '?', empty when none
    std::string target; // the request target as sent (path still percent-encoded)
    std::vector<std::pair<std::string, std::string>> headers;  // as sent
    std::string body;   // raw

    // The first header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON; null when it is empty or not JSON.
    Json json() const;
};

// What goes wrong with one answer. Made by the factory functions below and
// handed to Server::fail_next.
//
// status, drop and malformed_json replace the answer; by default the
// request is then not processed at all (nothing is stored, no pairing,
// no command). processed() makes the server process the request first and
// lose or spoil only its answer (a command accepted whose answer never
// arrives). The other kinds always process the request and deliver its
// real answer in a damaged way.
struct Fault {
    enum class Kind {
        Status,         // answer `status` with `body`
        DelayHead,      // wait `delay`, then answer normally
        StallBody,      // send the head and `bytes` of the body, wait `delay`,
                        // then close (`close_after`) or send the rest
        Dribble,        // send the body one byte every `delay`
        Drop,           // close the connection before any answer head
        MalformedJson,  // answer `status` (0: the real status) with a body
                        // that is not JSON (a JSON text cut short)
        Chunks,         // chunked transfer coding, pieces of `sizes` bytes
                        // (the last size repeats), `delay` between pieces
    };

    Kind kind = Kind::Status;
    int status = 500;
    std::string body;
    Milliseconds delay{0};
    std::size_t bytes = 0;
    bool close_after = true;
    std::vector<std::size_t> sizes;
    bool process = false;  // status, drop, malformed_json only
    // Every kind: the fault waits this long before it strikes (or until
    // release_pauses()), so a test can hold an answer of any kind.
    Milliseconds hold{0};

    static Fault status_code(int status, std::string body = "{}");
    static Fault delay_head(Milliseconds delay);
    static Fault stall_body(std::size_t bytes_first, Milliseconds stall, bool close_after = true);
    static Fault dribble(Milliseconds per_byte);
    static Fault drop();
    static Fault malformed_json(int status = 0);
    static Fault chunks(std::vector<std::size_t> sizes, Milliseconds pause = Milliseconds{0});

    // The request is processed before the answer is replaced or lost.
    Fault processed() const;
    // The same fault, held `hold` first.
    Fault held(Milliseconds hold) const;

    // From the control endpoint's JSON form (see README); nullopt when the
    // object does not describe a fault.
    static std::optional<Fault> from_json(const Json& spec);
};

// A device that asked to pair.
struct Device {
    enum class State { Pending, Approved, Revoked };
    std::string device_uuid;
    std::string friendly_name;
    std::string secret_hash;  // lower-case hex SHA-256 of the device secret
    std::string platform;
    std::string desktop_version;
    State state = State::Pending;
    std::string sign_in_token;  // the last path segment of its sign-in URL
};

// A register session that a device opened on the server.
struct RegisterSession {
    std::int64_t server_register_id = 0;  // the server's id of the session
    std::string register_session_uuid;
    std::string device_uuid;
    std::int64_t account_id = 0;
    std::string opening_cash;  // amount text with four fractional digits
    std::string opened_at;     // RFC 3339
    bool open = true;
    // Opening cash plus the accepted cash sales, minus the accepted cash
    // purchases of this session (four fractional digits).
    std::string expected_cash;
    // The commands counted into expected_cash, in the order accepted.
    std::vector<std::string> accepted_commands;
    // Set when the close request is accepted; empty (null) before.
    std::string counted_cash;
    std::string closing_note;
    std::string closed_at;
    std::string close_command_uuid;
    Json sale_uuids;  // as the close request listed them; null before
};

// A command the server has decided: the first arrival of its command_uuid.
struct ReceivedCommand {
    std::string command_uuid;
    std::string command_type;
    std::string device_uuid;
    Json envelope;       // as it first arrived
    Json answer;         // the 2xx JSON answer; every repeat gets the same
    int deliveries = 1;  // arrivals answered (the first and each repeat)
    std::string received_at;
};

// Which commands a scripted answer is for: empty members match anything.
struct CommandMatch {
    std::string command_uuid;
    std::string command_type;
};

// A back-office operation request the server has answered, one per path
// (kind, and "/preview" for a preview) and Idempotency-Key.
struct WorkspaceOperation {
    std::string path;
    std::string idempotency_key;
    std::string kind;
    bool preview = false;
    std::string device_uuid;
    Json body;            // as it arrived (a preview: the latest body)
    int status = 200;     // the answer given, and given again to every repeat
    Json answer;
    std::int64_t operation_id = 0;  // a submission carried out (2xx); 0 otherwise
    int deliveries = 1;   // arrivals answered with this record
    std::string received_at;
};

// A rejected command whose review a manager acknowledged.
struct Acknowledgement {
    std::string command_id;  // as the path named it, percent-decoded
    std::string device_uuid;
    std::string reason;      // the latest reason
    int times = 1;           // acknowledgements answered true
    std::string acknowledged_at;
};

// Which back-office requests a script is for: empty members match anything.
struct OperationMatch {
    std::string endpoint;  // "preview", "submit" or "rejected"
    std::string kind;      // the operation kind (operations only)
    std::string key;       // the Idempotency-Key, or the rejected command's id
};

// A scripted answer in place of the business's own decision.
struct OperationAnswer {
    int status = 200;
    // The whole answer; null keeps the business's own for a 2xx status and
    // answers {} otherwise.
    Json body = nullptr;
    std::optional<std::string> message;   // set as the answer's `message`
    std::optional<std::string> decision;  // a preview's `decision`
};

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // ---- life -------------------------------------------------------------

    // Listens on 127.0.0.1 (0 picks a free port); answers the bound port, or
    // -1 when it cannot listen. The business behind the server (devices,
    // catalog, sessions, commands) survives stop() and a later start(), so a
    // test can take the server away and bring it back on the same port.
    int start(int port = 0);
    // Stops listening and ends every answer still on its way (delays and
    // stalls included). Safe to call twice.
    void stop();
    int port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT"

    // Everything back to a fresh server: devices, catalog, sessions,
    // commands, settings, overrides, faults and the log.
    void reset();

    // ---- the request log --------------------------------------------------

    std::vector<LoggedRequest> requests() const;
    // Only those with this method (empty: any) and path.
    std::vector<LoggedRequest> requests(std::string_view method, std::string_view path) const;
    void clear_requests();

    // ---- overrides and faults ----------------------------------------------

    // Answers `method` `path` with `handler` in place of the built-in
    // endpoint. A path ending in '*' matches every path with that prefix.
    // The latest override for a method and path wins.
    void override(std::string method, std::string path, Handler handler);
    void clear_override(std::string_view method, std::string_view path);

    // The next `count` requests to `path` (any method; a trailing '*' as in
    // override) meet `fault`. Faults for one path are used in the order
    // given.
    void fail_next(std::string path, Fault fault, int count = 1);
    void clear_faults();
    // Ends every pause now on its way (a delayed head, a stalled body, a
    // dribble's or a chunk's wait) as if its time had run out: the answer
    // goes on. A test holds an answer with a long delay and lets it go once
    // what it waits for has happened.
    void release_pauses();

    // ---- enrollment --------------------------------------------------------

    // The answer of GET /continuity/api/v1/connection.
    // Default: 200 {"available":true,"protocol":1}.
    void set_connection(Json body, int status = 200);
    // Approves the device (from any state); false when none is paired.
    bool approve(std::string_view device_uuid);
    // The latest pairing still pending, if any, approved; answers its uuid.
    std::optional<std::string> approve_latest();
    // While on, every pairing is approved at once (and so is every pending
    // one when it is turned on).
    void approve_all_pairings(bool on);
    // From now on the device is answered 403; false when none is paired.
    bool revoke(std::string_view device_uuid);
    // The offline access period that each device document grants from the
    // moment it is issued. Default 7 days.
    void set_offline_period(std::chrono::seconds period);
    // Members merged into every device document (a null member removes the
    // key), e.g. {"access":["pos"]} or {"cashier":"Ada"}.
    void patch_device_document(Json members);
    std::optional<Device> device(std::string_view device_uuid) const;
    std::vector<Device> devices() const;  // in pairing order

    // ---- the catalog -------------------------------------------------------
    //
    // Groups "products", "customers" and "suppliers". Items are made from
    // their ids 1..N on demand, so any size costs nothing until read:
    // products in blocks of ten (six single products, one product in three
    // sizes, one sold by weight) with SKU, EAN-13 barcode, category, unit,
    // price, tax and stock; customer 1 is the default walk-in customer.
    // Default sizes: 240 products, 40 customers, 12 suppliers. Each item's
    // hash is the SHA-256 of its compact JSON. Every call below except
    // set_catalog_size and change_scope is a change that the next changes
    // feed carries.

    // A fresh generated group of `count` items, with a new scope version.
    bool set_catalog_size(std::string_view group, std::int64_t count);
    std::int64_t catalog_count(std::string_view group) const;
    // A new item (the next unused id), a generated one with `members` merged
    // over it; answers its id.
    std::optional<std::int64_t> add_item(std::string_view group, Json members = nullptr);
    // Merges `members` into the item (a null member removes the key).
    bool update_item(std::string_view group, std::int64_t id, Json members);
    bool rename_item(std::string_view group, std::int64_t id, std::string name);
    bool delete_item(std::string_view group, std::int64_t id);
    std::optional<Json> item(std::string_view group, std::int64_t id) const;
    std::optional<std::string> item_hash(std::string_view group, std::int64_t id) const;
    // A new scope version for the group (null: the next one of our own
    // form), which sends devices back to a full copy.
    bool change_scope(std::string_view group, Json version = nullptr);
    Json scope_version(std::string_view group) const;
    // The Policy sent with every batch; patch_policy merges (RFC 7396).
    void set_policy(Json policy);
    void patch_policy(Json members);
    Json policy() const;
    // From now on, and after every reset, the catalog is the demo shop's
    // (what `make run` sells): a few dozen products with names, barcodes and
    // stock, prices and taxes in whole cents, a few customers and suppliers,
    // the ids 1..N of each group. The Policy starts afresh.
    void use_demo_shop();
    // Items per feed batch and per reconcile answer (default 500).
    void set_batch_limit(std::size_t items);

    // ---- register sessions and commands ---------------------------------
    //
    // POST /continuity/api/v1/register opens a session (idempotent by its
    // register_session_uuid); POST /continuity/api/v1/commands takes one
    // OfflineCommand (idempotent by its command_uuid) and answers
    // {"status": word, ...}. A new command is answered SYNCED unless the
    // business says otherwise (a close of an unknown or closed session is
    // CONFLICT) or a script below says otherwise. An accepted sale gets a
    // canonical record whose final_invoice_url is origin +
    // "/continuity/invoices/<sale_uuid>", a page the server also serves.

    // The next `count` new commands that match (count <= 0: every one from
    // now on) are answered 2xx with this status word: SYNCED, CONFLICT,
    // FAILED_REVIEW, NEEDS_ATTENTION, or any other text to test how a device
    // takes an unknown word. Only SYNCED has effects (sale recorded, session
    // closed, cash counted). A command already decided keeps its answer.
    void answer_commands(std::string word, int count = 1, CommandMatch match = {});
    // The next `count` arrivals of matching commands (count <= 0: every
    // one) meet `fault`, repeats included; as with fail_next, a status, drop
    // or malformed_json fault leaves the command undecided unless it is
    // processed() (the command is then decided and only its answer lost).
    void fail_commands(Fault fault, int count = 1, CommandMatch match = {});
    // Drops every scripted answer and command fault.
    void clear_command_scripts();

    std::vector<RegisterSession> register_sessions() const;  // in opening order
    std::optional<RegisterSession> register_session(std::string_view register_session_uuid) const;
    std::vector<ReceivedCommand> commands() const;  // in arrival order
    std::optional<ReceivedCommand> command(std::string_view command_uuid) const;
    // The canonical records of the accepted sales, in acceptance order.
    std::vector<Json> sales() const;
    std::optional<Json> sale(std::string_view sale_uuid) const;

    // ---- back-office operations and acknowledgements -------------------
    //
    // POST /continuity/api/v1/workspace/actions/<kind> carries out one
    // operation and POST .../<kind>/preview evaluates one; both are
    // idempotent per path and Idempotency-Key (see sim/README.md).
    // POST /continuity/api/v1/workspace/rejected/<id> records a manager's
    // acknowledgement of a rejected command and answers {acknowledged: true}.

    // The next `count` new requests that match (count <= 0: every one from
    // now on) are answered so; an operation keeps that answer for its
    // repeats. Only a 2xx answer carries a submission out. A 429 or 5xx
    // answer ("try later") is recorded for no key: the retry is new.
    void answer_operations(OperationAnswer answer, int count = 1, OperationMatch match = {});
    // The next `count` arrivals that match (repeats included) meet `fault`,
    // as with fail_commands.
    void fail_operations(Fault fault, int count = 1, OperationMatch match = {});
    void clear_operation_scripts();
    std::vector<WorkspaceOperation> operations() const;  // in arrival order
    std::vector<Acknowledgement> acknowledgements() const;

    // ---- the assistant -----------------------------------------------------
    //
    // POST /continuity/api/v1/workspace/ai/stream answers an event stream:
    // one `delta` event {round: 1, text} per piece of the scripted reply,
    // then `complete` with {conversation_id, messages, request_id}. A
    // request_id answered before gets the same events again (the stored
    // answer, nothing added to the conversation). A body without a question
    // or a UUID request_id is answered 400; an unknown conversation 404.
    // Any handler (override) answering a "text/event-stream" body in full
    // has it sent one event per chunk; Fault::chunks cuts it otherwise.

    // The reply's pieces (default: a short answer in three pieces).
    void set_assistant_reply(std::vector<std::string> pieces);
    // Whether the bootstrap reports the capability AI as "AVAILABLE"
    // (default) or "UNAVAILABLE".
    void set_assistant_available(bool available);
    // The pause before each event of an event stream after its first
    // (default none), so a client sees the answer arrive piece by piece.
    void set_assistant_pace(Milliseconds pause);
    // The next `count` new questions (< 0: every one from now on; 0: none)
    // stream the reply's deltas and then an `error` event in place of
    // `complete`; such a question is not stored, so the same request_id
    // asked again is answered as new.
    void fail_assistant_answers(int count);
    // The messages of a conversation, or nullopt for an unknown id.
    std::optional<Json> conversation(std::int64_t id) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
