/*
 * Checks what starting the engine leaves on disk, and how a server profile chooses the database.
 * The fixture starts an Engine on a temporary folder with recording services, then looks at the
 * database through connections of its own, so the tests see what was stored and not what the
 * engine holds in memory. Tests that edit the file between two starts let go of the first engine
 * before they do so. The last tests follow a server address from the command line to a profile's
 * folder, and from the workspace_profile command to the arguments of a new process.
 */
#include "base/sha256.h"
#include "engine/engine.h"
#include "support/engine_fixture.h"
#include "platform/recording.h"
#include "store/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace ledora::engine {
namespace {

class SetupTest : public ::testing::Test {
protected:
    // Makes a new Engine each time. The one before it is destroyed only when the new one is
    // assigned, so a test that needs it gone earlier resets engine_ itself.
    Status start(std::vector<std::string> argv = {"ledora-desktop"}) {
        engine_ = std::make_unique<Engine>(services());
        return engine_->setup_application(app_data(), argv);
    }
    std::filesystem::path app_data() const { return dir_ / "deep" / "data" / "com.ledora.desktop"; }
    std::filesystem::path default_db() const { return app_data() / "continuity.sqlite3"; }
    PlatformServices services() { return {credentials_, urls_, processes_, system_clock()}; }
    // Answers the stored value parsed as JSON; a key that was not stored reads as null, which the
    // first-start test relies on for "server".
    Json metadata(const std::filesystem::path& db, const char* key) {
        auto c = store::open_store_at(db);
        EXPECT_TRUE(c);
        return *store::read_metadata(*c, key);
    }
    // Also serves to make a database before the engine does: opening creates the file, but its
    // folder must exist already.
    void exec(const std::filesystem::path& db, const char* sql) {
        auto c = store::open_store_at(db);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec(sql)) << sql;
    }

    test::TempDir dir_;
    platform::MemoryCredentialStore credentials_;
    platform::RecordingUrlOpener urls_;
    platform::RecordingLauncher processes_;
    // Declared last so that it is destroyed first, before the services it was given and the folder
    // that holds its database.
    std::unique_ptr<Engine> engine_;
};

TEST_F(SetupTest, FirstStartCreatesFolderDatabaseAndDeviceIdentity) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(std::filesystem::exists(default_db()));
    ASSERT_NE(engine_->state(), nullptr);
    EXPECT_EQ(engine_->state()->database_path, default_db());
    EXPECT_FALSE(engine_->state()->sync_running.load());
    Json device = metadata(default_db(), "device_uuid");
    ASSERT_TRUE(device.is_string());
    // The usual text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(device.get<std::string>().size(), 36u);
    EXPECT_TRUE(metadata(default_db(), "server").is_null());
    EXPECT_EQ(metadata(default_db(), "search_v2_ready"), Json(true));
    auto c = store::open_store_at(default_db());
    EXPECT_EQ(*store::query_user_version(*c), 3);
}

TEST_F(SetupTest, DeviceIdentityIsKeptAcrossStarts) {
    ASSERT_TRUE(start());
    Json first = metadata(default_db(), "device_uuid");
    engine_.reset();
    ASSERT_TRUE(start());
    EXPECT_EQ(metadata(default_db(), "device_uuid"), first);
}

TEST_F(SetupTest, OnlyAnUnreadableDeviceIdentityIsReplaced) {
    ASSERT_TRUE(start());
    engine_.reset();
    // Metadata is stored as JSON text, so 7 is readable although it is no UUID, and the start
    // keeps it. The text `not json` further down cannot be parsed, and only then is a new identity
    // written.
    exec(default_db(), "UPDATE metadata SET value='7' WHERE key='device_uuid'");
    ASSERT_TRUE(start());
    EXPECT_EQ(metadata(default_db(), "device_uuid"), Json(7));
    engine_.reset();
    exec(default_db(), "UPDATE metadata SET value='not json' WHERE key='device_uuid'");
    ASSERT_TRUE(start());
    EXPECT_TRUE(metadata(default_db(), "device_uuid").is_string());
}

TEST_F(SetupTest, NewerDatabaseFailsTheStartUntouched) {
    std::filesystem::create_directories(app_data());
    // One above the version 3 that a first start leaves, so the engine meets a schema newer than
    // its own.
    exec(default_db(), "CREATE TABLE keep(x); PRAGMA user_version=4;");
    auto rc = start();
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error(), "Query is not read-only");
    EXPECT_EQ(engine_->state(), nullptr);
    auto c = store::open_store_at(default_db());
    EXPECT_EQ(*store::query_user_version(*c), 4);
    auto s = store::Statement::prepare(*c, "SELECT COUNT(*) FROM sqlite_master");
    ASSERT_TRUE(*s->step());
    // The one entry is the table `keep`: the refused start added no table, index or trigger of its
    // own.
    EXPECT_EQ(*s->column_int(0), 1);
}

TEST_F(SetupTest, UncreatableFolderFailsWithTheSystemsText) {
    std::filesystem::create_directories(dir_ / "deep");
    exec(dir_ / "deep" / "data", "CREATE TABLE x(y)");  // a file where the folder should be
    auto rc = start();
    ASSERT_FALSE(rc);
    EXPECT_FALSE(rc.error().empty());
}

