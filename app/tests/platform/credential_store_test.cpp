// The credential store on a real Secret Service. These tests need a private
// D-Bus session with an unlocked gnome-keyring; the ctest entry
// "secret_service" starts one and runs them there. Run on their own they
// skip, so that nothing ever starts a bus or a keyring in the user's session.
#include "core/credential.h"
#include "platform/platform.h"
#include "support/engine_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace ledora::platform {
namespace {

bool in_private_keyring() { return std::getenv("LEDORA_SECRET_SERVICE_TEST") != nullptr; }

#define REQUIRE_PRIVATE_KEYRING()                                                                    \
    if (!in_private_keyring())                                                                       \
    GTEST_SKIP() << "needs the private D-Bus session with gnome-keyring that the ctest entry "      \
                    "secret_service starts"

TEST(SecretService, StoresReadsAndReplacesOneEntryPerUser) {
    REQUIRE_PRIVATE_KEYRING();
    CredentialStore& store = system_credential_store();
    const std::string user = new_uuid();
    const std::string other = new_uuid();
    auto opened = store.open(kCredentialService, user);
    ASSERT_TRUE(opened) << opened.error();

    auto nothing = store.read(kCredentialService, user);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_FALSE(nothing->has_value());

    ASSERT_TRUE(store.write(kCredentialService, user, R"({"secret":"first"})"));
    ASSERT_TRUE(store.write(kCredentialService, other, "other"));
    ASSERT_TRUE(store.write(kCredentialService, user, R"({"secret":"second","name":"Kassa é"})"));
    EXPECT_EQ(store.read(kCredentialService, user)->value(), R"({"secret":"second","name":"Kassa é"})");
    EXPECT_EQ(store.read(kCredentialService, other)->value(), "other");
    EXPECT_FALSE(store.read("Another Service", user)->has_value());
    // Kept and read by length: a NUL and what follows it stay part of it.
    const std::string with_nul("{\"secret\":\"s\"}\0junk", 19);
    ASSERT_TRUE(store.write(kCredentialService, other, with_nul));
    EXPECT_EQ(store.read(kCredentialService, other)->value(), with_nul);
}

TEST(SecretService, EnrollmentRecordRoundTripsThroughTheEngine) {
    REQUIRE_PRIVATE_KEYRING();
    test::EngineFixture fx;
    AppState& s = fx.state();
    s.services.credentials = system_credential_store();
    auto db = open_store(s);
    ASSERT_TRUE(db);

    EXPECT_EQ(load_credential(s, *db).error(), "Register this device to continue.");
    Credential c;
    c.secret = std::string(64, 'f');
    c.server = "https://ledora.example";
    c.until = 4'000'000'000;
    c.last_clock = 1'700'000'000;
    c.identity = Json{{"device_uuid", "x"}, {"offline_until", "2096-10-02T07:06:40+00:00"}};
    ASSERT_TRUE(save_credential(s, *db, c));
    auto back = load_credential(s, *db);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(write_credential(*back), write_credential(c));

    auto gated = check_offline_access(s, *db);
    ASSERT_TRUE(gated) << gated.error();
    EXPECT_GE(gated->last_clock, 1'700'000'000);
    auto device = store::read_metadata(*db, "device_uuid");
    auto raw = system_credential_store().read(kCredentialService, device->get<std::string>());
    EXPECT_EQ(raw->value(), write_credential(*gated));

    // The secret lives in the keyring only, never in the engine's files.
    for (const char* suffix : {"", "-wal"}) {
        std::ifstream file(s.database_path.string() + suffix, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(c.secret), std::string::npos) << suffix;
    }
}

TEST(SecretServiceMissing, StoreSaysSoClearly) {
    if (in_private_keyring()) GTEST_SKIP() << "a Secret Service is running in this session";
    // A session bus that does not exist: nothing is started or reached.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ledora-test-bus", 1);
    CredentialStore& store = system_credential_store();
    auto opened = store.open(kCredentialService, "u");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("No Secret Service is reachable on the session bus (")) << opened.error();

    test::EngineFixture fx;
    fx.state().services.credentials = store;
    auto db = open_store(fx.state());
    ASSERT_TRUE(db);
    EXPECT_EQ(check_offline_access(fx.state(), *db).error(), "Windows secure credential storage is unavailable.");
}

}  // namespace
}  // namespace ledora::platform
