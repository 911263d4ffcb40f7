/*
 * Drives device enrollment end to end, through the engine's `enroll` and `finish_enrollment`
 * commands, against a simulated server on the local machine. The tests show `enroll` going through
 * fixed stages: address and name checks, a connection probe, saving a credential record, writing
 * the server to the database, pairing, then opening the browser. `finish_enrollment` fetches the
 * device document with the stored secret and turns the pending record into an authorised one. Most
 * tests break one stage and then look at the credential store, the metadata table, the server's
 * request log and the list of opened addresses, which together show how far the command got. Order
 * therefore matters within a test: faults and overrides are set before the call they are meant
 * for, and logs are cleared between table cases.
 */
#include "base/sha256.h"
#include "core/credential.h"
#include "core/enrollment.h"
#include "support/enrollment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <regex>

namespace ledora {
namespace {

using namespace std::chrono_literals;

// These paths serve both to pick requests out of the server's log and to aim faults and overrides.
// They follow the order of an enrollment: probe, pair, then fetch the device document.
constexpr const char* kConnection = "/continuity/api/v1/connection";
constexpr const char* kPair = "/continuity/api/v1/pair";
constexpr const char* kDevice = "/continuity/api/v1/device";
const std::string kOtherServerMessage =
    "This installation is enrolled with another server. Its unsynchronized evidence must be retained.";
// The answer of a successful `enroll`. It means only that the browser was opened; the record stays
// pending until `finish_enrollment` succeeds.
const std::string kStarted =
    "Sign in and register this device in your browser, then select Register Device & Initial Sync.";

// Gives each test its own simulated server and engine. Helpers return plain values so that a test
// can compare the state before and after a command.
class EnrollmentTest : public ::testing::Test {
protected:
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow. The ten-second limit leaves room for a slow machine; tests that wait for the
    // limit lower it with short_limit().
    EnrollmentTest() {
        EXPECT_GT(server.start(), 0);
        fx.state().services.server_timeout = 10s;
    }
    // For the time-limit cases: a shorter limit, still long enough for a
    // head to arrive on a busy machine, and faults that pause until the
    // server stops (kPause), so that the limit always fires.
    void short_limit() { fx.state().services.server_timeout = 2000ms; }
    // Two minutes, far beyond both the 2-second and the 10-second limit, so a paused answer cannot
    // arrive in time by chance.
    static constexpr std::chrono::milliseconds kPause{120'000};

    std::string base() const { return server.base_url(); }
    Result<Json> enroll(const std::string& name = "Front desk") {
        return fx.call("enroll", Json{{"server", base()}, {"name", name}});
    }
    Result<Json> finish() { return fx.call("finish_enrollment"); }

    // Opens a new connection at each call and dereferences the result unchecked, so use it only
    // where opening the store must succeed. Callers that write keep it in a small scope, so the
    // connection is gone before the next command runs.
    store::Connection db() { return std::move(*open_store(fx.state())); }
    std::string device() { return test::device_uuid(fx); }
    // Also dereferences unchecked: a value that cannot be read has to be mended before this is
    // called. A server that was never named shows up as JSON null.
    Json metadata(const char* key) {
        auto d = db();
        return *store::read_metadata(d, key);
    }
    std::optional<std::string> stored_text() { return test::stored_credential(fx); }
    // Nothing stored gives nullopt, otherwise the text goes through read_credential. Tests that
    // need the exact bytes, or that store damaged text, compare stored_text() instead.
    std::optional<Credential> stored() {
        auto t = stored_text();
        if (!t) return std::nullopt;
        return read_credential(*t);
    }
    void put(const Credential& c) { test::put_credential(fx, write_credential(c)); }
    // A record for another server, authorised or still pending.
    static Credential other_server(bool authorised) {
        Credential c;
        c.secret = std::string(64, 'c');
        c.server = "https://other.example";
        // Seconds since 1970: the authorisation runs until 2096 and the last clock reading is from
        // November 2023, so neither an expired period nor a turned-back clock interferes.
        c.until = 4'000'000'000;
        c.last_clock = 1'700'000'000;
        // The identity is the only difference between the two forms. The pending record has the
        // same far-off `until`, so a test that sees it replaced shows that the identity decides,
        // not the period.
        if (authorised) c.identity = Json{{"device_uuid", "x"}};
        return c;
    }
    // Asks the offline check directly, with its own connection. Success means the stored record
    // currently permits offline work; the error is the sentence for the user.
    Result<Credential> gate() {
        auto d = db();
        return check_offline_access(fx.state(), d);
    }
    // Reads the main database file and SQLite's write-ahead log, because a committed row can sit
    // in the log until a checkpoint copies it over. Searching the main file alone could miss a
    // leaked secret. A log that does not exist simply adds no bytes.
    std::string database_bytes() {
        std::string all;
        for (const char* suffix : {"", "-wal"}) {
            std::ifstream f(fx.state().database_path.string() + suffix, std::ios::binary);
            all.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        return all;
    }

    // Members are destroyed in reverse order, so the engine fixture goes first and the server
    // outlives it.
    sim::Server server;
    test::EngineFixture fx;
};

TEST_F(EnrollmentTest, WholeEnrollmentAgainstTheServer) {
    // Taken on both sides of the call because the record holds whole seconds: the stored reading
    // must lie between the two, ends included, even if a second ticks over meanwhile.
    const auto before = unix_seconds(system_clock().now());
    auto started = enroll();
    const auto after = unix_seconds(system_clock().now());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, Json({{"message", kStarted}}));

    // The record: a fresh secret for this server, not yet authorised.
    auto record = stored();
    ASSERT_TRUE(record);
    EXPECT_TRUE(std::regex_match(record->secret, std::regex("[0-9a-f]{64}"))) << record->secret;
    EXPECT_EQ(record->server, base());
    // Zero is the pending state's period, which the gate further down reports as expired.
    EXPECT_EQ(record->until, 0);
    EXPECT_TRUE(record->identity.is_null());
    // The clock reading taken during the call.
    EXPECT_GE(record->last_clock, before);
    EXPECT_LE(record->last_clock, after);
    EXPECT_EQ(metadata("server"), Json(base()));
    EXPECT_EQ(gate().error(), "Offline access has expired. Sign in again while connected.");

    // What went to the server: no authorisation before pairing, the pairing
    // body compact with sorted keys and only the secret's digest.
    auto probes = server.requests("GET", kConnection);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_FALSE(probes[0].header("Authorization"));
    auto pairs = server.requests("POST", kPair);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_FALSE(pairs[0].header("Authorization"));
    EXPECT_EQ(pairs[0].header("Content-Type"), "application/json");
    // Compared as one string, not as parsed JSON, so that a change in key order, spacing or
    // members is noticed.
    EXPECT_EQ(pairs[0].body, R"({"desktop_version":"3.4.0-rc.3","device_uuid":")" + device() +
                                 R"(","friendly_name":"Front desk","platform":"windows","secret_hash":")" +
                                 sha256_hex(record->secret) + R"("})");
    EXPECT_EQ(pairs[0].body.find(record->secret), std::string::npos);