TEST_F(SetupTest, SearchRowsAreRebuiltForRowsStoredWithoutTriggers) {
    ASSERT_TRUE(start());
    engine_.reset();
    // Without the ready mark the next start has to build the search rows again, and without the
    // trigger the new product reaches `products` alone.
    exec(default_db(),
         "DELETE FROM metadata WHERE key='search_v2_ready'; DROP TRIGGER catalog_insert;"
         "INSERT INTO products VALUES('3','{\"name\":\"Mint Tea\"}');");
    {
        // Proves that the product is missing from the search before the start, or the match found
        // afterwards would show nothing. The block closes the connection before the engine opens
        // the file.
        auto c = store::open_store_at(default_db());
        auto s = store::Statement::prepare(*c, "SELECT COUNT(*) FROM product_search");
        ASSERT_TRUE(*s->step());
        ASSERT_EQ(*s->column_int(0), 0);
    }
    ASSERT_TRUE(start());
    auto c = store::open_store_at(default_db());
    auto s = store::Statement::prepare(*c, "SELECT rowid FROM product_fts WHERE product_fts MATCH 'mint'");
    ASSERT_TRUE(*s->step());
    // The search row carries the product's id as its rowid, here 3, and `mint` finds "Mint Tea"
    // whatever the case.
    EXPECT_EQ(*s->column_int(0), 3);
}

TEST(ServerProfileArgument, FirstOccurrenceAndItsNextArgument) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::string> url;
    } cases[] = {
        {{"prog"}, std::nullopt},
        {{"prog", "--server-profile"}, std::nullopt},
        {{"prog", "--server-profile", "https://a.example"}, "https://a.example"},
        {{"prog", "--server-profile", "--server-profile", "https://b.example"}, "--server-profile"},
        {{"prog", "--server-profile", "https://a.example", "--server-profile", "https://b.example"}, "https://a.example"},
        {{"prog", "--server-profile=https://a.example"}, std::nullopt},
        {{"prog", "--SERVER-PROFILE", "https://a.example"}, std::nullopt},
        {{"--server-profile", "https://a.example"}, std::nullopt},  // the program's own path is not an option
        {{"prog", "x", "--server-profile", ""}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(server_profile_argument(c.argv), c.url);
}

}  // namespace
}  // namespace ledora::engine

namespace ledora::engine {
namespace {

TEST_F(SetupTest, ProfileOpensItsOwnDatabaseNamedAfterTheNormalisedServer) {
    ASSERT_TRUE(start({"prog", "--server-profile", "  HTTPS://Shop.Example:443/ledora//  "}));
    auto expected = app_data() / "profiles" / sha256_hex("https://shop.example/ledora") / "continuity.sqlite3";
    EXPECT_EQ(engine_->state()->database_path, expected);
    EXPECT_TRUE(std::filesystem::exists(expected));
    EXPECT_FALSE(std::filesystem::exists(default_db()));
    EXPECT_EQ(metadata(expected, "server"), Json("https://shop.example/ledora"));
    Json device = metadata(expected, "device_uuid");
    engine_.reset();
    // The same server written another way is the same profile, and keeps its identity.
    ASSERT_TRUE(start({"prog", "--server-profile", "https://shop.example/ledora"}));
    EXPECT_EQ(engine_->state()->database_path, expected);
    EXPECT_EQ(metadata(expected, "device_uuid"), device);
}

TEST_F(SetupTest, ProfileArgumentLastOrAbsentUsesTheDefaultDatabase) {
    // An option with nothing after it counts as not given, so the start succeeds instead of
    // failing on a missing address.
    ASSERT_TRUE(start({"prog", "--server-profile"}));
    EXPECT_EQ(engine_->state()->database_path, default_db());
}

TEST_F(SetupTest, UnacceptableProfileFailsTheStart) {
    struct Case {
        std::vector<std::string> argv;
        const char* error;
    } cases[] = {
        {{"prog", "--server-profile", "http://shop.example"},
         "Use HTTPS. HTTP is supported only for local loopback deployments."},
        {{"prog", "--server-profile", "--server-profile", "https://shop.example"}, "Enter a valid Ledora server URL."},
        {{"prog", "--server-profile", "https://u:p@shop.example"},
         "Enter the server URL without credentials or query parameters."},
    };
    for (const auto& c : cases) {
        auto rc = start(c.argv);
        ASSERT_FALSE(rc);
        EXPECT_EQ(rc.error(), c.error);
    }
    // The address is checked before any profile folder is made, so a refused start leaves none
    // behind.
    EXPECT_FALSE(std::filesystem::exists(app_data() / "profiles"));
}

TEST(ProfileDatabasePath, PassesTheAddressRulesSentenceThrough) {
    auto path = profile_database_path("/data", "http://127.1:8080/");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, std::filesystem::path("/data/profiles") / sha256_hex("http://127.0.0.1:8080") / "continuity.sqlite3");
    auto bad = profile_database_path("/data", "not a url");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Enter a valid Ledora server URL.");
}

TEST(WorkspaceProfile, StartsTheProgramAgainWithTheNormalisedServer) {
    test::EngineFixture f;
    auto ok = f.call("workspace_profile", {{"server", " https://Shop.Example/ "}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->is_null());
    ASSERT_EQ(f.processes.spawned().size(), 1u);
    // The launcher is given the arguments alone, without a program path, and the address in its
    // normalised form.
    EXPECT_EQ(f.processes.spawned()[0], (std::vector<std::string>{"--server-profile", "https://shop.example"}));

    auto refused = f.call("workspace_profile", {{"server", "http://shop.example"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Use HTTPS. HTTP is supported only for local loopback deployments.");
    // Still the one launch from before: the refused address started nothing.
    EXPECT_EQ(f.processes.spawned().size(), 1u);

    // Makes the next launch fail; the caller then gets a fixed sentence.
    f.processes.fail_next(true);
    auto failed = f.call("workspace_profile", {{"server", "https://shop.example"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Server profile could not be opened.");
}

}  // namespace
}  // namespace ledora::engine
