// AppState: the one record every command receives.
#pragma once

#include "base/result.h"
#include "base/thread_pool.h"
#include "base/time.h"
#include "platform/platform.h"
#include "store/store.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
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

// Where command bodies reach the operating system and run their work.
struct Services {
    platform::CredentialStore* credentials = nullptr;
    platform::UrlOpener* urls = nullptr;
    platform::ProcessLauncher* processes = nullptr;
    const Clock* clock = &system_clock();
    // Runs blocking work (disk, the credential store) off the calling thread.
    ThreadPool* blocking = nullptr;
    // Time limits of server exchanges (fixed in the product; tests shorten them).
    std::chrono::milliseconds server_timeout{20'000};
    std::chrono::milliseconds assistant_timeout{120'000};
};

struct AppState {
    std::filesystem::path database_path;
    StoreLock store_lock;
    std::atomic<bool> sync_running{false};
    Services services;
};

// The engine's clock reading in whole Unix seconds, the fraction dropped.
inline std::int64_t now_seconds(const AppState& s) {
    const Clock* clock = s.services.clock ? s.services.clock : &system_clock();
    return unix_seconds(clock->now());
}

// A connection of the command's own to the state's database.
inline Result<store::Connection> open_store(const AppState& s) {
    return store::open_store_at(s.database_path, store::kBusyTimeoutMs);
}

}  // namespace ledora