    // The browser got the sign-in page of this server.
    auto opened = fx.urls.opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with(base() + "/continuity/enroll/")) << opened[0];
    // The token is looked up on the server under this device's id, which ties the opened page to
    // the pairing just made.
    EXPECT_EQ(opened[0], base() + "/continuity/enroll/" + server.device(device())->sign_in_token);

    // Not approved yet.
    EXPECT_EQ(finish().error(), "Complete device registration in your browser first.");
    EXPECT_EQ(stored()->until, 0);

    ASSERT_TRUE(server.approve(device()));
    auto doc = finish();
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ((*doc)["device_uuid"], device());
    EXPECT_EQ((*doc)["friendly_name"], "Front desk");

    auto device_requests = server.requests("GET", kDevice);
    // finish() was called once before approval too, so the log can hold more than one request; the
    // latest belongs to the call that succeeded.
    ASSERT_FALSE(device_requests.empty());
    EXPECT_EQ(device_requests.back().header("Authorization"), "Bearer " + record->secret);

    auto done = stored();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->secret, record->secret);
    EXPECT_EQ(done->server, base());
    EXPECT_EQ(done->identity, *doc);
    // The period comes from the document's own `offline_until`, converted to seconds, not from a
    // length added to the local clock.
    EXPECT_EQ(done->until, unix_seconds(*parse_rfc3339((*doc)["offline_until"].get<std::string>())));
    EXPECT_EQ(metadata("locked"), Json(false));
    EXPECT_TRUE(gate());

    // The secret went nowhere but the credential store and the bearer header.
    EXPECT_EQ(started->dump().find(record->secret), std::string::npos);
    EXPECT_EQ(doc->dump().find(record->secret), std::string::npos);
    EXPECT_EQ(database_bytes().find(record->secret), std::string::npos);
}

// Other tests rely on this helper as a shortcut, so it must leave the same state as the long way:
// an open gate and a stored identity equal to the document it returned.
TEST_F(EnrollmentTest, FixtureEnrollsTheDevice) {
    auto doc = test::enroll_device(fx, server);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_TRUE(gate());
    EXPECT_EQ(stored()->identity, *doc);
}

// Enrolling again with the same server must not shut the user out while the browser step is open.
// The authorised record stays in force until finish() stores a newer document.
TEST_F(EnrollmentTest, RenewalKeepsTheSecretAndTheAuthorisationUntilFinished) {
    ASSERT_TRUE(test::enroll_device(fx, server));
    Credential first = *stored();
    ASSERT_TRUE(enroll("Front desk"));
    Credential again = *stored();
    // Comparing the written form covers the whole record at once, including `until`, `identity`
    // and `last_clock`.
    EXPECT_EQ(write_credential(again), write_credential(first));
    auto pairs = server.requests("POST", kPair);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].json()["secret_hash"], pairs[1].json()["secret_hash"]);
    EXPECT_TRUE(gate());

    // A different offline period makes the second document differ from the first, so the identity
    // check below proves that the new one was stored.
    server.set_offline_period(std::chrono::hours(48));
    auto doc = finish();
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(stored()->secret, first.secret);
    EXPECT_EQ(stored()->identity, *doc);
}

