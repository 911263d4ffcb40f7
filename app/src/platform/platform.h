// The engine's view of the operating system: one small interface each, with
// a Linux implementation beside it. Command bodies reach the desktop only
// through these, so tests put in-memory stand-ins in their place.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ledora::platform {

// Random bytes from the operating system's cryptographically secure generator.
void random_bytes(std::span<std::uint8_t> out);

// A version-4 UUID, hyphenated and lower case, from the secure generator.
std::string new_uuid();

// The per-user application data folder for the application identifier
// (the XDG data folder on Linux). Not created here.
Result<std::filesystem::path> app_data_folder(const std::string& app_identifier);

// The path of the running program's own executable.
Result<std::filesystem::path> own_executable();

// The system's credential store: one secret text per (service, user).
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Makes sure the entry can be reached at all; the store's own failure
    // text otherwise.
    virtual Status open(const std::string& service, const std::string& user) = 0;
    // What is stored; nullopt when nothing is; the store's failure text when
    // it could not be read.
    virtual Result<std::optional<std::string>> read(const std::string& service, const std::string& user) = 0;
    // Replaces the stored secret.
    virtual Status write(const std::string& service, const std::string& user, const std::string& secret) = 0;
};

// Opens an address in the user's default browser. Never through a shell.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual Status open(const std::string& url) = 0;
};

// Starts a program as a new process with the given arguments (not counting
// the program's path), without a shell, and neither waits for nor watches it.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    virtual Status spawn(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
};

// The real implementations of this platform.
CredentialStore& system_credential_store();
UrlOpener& system_url_opener();
ProcessLauncher& system_process_launcher();

}  // namespace ledora::platform
