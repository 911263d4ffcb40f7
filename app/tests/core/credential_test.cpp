/*
 * Checks the stored credential record at three levels: its text form, loading and saving it under
 * the device's identity, and the offline gate that decides from it, the clock and the "locked"
 * mark. The fixture puts a text straight into the credential entry, lets the gate run on a
 * database connection of its own and reads the raw entry back, so tests see what was really saved.
 * Time stands still until a test moves the clock. Failures of the credential store are switched on
 * by a message and off by an empty one, and they stay on until then.
 */
#include "core/credential.h"
#include "support/enrollment.h"

#include <gtest/gtest.h>

#include <future>

namespace ledora {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'900'000'000;  // 2030-03-17
constexpr const char* kSecret = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

TimePoint at(std::int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

// A set-up engine whose clock stands at kNow, with direct access to the
// credential entry of its device.
class CredentialTest : public ::testing::Test {
protected:
    // Tests move the time later through the member `clock`, so the clock handed to the engine here
    // has to follow it.
    CredentialTest() : clock(at(kNow)) { fx.state().services.clock = clock; }

    store::Connection db() {
        auto c = open_store(fx.state());
        // ASSERT_TRUE would not compile here, because it needs a function that returns void.
        EXPECT_TRUE(c) << c.error();
        return std::move(*c);
    }
    // Takes any text, so that damaged or oddly spaced entries can be stored; the overload for a
    // record writes the regular form.
    void put(const std::string& text) { test::put_credential(fx, text); }
    std::optional<std::string> stored() { return test::stored_credential(fx); }
    void put(const Credential& c) { put(write_credential(c)); }
    void set_metadata(const char* key, const Json& value) {
        auto d = db();
        ASSERT_TRUE(store::write_metadata(d, key, value));
    }
    // An enrolled record has an identity object. Tests set the identity to null to get a pending
    // enrollment.
    Credential enrolled(std::int64_t until, std::int64_t last_clock) {
        Credential c;
        c.secret = kSecret;
        c.server = "https://ledora.example";
        c.until = until;
        c.last_clock = last_clock;
        c.identity = Json{{"device_uuid", "d"}, {"access", true}};
        return c;
    }
    Result<Credential> gate() {
        // Each call opens its own connection, so the gate can also run on another thread.
        auto d = db();
        return check_offline_access(fx.state(), d);
    }

    test::EngineFixture fx;
    test::ManualClock clock;
};

TEST(CredentialText, WrittenInFieldOrderCompact) {
    Credential c;
    c.secret = "s\"1";
    c.server = "https://a.example/x";
    c.until = 0;
    c.last_clock = -5;
    c.identity = Json{{"z", 1}, {"a", Json::array({true, nullptr})}};
    // The record's members keep a fixed order, but the keys inside the identity come out sorted: z
    // was given first and a is written first. The quote in the secret is escaped.
    EXPECT_EQ(write_credential(c),
              R"({"secret":"s\"1","server":"https://a.example/x","until":0,"last_clock":-5,"identity":{"a":[true,null],"z":1}})");
    // A null identity is written out and not omitted, since the reader refuses a record without
    // that member.
    c.identity = nullptr;
    // The lowest 64-bit value has to survive writing and reading without passing through a
    // floating-point number, which could not hold every such integer exactly.
    c.until = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(write_credential(c),
              R"({"secret":"s\"1","server":"https://a.example/x","until":-9223372036854775808,"last_clock":-5,"identity":null})");
    auto back = read_credential(write_credential(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->until, std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(back->identity.is_null());
}

TEST(CredentialText, AcceptedAndRefusedForms) {
    using namespace std::string_literals;
    struct Case {
        // A std::string and not a char pointer, because one case has text after a NUL character; a
        // pointer would end there and the case would look like a valid record.
        std::string text;
        bool readable;
    };
    // Known members may come in any order but exactly once, while unknown ones are ignored even
    // when repeated, and so are repeats inside the identity. An array needs exactly five values in
    // field order. The two times must be written as integers that fit in signed 64 bits: 1.0 and
    // 1e3 are refused although their values are whole, and so is 9223372036854775808, one above
    // the maximum. A missing identity is refused although null is accepted, and only white space
    // may follow the record.
    const std::vector<Case> cases = {
        {R"({"secret":"s","server":"v","until":1,"last_clock":2,"identity":null})", true},
        {" \n{ \"identity\" : {\"a\":1} ,\t\"last_clock\" : 2 , \"until\":1,\"server\":\"v\",\"secret\":\"s\"}\r\n", true},
        {R"({"secret":"s","server":"v","until":1,"last_clock":2,"identity":null,"extra":[1]})", true},
        {R"({"secret":"s","server":"v","until":1,"last_clock":2,"identity":null,"x":1,"x":2})", true},
        {R"({"secret":"s","server":"v","until":1,"last_clock":2,"identity":{"a":1,"a":2}})", true},
        {R"(["s","v",1,2,null])", true},
        {R"(["s","v",1,2,{"k":"v"}])", true},
        {R"({"secret":"s","server":"v","until":1,"last_clock":2,"identity":"text"})", true},
        {R"({"secret":"s","server":"v","until":9223372036854775807,"last_clock":-9223372036854775808,"identity":null})", true},
        // refused
        {R"({"secret":"s","server":"v","until":1,"last_clock":2})", false},
        {R"({"secret":"s","server":"v","until":1,"last_clock":2,"identity":null,"until":1})", false},
        {R"({"secret":"s","secret":"s","server":"v","until":1,"last_clock":2,"identity":null})", false},
        {R"({"secret":1,"server":"v","until":1,"last_clock":2,"identity":null})", false},
        {R"({"secret":"s","server":null,"until":1,"last_clock":2,"identity":null})", false},
        {R"({"secret":"s","server":"v","until":1.0,"last_clock":2,"identity":null})", false},
        {R"({"secret":"s","server":"v","until":"1","last_clock":2,"identity":null})", false},
        {R"({"secret":"s","server":"v","until":1e3,"last_clock":2,"identity":null})", false},
        {R"({"secret":"s","server":"v","until":9223372036854775808,"last_clock":2,"identity":null})", false},
        {R"({"secret":"s","server":"v","until":1,"last_clock":-9223372036854775809,"identity":null})", false},
        {R"({"secret":"s","server":"v","until":1,"last_clock":2,"identity":null} x)", false},
        {R"({"secret":"s","server":"v","until":1,"last_clock":2,"identity":null}{})", false},
        {R"({"secret":"s","server":"v","until":1,"last_clock":2,"identity":null})" "\0junk"s, false},
        {R"(["s","v",1,2])", false},
        {R"(["s","v",1,2,null,null])", false},
        {R"(["v",1,"s",2,null])", false},
        {R"("text")", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_credential(c.text).has_value(), c.readable) << c.text;
}

TEST_F(CredentialTest, LoadAndSaveMessages) {
    auto d = db();
    // Nothing stored.
    EXPECT_EQ(load_credential(fx.state(), d).error(), "Register this device to continue.");
    // This call keeps three outcomes apart: nothing stored gives no record and no damage, an
    // unreadable text sets `damaged`, and a store that fails gives an error.
    auto absent = load_credential_if_stored(fx.state(), d);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->record);
    EXPECT_FALSE(absent->damaged);

    // Saved, then read back.
    Credential c = enrolled(kNow + 100, kNow);
    ASSERT_TRUE(save_credential(fx.state(), d, c));
    EXPECT_EQ(*stored(), write_credential(c));
    EXPECT_EQ(load_credential(fx.state(), d)->identity, c.identity);
    EXPECT_EQ(load_credential_if_stored(fx.state(), d)->record->secret, kSecret);
    EXPECT_FALSE(load_credential_if_stored(fx.state(), d)->damaged);

    // Damaged: a text is stored, but no record.
    put("{\"secret\":");
    EXPECT_EQ(load_credential(fx.state(), d).error(), "Secure enrollment could not be read.");
    auto damaged = load_credential_if_stored(fx.state(), d);
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(damaged->record);
    EXPECT_TRUE(damaged->damaged);

    // The store cannot be read: no record for the gate, but a failure for
    // whoever must tell "nothing stored" apart.
    fx.credentials.fail_read("locked keyring");
    EXPECT_EQ(load_credential(fx.state(), d).error(), "Register this device to continue.");
    EXPECT_EQ(load_credential_if_stored(fx.state(), d).error(), "Secure enrollment could not be read.");
    fx.credentials.fail_read("");

    fx.credentials.fail_write("refused");
    EXPECT_EQ(save_credential(fx.state(), d, c).error(), "Windows secure credential storage could not save enrollment.");
    fx.credentials.fail_write("");

    // When the store cannot be opened at all, loading, saving and the gate report the same
    // message; a failing read or write, as above, has a message of its own.
    fx.credentials.fail_open("no service");
    const std::string unavailable = "Windows secure credential storage is unavailable.";
    EXPECT_EQ(load_credential(fx.state(), d).error(), unavailable);
    EXPECT_EQ(load_credential_if_stored(fx.state(), d).error(), unavailable);
    EXPECT_EQ(save_credential(fx.state(), d, c).error(), unavailable);
    EXPECT_EQ(check_offline_access(fx.state(), d).error(), unavailable);
}

TEST_F(CredentialTest, DeviceIdentityMustBeAString) {
    // A record that would pass is stored first, so the refusals below can only come from the
    // device identity.
    put(enrolled(kNow + 100, kNow));
    // A number is refused as well and not turned into text.
    for (const Json& value : {Json(nullptr), Json(12), Json::object()}) {
        set_metadata("device_uuid", value);
        auto d = db();
        const std::string msg = "Device identity unavailable.";
        EXPECT_EQ(load_credential(fx.state(), d).error(), msg);
        EXPECT_EQ(load_credential_if_stored(fx.state(), d).error(), msg);
        EXPECT_EQ(save_credential(fx.state(), d, enrolled(1, 1)).error(), msg);
        EXPECT_EQ(check_offline_access(fx.state(), d).error(), msg);
    }
}

TEST_F(CredentialTest, MetadataReadFailurePassesThrough) {
    auto d = db();
    // With the table gone the read itself fails, which must not be reported as a missing device
    // identity or a missing registration.
    ASSERT_TRUE(d.exec("DROP TABLE metadata"));
    EXPECT_EQ(load_credential(fx.state(), d).error(), "Local data could not be read.");
    EXPECT_EQ(check_offline_access(fx.state(), d).error(), "Local data could not be read.");
}

TEST_F(CredentialTest, UnreadableLockedMarkPassesThroughTheGate) {
    put(enrolled(kNow + 60, kNow));
    auto d = db();
    // The record alone would pass the gate. A mark that cannot be read has to stop it, because
    // treating it as absent would let a locked device through.
    ASSERT_TRUE(d.exec("INSERT INTO metadata VALUES('locked',x'74727565')"));  // not text
    EXPECT_EQ(check_offline_access(fx.state(), d).error(), "Local data could not be read.");
}

TEST_F(CredentialTest, GateChecksInOrder) {
    const std::string expired = "Offline access has expired. Sign in again while connected.";
    const std::string clock_changed = "The computer clock changed. Connect and sign in again.";
    const std::string revoked = "This device is no longer authorized. Contact an administrator.";
    struct Case {
        const char* name;
        std::int64_t until;
        std::int64_t last_clock;
        bool identity;
        Json locked;  // discarded: no entry
        std::string refusal;  // empty: passes
        // The last_clock expected after a pass, the later of the current time and the stored
        // value: kNow - 50 becomes kNow, while kNow + 300 stays. Refusals do not use it.
        std::int64_t saved_clock = 0;
    };
    // A discarded value is distinct from JSON null, which has a case of its own as a stored mark.
    const Json none = Json(Json::value_t::discarded);
    // Expiry and pending enrollment are checked first, then the clock, then the mark; rows with
    // two faults show which message wins. Access ends at `until` itself, so now equal to it is
    // refused. The clock may be up to 300 seconds behind last_clock, and 301 is too much. Only a
    // literal true locks the device, not "true" or 1.
    const std::vector<Case> cases = {
        {"authorised", kNow + 1, kNow - 50, true, none, "", kNow},
        {"now equals until", kNow, kNow, true, none, expired},
        {"until passed", kNow - 1, kNow, true, none, expired},
        {"pending enrollment", kNow + 1000, kNow, false, none, expired},
        {"pending beats clock", kNow + 1000, kNow + 5000, false, Json(true), expired},
        {"revoked by sync", 0, kNow, true, Json(true), expired},
        {"300 s behind passes", kNow + 1000, kNow + 300, true, none, "", kNow + 300},
        {"301 s behind", kNow + 1000, kNow + 301, true, none, clock_changed},
        {"clock beats locked", kNow + 1000, kNow + 301, true, Json(true), clock_changed},
        {"locked", kNow + 1000, kNow, true, Json(true), revoked},
        {"locked false", kNow + 1000, kNow, true, Json(false), "", kNow},
        {"locked null", kNow + 1000, kNow, true, Json(nullptr), "", kNow},
        {"locked text", kNow + 1000, kNow, true, Json("true"), "", kNow},
        {"locked one", kNow + 1000, kNow, true, Json(1), "", kNow},
    };
    for (const auto& c : cases) {
        Credential record = enrolled(c.until, c.last_clock);
        if (!c.identity) record.identity = nullptr;
        put(record);
        {
            // The inner block closes this connection before gate() opens another.
            auto d = db();
            if (c.locked.is_discarded())
                ASSERT_TRUE(d.exec("DELETE FROM metadata WHERE key='locked'"));
            else
                ASSERT_TRUE(store::write_metadata(d, "locked", c.locked));
        }
        auto result = gate();
        if (c.refusal.empty()) {
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            // The new time must be both in the returned record and in the stored one.
            EXPECT_EQ(result->last_clock, c.saved_clock) << c.name;
            EXPECT_EQ(read_credential(*stored())->last_clock, c.saved_clock) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.refusal) << c.name;
            // A refusal changes nothing.
            EXPECT_EQ(*stored(), write_credential(record)) << c.name;
        }
    }
}

TEST_F(CredentialTest, GateSavesEvenWhenTheClockDidNotMove) {
    Credential record = enrolled(kNow + 10, kNow);
    // The added spaces are the only trace of a save here: last_clock already equals the current
    // time, so the saved record has the same values, but in the regular form without spaces.
    std::string spaced = " " + write_credential(record) + " ";
    put(spaced);
    auto result = gate();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*stored(), write_credential(record));
}