// The limit is 80 characters, not bytes, and it counts the name as typed.
TEST_F(EnrollmentTest, DeviceNameRules) {
    const std::string refused = "Enter a device name of up to 80 characters.";
    std::string e80;
    for (int i = 0; i < 80; ++i) e80 += "\xC3\xA9";  // é, two bytes each
    struct Case {
        std::string name;
        bool accepted;
    };
    // The two-byte name is 160 bytes long and still passes. One space, 79 letters and one space
    // make 81 characters and are refused, although trimming would leave 79. Blank names are
    // refused even when the blank is a Unicode space.
    const std::vector<Case> cases = {
        {"", false},
        {"   ", false},
        {"\xE2\x80\x83\t\n", false},  // em space, tab, newline
        {std::string(81, 'a'), false},
        {" " + std::string(79, 'a') + " ", false},
        {std::string(80, 'a'), true},
        {e80, true},
        {"  Till 2  ", true},
    };
    for (const auto& c : cases) {
        // Without this the requests of an earlier accepted name would be counted against the
        // current case.
        server.clear_requests();
        auto r = enroll(c.name);
        if (c.accepted) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            auto pairs = server.requests("POST", kPair);
            ASSERT_EQ(pairs.size(), 1u);
            // The outer spaces of "  Till 2  " reach the server unchanged; blanks matter only for
            // deciding whether the name is empty.
            EXPECT_EQ(pairs[0].json()["friendly_name"], c.name);
        } else {
            EXPECT_EQ(r.error(), refused) << c.name;
            // The whole log is checked, not just pairing: a bad name is refused before the
            // connection probe.
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

// Each address fails for a different reason and has its own sentence. The refusal comes before the
// network and before the credential store is written.
TEST_F(EnrollmentTest, ServerAddressSentencePassesThroughAndNothingIsSent) {
    auto r = fx.call("enroll", Json{{"server", "ftp://ledora.example"}, {"name", "a"}});
    EXPECT_EQ(r.error(), "Use HTTPS. HTTP is supported only for local loopback deployments.");
    r = fx.call("enroll", Json{{"server", "not a url"}, {"name", "a"}});
    EXPECT_EQ(r.error(), "Enter a valid Ledora server URL.");
    r = fx.call("enroll", Json{{"server", base() + "/?x=1"}, {"name", "a"}});
    EXPECT_EQ(r.error(), "Enter the server URL without credentials or query parameters.");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(stored_text());
}

// Outer spaces and trailing slashes are removed, and the same text goes into both the record and
// the database. If they differed, a later `enroll` could take its own server for another one.
TEST_F(EnrollmentTest, TheAddressIsNormalisedBeforeUse) {
    auto r = fx.call("enroll", Json{{"server", "  " + base() + "//  "}, {"name", "a"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(stored()->server, base());
    EXPECT_EQ(metadata("server"), Json(base()));
}

// Only the body decides. A 500 with a good body passes and the content type, text/html here, is
// ignored. Text that is not JSON is called incompatible; JSON without the integer 1 and the
// boolean true is called not enabled, so 1.0, "1" and "true" are refused.
TEST_F(EnrollmentTest, ConnectionCheck) {
    const std::string incompatible = "This is not a compatible Ledora server.";
    const std::string disabled = "Continuity is not enabled and certified on this server.";
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string message;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"500 with a good body", R"({"protocol":1,"available":true})", 500, ""},
        {"extra members", R"({"protocol":1,"available":true,"version":"9"})", 200, ""},
        {"html", "<html><body>Welcome</body></html>", 200, incompatible},
        {"empty", "", 200, incompatible},
        {"protocol 1.0", R"({"protocol":1.0,"available":true})", 200, disabled},
        {"protocol text", R"({"protocol":"1","available":true})", 200, disabled},
        {"protocol 2", R"({"protocol":2,"available":true})", 200, disabled},
        {"available missing", R"({"protocol":1})", 200, disabled},
        {"available text", R"({"protocol":1,"available":"true"})", 200, disabled},
        {"available false", R"({"protocol":1,"available":false})", 200, disabled},
        {"array", R"([1,true])", 200, disabled},
    };
    for (const auto& c : cases) {
        // The handler keeps its own copy of the case because it runs on the server's side and
        // stays installed after the loop has moved on.
        server.override("GET", kConnection, [c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, "text/html");
        });
        server.clear_requests();
        auto r = enroll();
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            EXPECT_EQ(r.error(), c.message) << c.name;
            // A failed probe must stop before pairing. The log was cleared above, so pairings from
            // the passing cases do not count here.
            EXPECT_TRUE(server.requests("POST", kPair).empty()) << c.name;
        }
    }
}

// The sentence depends on whether an answer began. No response head within the limit means not
// reached; a head followed by a stalled or broken body means not compatible.
TEST_F(EnrollmentTest, ConnectionCheckFailures) {
    short_limit();
    server.fail_next(kConnection, sim::Fault::drop());
    EXPECT_EQ(enroll().error(), "The server could not be reached.");
    server.fail_next(kConnection, sim::Fault::delay_head(kPause));
    EXPECT_EQ(enroll().error(), "The server could not be reached.");
    server.fail_next(kConnection, sim::Fault::stall_body(5, kPause));
    EXPECT_EQ(enroll().error(), "This is not a compatible Ledora server.");
    server.fail_next(kConnection, sim::Fault::malformed_json());
    EXPECT_EQ(enroll().error(), "This is not a compatible Ledora server.");
    // Four failed probes have left no trace: the record and the server name are written only after
    // the probe succeeds.
    EXPECT_FALSE(stored_text());
    EXPECT_TRUE(metadata("server").is_null());
    // Comes last because nothing can be answered after it; it covers a refused connection as
    // opposed to a dropped one.
    server.stop();
    EXPECT_EQ(enroll().error(), "The server could not be reached.");
}

// The database names no server here, so the authorised record alone is enough to stop enrollment.
TEST_F(EnrollmentTest, AnotherServersAuthorisedRecordIsKept) {
    put(other_server(true));
    auto before = stored_text();
    EXPECT_EQ(enroll().error(),
              "This installation is enrolled with another server. Its unsynchronized evidence must be retained.");
    EXPECT_EQ(stored_text(), before);
    EXPECT_TRUE(metadata("server").is_null());
    EXPECT_TRUE(server.requests("POST", kPair).empty());
    EXPECT_TRUE(fx.urls.opened().empty());
}

// A pending record was never authorised, so it may give way. The new one gets a fresh secret, and
// `until` drops from the old far-off value to 0.
TEST_F(EnrollmentTest, AnotherServersPendingRecordIsReplaced) {
    Credential other = other_server(false);
    put(other);
    ASSERT_TRUE(enroll());
    auto now = stored();
    EXPECT_NE(now->secret, other.secret);
    EXPECT_EQ(now->server, base());
    EXPECT_EQ(now->until, 0);
}

// A stored text that is no Credential counts as no record: it is replaced
// for the server the database names, or when it names none; a database that
// names another server keeps that server's queue, so enroll stops there.
TEST_F(EnrollmentTest, ADamagedRecordIsReplacedUnlessTheDatabaseNamesAnotherServer) {
    // An authorised record that would block enrollment if it were readable. With a byte-order mark
    // in front it must count as damaged; a reader that skipped the mark would refuse the first two
    // cases.
    const std::string valid = write_credential(other_server(true));
    const char* const damaged_texts[] = {
        R"({"secret":"s","server":"https://other.example"})",  // members missing
        "not a record",
        "[1,2,3]",
    };
    struct Case {
        const char* name;
        Json named;  // metadata `server`
        bool replaced;
    };
    const Case cases[] = {
        {"the database names no server", nullptr, true},
        {"the database names this server", Json(base()), true},
        {"the database names another server", Json("https://other.example"), false},
    };
    // Four texts against three database states give twelve runs, each setting up the store and the
    // database afresh.
    std::vector<std::string> texts(std::begin(damaged_texts), std::end(damaged_texts));
    texts.push_back("\xEF\xBB\xBF" + valid);  // a byte-order mark before a whole record
    for (const auto& c : cases) {
        for (const auto& text : texts) {
            SCOPED_TRACE(std::string(c.name) + ": " + text);
            test::put_credential(fx, text);
            {
                auto d = db();
                // Written after the credential, since the previous run may have replaced both.
                ASSERT_TRUE(store::write_metadata(d, "server", c.named));
            }
            server.clear_requests();
            auto answer = enroll();
            if (c.replaced) {
                ASSERT_TRUE(answer) << answer.error();
                auto now = stored();
                ASSERT_TRUE(now);
                EXPECT_TRUE(std::regex_match(now->secret, std::regex("[0-9a-f]{64}")));
                EXPECT_EQ(now->server, base());
                EXPECT_EQ(now->until, 0);
                EXPECT_TRUE(now->identity.is_null());
                EXPECT_EQ(metadata("server"), Json(base()));
                auto pairs = server.requests("POST", kPair);
                ASSERT_EQ(pairs.size(), 1u);
                // The server must receive the digest of the new secret, the one now stored, or the
                // later bearer header would not match.
                EXPECT_NE(pairs[0].body.find(sha256_hex(now->secret)), std::string::npos);
            } else {
                EXPECT_EQ(answer.error(), kOtherServerMessage);
                // Even an unreadable text is kept byte for byte when enrollment is refused.
                EXPECT_EQ(stored_text(), text);
                EXPECT_EQ(metadata("server"), c.named);
                EXPECT_TRUE(server.requests("POST", kPair).empty());
            }
        }
    }
}

// A credential store or a database that cannot be read: what the record is
// is not known, so enroll stops with the failure's own sentence and changes
// nothing, whatever is stored.
TEST_F(EnrollmentTest, AStoreThatCannotBeReadChangesNothing) {
    // An authorised record for this very server, which a normal `enroll` would renew. It shows
    // that a failing read stops even the case that would otherwise go through.
    Credential same = other_server(true);
    same.server = base();
    struct Case {
        const char* name;
        std::string text;  // what the credential store holds
        std::function<void()> break_it, mend_it;
        std::string message;
    };
    auto& keyring = fx.credentials;
    auto unreadable = [&] { keyring.fail_read("keyring locked"); };
    auto readable = [&] { keyring.fail_read(""); };
    // Stores a blob where JSON text belongs, so reading the key fails. UPDATE changes nothing when
    // the row is absent, which is why the loop first writes a null server.
    auto server_not_text = [this] {
        auto d = db();
        ASSERT_TRUE(d.exec("UPDATE metadata SET value=x'00' WHERE key='server'"));
    };
    auto server_null = [this] {
        auto d = db();
        ASSERT_TRUE(store::write_metadata(d, "server", nullptr));
    };
    const Case cases[] = {
        {"unreadable store, damaged record", "not a record", unreadable, readable,
         "Secure enrollment could not be read."},
        {"unreadable store, this server's record", write_credential(same), unreadable, readable,
         "Secure enrollment could not be read."},
        {"unavailable store, damaged record", "not a record", [&] { keyring.fail_open("no service"); },
         [&] { keyring.fail_open(""); }, "Windows secure credential storage is unavailable."},
        {"metadata server unreadable, damaged record", "not a record", server_not_text, server_null,
         "Local data could not be read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::put_credential(fx, c.text);
        // Creates the row that server_not_text updates and clears what an earlier case left.
        server_null();
        auto before = stored_text();
        c.break_it();
        EXPECT_EQ(enroll().error(), c.message);
        // Mended before the checks, because metadata() dereferences its result and cannot be used
        // on an unreadable value.
        c.mend_it();
        EXPECT_EQ(stored_text(), before);
        EXPECT_TRUE(metadata("server").is_null());
        EXPECT_TRUE(server.requests("POST", kPair).empty());
        EXPECT_TRUE(fx.urls.opened().empty());
    }
}

// The record is saved before the server name is written, and both come before pairing. A store
// that refuses the write therefore leaves the database and the server untouched.
TEST_F(EnrollmentTest, CredentialStoreFailuresStopBeforePairing) {
    fx.credentials.fail_open("no service");
    EXPECT_EQ(enroll().error(), "Windows secure credential storage is unavailable.");
    // The open failure is lifted before the write failure is set, so that the second call gets as
    // far as writing.
    fx.credentials.fail_open("");
    fx.credentials.fail_write("refused");
    EXPECT_EQ(enroll().error(), "Windows secure credential storage could not save enrollment.");
    fx.credentials.fail_write("");
    EXPECT_TRUE(metadata("server").is_null());
    EXPECT_TRUE(server.requests("POST", kPair).empty());
}

// The exception destroys the guard while it unwinds, which marks the lock as poisoned. Later
// callers get an error in place of the lock, and `enroll` must report that and store nothing.
TEST_F(EnrollmentTest, PoisonedStoreLock) {
    try {
        auto guard = fx.state().store_lock.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(enroll().error(), "Storage busy.");
    EXPECT_FALSE(stored_text());
}

// By the time pairing fails, the record and the server name are already saved. Keeping them lets a
// retry present the same secret, so the server sees the same device again.
TEST_F(EnrollmentTest, PairingFailuresKeepTheSavedRecord) {
    short_limit();
    struct Case {
        const char* name;
        sim::Fault fault;
        std::string message;
    };
    // The 503 carries a sign_in_url and is still refused, so the status is judged before the body.
    // The 302 counts as a failure as well.
    const std::vector<Case> cases = {
        {"dropped", sim::Fault::drop(), "Server connection interrupted."},
        {"no head in time", sim::Fault::delay_head(kPause), "Server connection interrupted."},
        {"503", sim::Fault::status_code(503, R"({"sign_in_url":"x"})"), "Device registration is unavailable."},
        {"302", sim::Fault::status_code(302, "{}"), "Device registration is unavailable."},
        {"not json", sim::Fault::malformed_json(), "Invalid enrollment response."},
        {"body stalls", sim::Fault::stall_body(4, kPause), "Invalid enrollment response."},
    };
    std::optional<std::string> secret;
    for (const auto& c : cases) {
        server.fail_next(kPair, c.fault);
        EXPECT_EQ(enroll().error(), c.message) << c.name;
        auto record = stored();
        ASSERT_TRUE(record) << c.name;
        // The first failure sets the secret; later failures and the final success are measured
        // against it.
        if (!secret) secret = record->secret;
        // Retrying uses the same record, so the same secret_hash.
        EXPECT_EQ(record->secret, *secret) << c.name;
        EXPECT_EQ(metadata("server"), Json(base())) << c.name;
    }
    EXPECT_TRUE(fx.urls.opened().empty());
    ASSERT_TRUE(enroll());
    EXPECT_EQ(stored()->secret, *secret);
}

// The address is compared as text with the server's own prefix, upper and lower case included. The
// prefix itself is enough, but its final slash is required.
TEST_F(EnrollmentTest, SignInAddressMustLieBelowTheServersEnrollPath) {
    const std::string missing = "Sign-in URL missing.";
    const std::string untrusted = "Untrusted sign-in destination.";
    // Reached as localhost, so that a host differing only in letter case can
    // be told apart.
    const std::string local = "http://localhost:" + std::to_string(server.port());
    struct Case {
        const char* name;
        Json answer;
        std::string message;  // empty: opened
    };
    // In "prefix host" a 0 follows the port, so port 5000 would become 50000: a check of the
    // server text without the path would let it through. "other host" names the same machine by
    // number and is refused because the text differs.
    const std::vector<Case> cases = {
        {"exact prefix", Json{{"sign_in_url", local + "/continuity/enroll/"}}, ""},
        {"below it", Json{{"sign_in_url", local + "/continuity/enroll/abc?x=1"}}, ""},
        {"missing", Json::object(), missing},
        {"not text", Json{{"sign_in_url", 5}}, missing},
        {"null", Json{{"sign_in_url", nullptr}}, missing},
        {"array answer", Json::array({local + "/continuity/enroll/"}), missing},
        {"host case", Json{{"sign_in_url", "http://LOCALHOST:" + std::to_string(server.port()) + "/continuity/enroll/a"}},
         untrusted},
        {"path case", Json{{"sign_in_url", local + "/continuity/Enroll/a"}}, untrusted},
        {"no slash", Json{{"sign_in_url", local + "/continuity/enroll"}}, untrusted},
        {"other host", Json{{"sign_in_url", "http://127.0.0.1:" + std::to_string(server.port()) + "/continuity/enroll/a"}},
         untrusted},
        {"prefix host", Json{{"sign_in_url", local + "0/continuity/enroll/a"}}, untrusted},
    };
    for (const auto& c : cases) {
        server.override("POST", kPair, [c](const httplib::Request&, httplib::Response& res) {
            res.status = 200;
            res.set_content(c.answer.dump(), "application/json");
        });
        // Earlier cases have opened pages, so a refusal is shown by the count staying the same,
        // not by an empty list.
        size_t opened_before = fx.urls.opened().size();
        auto r = fx.call("enroll", Json{{"server", local}, {"name", "a"}});
        if (c.message.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(fx.urls.opened().back(), c.answer["sign_in_url"]) << c.name;
        } else {
            EXPECT_EQ(r.error(), c.message) << c.name;
            EXPECT_EQ(fx.urls.opened().size(), opened_before) << c.name;
        }
    }
}

// The failure comes after pairing, so the record stays and the user can try again.
TEST_F(EnrollmentTest, BrowserThatCannotStart) {
    fx.urls.fail_next(true);
    EXPECT_EQ(enroll().error(), "Open the sign-in page in your browser.");
    fx.urls.fail_next(false);
    EXPECT_TRUE(stored());
}

// A slow server must not block other work, so neither lock may be held while a request is under
// way. The handlers try both locks at the moment the engine is waiting for its answer.
TEST_F(EnrollmentTest, NoLockIsHeldDuringTheExchanges) {
    std::atomic<int> free_during_exchange{0};
    auto check_locks = [this, &free_during_exchange] {
        // lock() would block if the engine held it, so it is tried on another thread and given two
        // seconds. The guard is a temporary and is released as soon as has_value() has been read.
        auto store_lock = std::async(std::launch::async, [this] { return fx.state().store_lock.lock().has_value(); });
        bool store_free = store_lock.wait_for(2s) == std::future_status::ready && store_lock.get();
        bool credential_free = credential_lock().try_lock();
        // The lock has to be given back at once, or whoever takes it next would wait for ever.
        if (credential_free) credential_lock().unlock();
        if (store_free && credential_free) ++free_during_exchange;
    };
    server.override("POST", kPair, [&, check_locks](const httplib::Request& req, httplib::Response& res) {
        check_locks();
        // Built from the request's Host header, so that the address lies below the server's enroll
        // path and is accepted.
        res.set_content(Json{{"sign_in_url", "http://" + req.get_header_value("Host") + "/continuity/enroll/t"}}.dump(),
                        "application/json");
    });
    ASSERT_TRUE(enroll());
    server.override("GET", kDevice, [&, check_locks](const httplib::Request&, httplib::Response& res) {
        check_locks();
        res.set_content(R"({"offline_until":"2100-01-01T00:00:00Z"})", "application/json");
    });
    ASSERT_TRUE(finish());
    // One for the pairing and one for the device document; a lower number means a lock was held,
    // or could not be had, during an exchange.
    EXPECT_EQ(free_during_exchange.load(), 2);
}

// The handler changes the store between finish()'s first read and its write, which makes the race
// happen on every run. What was read before the exchange may be out of date, so the document may
// be stored only if the record is still the same one.
TEST_F(EnrollmentTest, FinishRereadsTheRecordAfterItsExchange) {
    ASSERT_TRUE(enroll());
    ASSERT_TRUE(server.approve(device()));
    // While the device document is on its way the gate raises last_clock and
    // a new enrollment for another server replaces the record.
    Credential replacement = *stored();
    replacement.secret = std::string(64, 'd');
    replacement.server = "https://other.example";
    server.override("GET", kDevice, [&](const httplib::Request&, httplib::Response& res) {
        put(replacement);
        res.set_content(R"({"offline_until":"2100-01-01T00:00:00Z"})", "application/json");
    });
    // The document belongs to the old secret. Storing it would authorise the other server's
    // record, so it is dropped and the replacement stays as it was.
    EXPECT_EQ(finish().error(), "Complete device registration in your browser first.");
    EXPECT_EQ(stored_text(), write_credential(replacement));

    // The same record with a later last_clock: its document is stored.
    server.clear_override("GET", kDevice);
    ASSERT_TRUE(enroll());  // the other server's record has no identity: replaced
    ASSERT_TRUE(server.approve(device()));
    Credential current = *stored();
    server.override("GET", kDevice, [&](const httplib::Request&, httplib::Response& res) {
        Credential moved = current;
        // Only the clock reading moves, while secret and server stay. Comparing whole records
        // would wrongly reject this one.
        moved.last_clock = current.last_clock + 10;
        put(moved);
        res.set_content(R"({"offline_until":"2100-01-01T00:00:00Z"})", "application/json");
    });
    ASSERT_TRUE(finish());
    EXPECT_EQ(stored()->secret, current.secret);
    // 2100-01-01T00:00:00Z in seconds since 1970.
    EXPECT_EQ(stored()->until, 4102444800);
}

// Whatever goes wrong, the record and the `locked` flag must stay as they were. With no record at
// all, the first call has a sentence of its own.
TEST_F(EnrollmentTest, FinishFailuresChangeNothing) {
    short_limit();
    EXPECT_EQ(finish().error(), "Register this device to continue.");
    ASSERT_TRUE(enroll());
    ASSERT_TRUE(server.approve(device()));
    {
        auto d = db();
        // Set to true beforehand, because only then can a failed finish() that unlocks too early
        // be noticed.
        ASSERT_TRUE(store::write_metadata(d, "locked", Json(true)));
    }
    auto before = stored_text();
    struct Case {
        const char* name;
        // A case uses either a fault, which spoils the exchange, or a patch, which spoils the
        // expiry in an otherwise good document.
        std::optional<sim::Fault> fault;
        Json patch;  // members merged into the device document
        std::string message;
    };
    const std::vector<Case> cases = {
        {"dropped", sim::Fault::drop(), Json::object(), "Server unavailable."},
        {"no head in time", sim::Fault::delay_head(kPause), Json::object(), "Server unavailable."},
        {"401", sim::Fault::status_code(401), Json::object(), "Complete device registration in your browser first."},
        {"403", sim::Fault::status_code(403), Json::object(), "Complete device registration in your browser first."},
        {"redirect", sim::Fault::status_code(307), Json::object(), "Complete device registration in your browser first."},
        {"not json", sim::Fault::malformed_json(), Json::object(), "Invalid enrollment response."},
        {"body stalls", sim::Fault::stall_body(3, kPause), Json::object(), "Invalid enrollment response."},
        {"no expiry", std::nullopt, Json{{"offline_until", nullptr}}, "Authorization expiry missing."},
        {"expiry number", std::nullopt, Json{{"offline_until", 1900000000}}, "Authorization expiry missing."},
        {"expiry text", std::nullopt, Json{{"offline_until", "next week"}}, "Invalid expiry."},
        {"expiry date only", std::nullopt, Json{{"offline_until", "2030-01-01"}}, "Invalid expiry."},
        {"expiry without offset", std::nullopt, Json{{"offline_until", "2030-01-01T00:00:00"}}, "Invalid expiry."},
    };
    for (const auto& c : cases) {
        if (c.fault) server.fail_next(kDevice, *c.fault);
        server.patch_device_document(c.patch);
        EXPECT_EQ(finish().error(), c.message) << c.name;
        // Puts a valid expiry back, so that a bad one does not carry over into the next case or
        // into the successful finish() after the loop.
        server.patch_device_document(Json{{"offline_until", "2030-01-01T00:00:00Z"}});
        EXPECT_EQ(stored_text(), before) << c.name;
        EXPECT_EQ(metadata("locked"), Json(true)) << c.name;
    }
    ASSERT_TRUE(finish());
    EXPECT_EQ(metadata("locked"), Json(false));
}

// A failing write of one metadata key, by a trigger on the table.
void refuse_metadata_key(store::Connection& d, const char* key) {
    // RAISE(ABORT) makes the statement fail and undoes it, so the engine sees an ordinary write
    // error for this one key while other keys can still be written.
    std::string sql = std::string("CREATE TRIGGER refuse_") + key + " BEFORE INSERT ON metadata WHEN new.key='" + key +
                      "' BEGIN SELECT RAISE(ABORT,'refused'); END";
    ASSERT_TRUE(d.exec(sql.c_str()));
}

// Fails the step between saving the record and pairing. The record remains for the next attempt,
// and the server hears nothing of it.
TEST_F(EnrollmentTest, ServerWriteFailureKeepsTheSavedRecord) {
    {
        auto d = db();
        refuse_metadata_key(d, "server");
    }
    EXPECT_EQ(enroll().error(), "Local data could not be saved.");
    auto record = stored();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->server, base());
    EXPECT_TRUE(metadata("server").is_null());
    EXPECT_TRUE(server.requests("POST", "/continuity/api/v1/pair").empty());
}

// finish() saves the authorised record first and clears `locked` second. When the second write
// fails, the new document is kept and the flag stays true.
TEST_F(EnrollmentTest, LockedWriteFailureKeepsTheNewDocument) {
    ASSERT_TRUE(enroll());
    ASSERT_TRUE(server.approve(device()));
    {
        auto d = db();
        ASSERT_TRUE(store::write_metadata(d, "locked", Json(true)));
        // Created after the flag is set, so that the set-up write is not refused. It watches
        // UPDATE because the row exists by then.
        ASSERT_TRUE(d.exec("CREATE TRIGGER refuse_locked BEFORE UPDATE ON metadata WHEN new.key='locked' "
                           "BEGIN SELECT RAISE(ABORT,'refused'); END"));
    }
    EXPECT_EQ(finish().error(), "Local data could not be saved.");
    auto record = stored();
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->identity.is_null());
    EXPECT_GT(record->until, 0);
    EXPECT_EQ(metadata("locked"), Json(true));
}

// One approval serves the whole table, since finish() can be repeated and each call stores the
// latest document.
TEST_F(EnrollmentTest, ExpiryIsStoredAsWholeUtcSeconds) {
    ASSERT_TRUE(enroll());
    ASSERT_TRUE(server.approve(device()));
    struct Case {
        const char* text;
        std::int64_t until;
    };
    // Offsets are applied and fractions rounded down: 23:30:00.5 at -00:30 is 00:00:00.5 UTC and
    // gives 1893456000, while half a second before 1970 gives -1, not 0. A leap second counts as
    // the second before it, so 23:59:60 gives 1483228799. Lower-case letters and a space in place
    // of T are accepted.
    const std::vector<Case> cases = {
        {"2030-01-01T00:00:00.900+01:00", 1893452400},  // 2029-12-31T23:00:00Z
        {"2030-01-01T00:00:00Z", 1893456000},
        {"2029-12-31t23:30:00.5-00:30", 1893456000},
        {"2030-01-01 00:00:00z", 1893456000},
        {"1969-12-31T23:59:59.5Z", -1},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"2016-12-31T23:59:60Z", 1483228799},
    };
    for (const auto& c : cases) {
        server.patch_device_document(Json{{"offline_until", c.text}});
        auto doc = finish();
        ASSERT_TRUE(doc) << c.text << ": " << doc.error();
        EXPECT_EQ(stored()->until, c.until) << c.text;
        // The document keeps the server's text; only `until` is converted.
        EXPECT_EQ((*doc)["offline_until"], c.text);
    }
    // A period already over is stored; the gate then reports it.
    EXPECT_EQ(gate().error(), "Offline access has expired. Sign in again while connected.");
}

