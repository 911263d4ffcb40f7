// AppState: the one record every command receives.
#pragma once

#include "base/result.h"
#include "base/thread_pool.h"
#include "base/time.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "store/store.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <utility>
#include <mutex>

namespace ledora {

// A process-wide lock that guards no data. A holder that ends abnormally (an
// exception unwinding through its guard) marks it for good: every later
// attempt to take it fails.
class StoreLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        friend class StoreLock;
        explicit Guard(StoreLock& lock);
        StoreLock* lock_;
        int exceptions_at_entry_;
    };

    // Waits while another command holds it; fails with "Storage busy." once
    // marked (or with the sentence given, for the few callers whose wording
    // differs).
    Result<Guard> lock(const char* busy_sentence = "Storage busy.");
    bool poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

// What the program, the page host or a test gives the engine: the platform's
// interfaces and the clock, each always there (a reference, never null).
struct PlatformServices {
    std::reference_wrapper<platform::CredentialStore> credentials;
    std::reference_wrapper<platform::UrlOpener> urls;
    std::reference_wrapper<platform::ProcessLauncher> processes;
    std::reference_wrapper<const Clock> clock;
};

// Where command bodies reach the operating system and run their work.
struct Services : PlatformServices {
    // Runs blocking work (disk, the credential store) off the calling thread.
    std::reference_wrapper<ThreadPool> blocking;
    // Time limits of server exchanges (fixed in the product; tests shorten them).
    std::chrono::milliseconds server_timeout = net::kServerTimeout;
    std::chrono::milliseconds assistant_timeout = net::kAssistantTimeout;
};

struct AppState {
    AppState(std::filesystem::path database, Services services_)
        : database_path(std::move(database)), services(std::move(services_)) {}

    std::filesystem::path database_path;
    StoreLock store_lock;
    std::atomic<bool> sync_running{false};
    Services services;
};

// The engine's clock reading in whole Unix seconds, the fraction dropped.
inline std::int64_t now_seconds(const AppState& s) { return unix_seconds(s.services.clock.get().now()); }

// A connection of the command's own to the state's database.
inline Result<store::Connection> open_store(const AppState& s) {
    return store::open_store_at(s.database_path, store::kBusyTimeoutMs);
}

}  // namespace ledora