TEST_F(CredentialTest, GateRefusesWhenTheClockIsTurnedBackAfterASuccess) {
    put(enrolled(kNow + 10'000, kNow));
    // The pass at kNow + 1000 stores that time. The one 300 seconds earlier is accepted and must
    // not lower it: with kNow + 700 stored, the last step at kNow + 699 would be only one second
    // behind and would pass.
    clock.set(at(kNow + 1000));
    ASSERT_TRUE(gate());
    clock.set(at(kNow + 1000 - 300));
    ASSERT_TRUE(gate());
    clock.set(at(kNow + 1000 - 301));
    EXPECT_EQ(gate().error(), "The computer clock changed. Connect and sign in again.");
    EXPECT_EQ(read_credential(*stored())->last_clock, kNow + 1000);
}

TEST_F(CredentialTest, GateDropsTheFractionOfASecond) {
    put(enrolled(kNow + 1, kNow));
    // At kNow + 0.999 s the gate counts kNow, still below `until`. Rounding up would give kNow + 1
    // and refuse a second too early.
    clock.set(at(kNow) + 999ms);
    EXPECT_TRUE(gate());
    clock.set(at(kNow + 1));
    EXPECT_FALSE(gate());
}

TEST_F(CredentialTest, GateSaveFailurePassesThrough) {
    put(enrolled(kNow + 10, kNow - 5));
    // A passed check whose new time cannot be saved is a failure, not an access. The old
    // last_clock, kNow - 5, stays in the entry.
    fx.credentials.fail_write("refused");
    EXPECT_EQ(gate().error(), "Windows secure credential storage could not save enrollment.");
    fx.credentials.fail_write("");
    EXPECT_EQ(read_credential(*stored())->last_clock, kNow - 5);
}

TEST_F(CredentialTest, GateWaitsForTheCredentialLock) {
    put(enrolled(kNow + 10, kNow));
    std::unique_lock held(credential_lock());
    // launch::async forces a thread of its own; a deferred call would not start, and wait_for
    // would report that instead of a timeout. The record is valid, so only the held lock can keep
    // the gate waiting.
    auto pending = std::async(std::launch::async, [this] { return gate(); });
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    // The lock has to be released before get(), or the test would wait for the gate forever.
    held.unlock();
    EXPECT_TRUE(pending.get());
}

}  // namespace
}  // namespace ledora