TEST_F(EnrollmentTest, FinishSetsTheClockAndClearsATurnedBackReading) {
    test::ManualClock clock(system_clock().now());
    // Set before enrolling, so that the record's last_clock comes from the clock the test can
    // turn.
    fx.state().services.clock = clock;
    ASSERT_TRUE(test::enroll_device(fx, server));
    // Now is 3600 seconds before the stored reading, which the gate takes for a turned-back clock.
    clock.advance(-1h);
    EXPECT_EQ(gate().error(), "The computer clock changed. Connect and sign in again.");
    ASSERT_TRUE(finish());
    // finish() takes the current reading even though it is lower than the stored one. Keeping the
    // higher value would leave the gate closed until the clock caught up.
    EXPECT_EQ(stored()->last_clock, unix_seconds(clock.now()));
    EXPECT_TRUE(gate());
}

// A missing name and a name that is not text are both refused before the server is contacted.
TEST_F(EnrollmentTest, ArgumentsAreRequired) {
    EXPECT_FALSE(fx.call("enroll", Json{{"server", base()}}));
    EXPECT_FALSE(fx.call("enroll", Json{{"server", base()}, {"name", 5}}));
    EXPECT_TRUE(server.requests().empty());
}

// The digest sent at pairing is taken over this text, so length and letter case are part of the
// secret's form. 64 hex digits hold 32 bytes, which makes two equal results in a row practically
// impossible.
TEST(DeviceSecret, SixtyFourLowerCaseHexDigitsEachTimeNew) {
    std::string a = make_device_secret();
    std::string b = make_device_secret();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ledora
