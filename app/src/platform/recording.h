// Stand-ins for the desktop that keep what they are asked in memory: the
// page host and the tests use them in place of the real platform.
#pragma once

#include "platform/platform.h"

#include <map>
#include <mutex>
#include <utility>

namespace ledora::platform {

class MemoryCredentialStore final : public CredentialStore {
public:
    Status open(const std::string& service, const std::string& user) override;
    Result<std::optional<std::string>> read(const std::string& service, const std::string& user) override;
    Status write(const std::string& service, const std::string& user, const std::string& secret) override;

    // Makes the next operations fail with the store's own text (empty: work).
    void fail_open(std::string text);
    void fail_read(std::string text);
    void fail_write(std::string text);
    // Direct access for tests.
    std::optional<std::string> stored(const std::string& service, const std::string& user) const;
    void put(const std::string& service, const std::string& user, std::string secret);

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::string open_failure_, read_failure_, write_failure_;
};

class RecordingUrlOpener final : public UrlOpener {
public:
    Status open(const std::string& url) override;
    std::vector<std::string> opened() const;
    void fail_next(bool fail);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    bool fail_ = false;
};

class RecordingLauncher final : public ProcessLauncher {
public:
    Status spawn(const std::filesystem::path& program, const std::vector<std::string>& args) override;
    std::vector<std::vector<std::string>> spawned() const;
    void fail_next(bool fail);

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> spawned_;
    bool fail_ = false;
};

}  // namespace ledora::platform
