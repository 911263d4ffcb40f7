/*
 * Keeps credentials in a map and logs opened addresses and spawned argument lists in vectors, so
 * that a test can read back what was asked for. Each interface operation looks at its failure
 * switch first and, when that is set, returns the failure without reading or recording anything.
 * Every method holds its own object's mutex to its end, and the getters return copies, so a result
 * stays valid while other threads go on calling.
 */
#include "platform/recording.h"

namespace ledora::platform {

Status MemoryCredentialStore::open(const std::string&, const std::string&) {
    std::lock_guard lock(mutex_);
    if (!open_failure_.empty()) return fail(open_failure_);
    return {};
}

Result<std::optional<std::string>> MemoryCredentialStore::read(const std::string& service, const std::string& user) {
    std::lock_guard lock(mutex_);
    if (!read_failure_.empty()) return fail(read_failure_);
    auto it = entries_.find({service, user});
    // A missing entry is a success with an empty optional, distinct from a failed read. A stored
    // empty secret comes back as an optional that holds empty text.
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

Status MemoryCredentialStore::write(const std::string& service, const std::string& user, const std::string& secret) {
    std::lock_guard lock(mutex_);
    if (!write_failure_.empty()) return fail(write_failure_);
    entries_[{service, user}] = secret;
    return {};
}

void MemoryCredentialStore::fail_open(std::string text) {
    std::lock_guard lock(mutex_);
    open_failure_ = std::move(text);
}

void MemoryCredentialStore::fail_read(std::string text) {
    std::lock_guard lock(mutex_);
    read_failure_ = std::move(text);
}

void MemoryCredentialStore::fail_write(std::string text) {
    std::lock_guard lock(mutex_);
    write_failure_ = std::move(text);
}

// Passes over the failure switches, as put does, so a test can check that a refused write left the
// old secret in place.
std::optional<std::string> MemoryCredentialStore::stored(const std::string& service, const std::string& user) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({service, user});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void MemoryCredentialStore::put(const std::string& service, const std::string& user, std::string secret) {
    std::lock_guard lock(mutex_);
    entries_[{service, user}] = std::move(secret);
}

Status RecordingUrlOpener::open(const std::string& url) {
    std::lock_guard lock(mutex_);
    if (fail_) return fail("the browser could not be started");
    opened_.push_back(url);
    return {};
}

std::vector<std::string> RecordingUrlOpener::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

// Nothing in open clears the flag: after fail_next(true) each call fails until fail_next(false).
void RecordingUrlOpener::fail_next(bool f) {
    std::lock_guard lock(mutex_);
    fail_ = f;
}

// Only the arguments are kept; the program path is ignored.
Status RecordingLauncher::spawn(const std::filesystem::path&, const std::vector<std::string>& args) {
    std::lock_guard lock(mutex_);
    if (fail_) return fail("the process could not be started");
    spawned_.push_back(args);
    return {};
}

std::vector<std::vector<std::string>> RecordingLauncher::spawned() const {
    std::lock_guard lock(mutex_);
    return spawned_;
}

void RecordingLauncher::fail_next(bool f) {
    std::lock_guard lock(mutex_);
    fail_ = f;
}

}  // namespace ledora::platform
