// The credential store on a real Secret Service. These tests need a private
// D-Bus session with an unlocked gnome-keyring; the ctest entry
// "secret_service" starts one and runs them there. Run on their own they
// skip, so that nothing ever starts a bus or a keyring in the user's session.
#include "core/credential.h"
#include "platform/platform.h"
#include "platform/secret_service.h"
#include "support/engine_fixture.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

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

// ---- a keyring that never answers ----
// These need a private D-Bus session without a keyring; the ctest entry
// "secret_service_silent" starts one and runs them there.

bool on_silent_bus() { return std::getenv("LEDORA_SILENT_SECRET_SERVICE_TEST") != nullptr; }

const std::string kNoAnswer = "The Secret Service did not answer in time (a prompt may be waiting for an answer).";

// Owns the Secret Service's name on the session bus and answers no call:
// to a caller, a keyring held on a prompt that nobody answers. Prompting,
// it answers as a keyring without a default collection whose prompt to make
// one nobody answers: the prompt ends only when it is dismissed.
class SilentSecretService {
public:
    enum class Mode { Silent, Prompting };
    explicit SilentSecretService(Mode mode = Mode::Silent) {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address)
            bus_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        g_free(address);
        if (!bus_) {
            ADD_FAILURE() << "no session bus: " << (error ? error->message : "");
            if (error) g_error_free(error);
            return;
        }
        g_dbus_connection_add_filter(bus_, mode == Mode::Silent ? &swallow_calls : &prompt_calls, nullptr, nullptr);
        owned_ = bus_call("RequestName", g_variant_new("(su)", kName, 4u /* do not queue */)) == 1;
    }
    ~SilentSecretService() {
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }
    bool owned() const { return owned_; }
    void release() { bus_call("ReleaseName", g_variant_new("(s)", kName)); }
    bool name_has_owner() {
        return bus_call("NameHasOwner", g_variant_new("(s)", kName)) == 1;
    }

private:
    static constexpr const char* kName = "org.freedesktop.secrets";

    static GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    // Runs on the connection's worker thread: answers each call itself.
    static GDBusMessage* prompt_calls(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        const std::string member = g_dbus_message_get_member(message);
        constexpr const char* kPrompt = "/org/freedesktop/secrets/prompt/p1";
        GDBusMessage* reply = nullptr;
        GVariant* args = g_dbus_message_get_body(message);
        if (member == "OpenSession" && args &&
            std::string(g_variant_get_string(g_variant_get_child_value(args, 0), nullptr)) != "plain") {
            reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.NotSupported", "plain only");
        } else {
            reply = g_dbus_message_new_method_reply(message);
            GVariant* body = nullptr;
            if (member == "GetAll") body = g_variant_new_parsed("(@a{sv} {'Collections': <@ao []>},)");
            if (member == "OpenSession")
                body = g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1");
            if (member == "ReadAlias") body = g_variant_new("(o)", "/");
            if (member == "CreateCollection") body = g_variant_new("(oo)", "/", kPrompt);
            if (body) g_dbus_message_set_body(reply, body);
        }
        g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
        if (member == "Dismiss") {
            GDBusMessage* done = g_dbus_message_new_signal(kPrompt, "org.freedesktop.Secret.Prompt", "Completed");
            g_dbus_message_set_body(done, g_variant_new("(bv)", TRUE, g_variant_new_object_path("/")));
            g_dbus_connection_send_message(bus, done, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
            g_object_unref(done);
        }
        g_object_unref(message);
        return nullptr;
    }

    // A call of the bus itself; its one number or truth value (-1 on failure).
    long bus_call(const char* method, GVariant* args) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, args, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
            return -1;
        }
        long value = 0;
        GVariant* first = g_variant_get_child_value(reply, 0);
        if (g_variant_is_of_type(first, G_VARIANT_TYPE_UINT32)) value = g_variant_get_uint32(first);
        if (g_variant_is_of_type(first, G_VARIANT_TYPE_BOOLEAN)) value = g_variant_get_boolean(first);
        g_variant_unref(first);
        g_variant_unref(reply);
        return value;
    }

    GDBusConnection* bus_ = nullptr;
    bool owned_ = false;
};

