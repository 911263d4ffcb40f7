#include "base/sha256.h"
#include "catalog/index_rebuild.h"
#include "engine/engine.h"
#include "net/server_url.h"
#include "store/schema.h"
#include "store/store.h"

#include <system_error>

namespace ledora::engine {

namespace {

constexpr const char* kDatabaseFile = "continuity.sqlite3";
// The setup connection waits 5 seconds for another process's write lock.
constexpr int kSetupBusyTimeoutMs = 5'000;

Status create_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace

Result<std::filesystem::path> profile_database_path(const std::filesystem::path& app_data, std::string_view server_url) {
    auto normalized = net::validate_server_url(server_url);
    if (!normalized) return fail(normalized.error());
    return app_data / "profiles" / sha256_hex(*normalized) / kDatabaseFile;
}

std::optional<std::string> server_profile_argument(const std::vector<std::string>& argv) {
    for (size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "--server-profile") {
            if (i + 1 < argv.size()) return argv[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

Result<Json> workspace_profile(const Services& services, const std::string& server) {
    auto normalized = net::validate_server_url(server);
    if (!normalized) return fail(normalized.error());
    auto exe = platform::own_executable();
    if (!exe) return fail("Application path unavailable.");
    if (!services.processes.get().spawn(*exe, {"--server-profile", *normalized}))
        return fail("Server profile could not be opened.");
    return Json(nullptr);
}

Status Engine::setup_application(const std::filesystem::path& app_data, const std::vector<std::string>& argv) {
    // 1. The app data folder.
    if (auto rc = create_folders(app_data); !rc) return rc;

    // 2, 3. The profile, if any, chooses the database file.
    std::optional<std::string> profile = server_profile_argument(argv);
    std::filesystem::path database = app_data / kDatabaseFile;
    if (profile) {
        auto path = profile_database_path(app_data, *profile);
        if (!path) return fail(path.error());
        database = *path;
    }
    if (auto rc = create_folders(database.parent_path()); !rc) return rc;

    // 4. The setup connection.
    auto opened = store::open_connection(database, kSetupBusyTimeoutMs);
    if (!opened) return fail(opened.error());
    store::Connection db = std::move(*opened);

    // 5-7. Refuse a newer file, then bring this one to version 3.
    if (auto rc = store::apply_schema(db); !rc) return rc;

    // 8. Search rows for catalog rows stored before the triggers existed.
    if (auto rc = catalog::rebuild_search_index(db); !rc) return rc;

    // 9. A profile's database always names its server.
    if (profile) {
        auto normalized = net::validate_server_url(*profile);
        if (!normalized) return fail(normalized.error());
        if (auto rc = store::write_metadata(db, "server", Json(*normalized)); !rc) return rc;
    }

    // 10. The device's own identity, made once.
    auto device = store::read_metadata(db, "device_uuid");
    if (!device) return fail(device.error());
    if (device->is_null()) {
        if (auto rc = store::write_metadata(db, "device_uuid", Json(platform::new_uuid())); !rc) return rc;
    }

    // 11. The managed state.
    state_ = std::make_unique<AppState>(database, services_);

    // 12. The setup connection closes here.
    return {};
}

}  // namespace ledora::engine