// gnome-keyring on the session bus, unlocked with a password on its input.
class Keyring {
public:
    Keyring() {
        const gchar* argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr};
        gint input = -1;
        GError* error = nullptr;
        if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                      nullptr, nullptr, &pid_, &input, nullptr, nullptr, &error)) {
            ADD_FAILURE() << "gnome-keyring-daemon: " << error->message;
            g_error_free(error);
            return;
        }
        const char password[] = "ledora-test\n";
        EXPECT_EQ(::write(input, password, sizeof password - 1), static_cast<ssize_t>(sizeof password - 1));
        ::close(input);
    }
    ~Keyring() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        g_spawn_close_pid(pid_);
    }
    bool running() {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    GPid pid_ = 0;
};

#define REQUIRE_SILENT_BUS()                                                                         \
    if (!on_silent_bus())                                                                            \
    GTEST_SKIP() << "needs the private D-Bus session without a keyring that the ctest entry "       \
                    "secret_service_silent starts"

// A call given up on at its bound still ends once cancelled, here when the
// keyring has dismissed its prompt, later than the call was given up on:
// its task is freed then, though the store is never called again. What
// shows it: the tasks of the call hold the Secret Service's proxy, which
// libsecret shares; its references come back to what they were.
TEST(SilentSecretService, ACallGivenUpOnIsFreedWhenItEnds) {
    REQUIRE_SILENT_BUS();
    SilentSecretService prompting(SilentSecretService::Mode::Prompting);
    ASSERT_TRUE(prompting.owned());
    GError* error = nullptr;
    SecretService* shared = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    ASSERT_TRUE(shared) << error->message;
    auto references = [shared] { return g_atomic_int_get(&G_OBJECT(shared)->ref_count); };
    const int before = references();

    auto store = secret_service_store(std::chrono::milliseconds{300});
    EXPECT_EQ(store->open(kCredentialService, new_uuid()).error(), kNoAnswer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (references() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_EQ(references(), before) << "the tasks of a call given up on are still alive";

    g_object_unref(shared);
    secret_service_disconnect();  // the next test's keyring is another
}

TEST(SilentSecretService, EachCallEndsAtItsBoundAndTheNextOneGoesThroughOnceTheKeyringAnswers) {
    REQUIRE_SILENT_BUS();
    auto silent = std::make_unique<SilentSecretService>();
    ASSERT_TRUE(silent->owned());
    auto store = secret_service_store(std::chrono::milliseconds{300});
    const std::string user = new_uuid();

    auto opened = store->open(kCredentialService, user);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kNoAnswer);
    auto read = store->read(kCredentialService, user);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), kNoAnswer);
    auto written = store->write(kCredentialService, user, "secret");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kNoAnswer);

    // The operator's sentence: the store is unavailable.
    test::EngineFixture fx;
    fx.state().services.credentials = *store;
    auto db = open_store(fx.state());
    ASSERT_TRUE(db);
    EXPECT_EQ(check_offline_access(fx.state(), *db).error(), "Windows secure credential storage is unavailable.");
    Credential c;
    c.secret = std::string(64, 'f');
    c.server = "https://ledora.example";
    EXPECT_EQ(save_credential(fx.state(), *db, c).error(), "Windows secure credential storage is unavailable.");

    // Once a keyring answers, the same process gets through: nothing of the
    // calls given up on stands in the way.
    silent->release();
    Keyring keyring;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while (!silent->name_has_owner()) {
        ASSERT_TRUE(keyring.running()) << "gnome-keyring-daemon ended";
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the keyring never took the Secret Service's name";
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
    silent.reset();
    CredentialStore& answering = system_credential_store();
    auto again = answering.open(kCredentialService, user);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(answering.write(kCredentialService, user, "kept"));
    EXPECT_EQ(answering.read(kCredentialService, user)->value(), "kept");
    fx.state().services.credentials = answering;
    auto saved = save_credential(fx.state(), *db, c);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(load_credential(fx.state(), *db)->secret, c.secret);
}

}  // namespace
}  // namespace ledora::platform
