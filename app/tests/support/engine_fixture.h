// An engine set up on a database of its own, with in-memory stand-ins for
// the credential store, the browser and process starts.
#pragma once

#include "engine/engine.h"
#include "platform/recording.h"
#include "support/temp_dir.h"

#include <chrono>
#include <memory>

namespace ledora::test {

// A clock the test moves by hand.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start) : now_(start) {}
    TimePoint now() const override { return now_.load(); }
    void set(TimePoint t) { now_.store(t); }
    void advance(std::chrono::nanoseconds d) { now_.store(now_.load() + d); }

private:
    std::atomic<TimePoint> now_;
};

class EngineFixture {
public:
    // Sets the engine up at once (the app data folder is a fresh temp folder).
    explicit EngineFixture(std::vector<std::string> argv = {"ledora-desktop"});
    // Sets the engine up on the app data folder given (setup failing throws).
    explicit EngineFixture(std::filesystem::path app_data, std::vector<std::string> argv = {"ledora-desktop"});

    engine::Engine& engine() { return *engine_; }
    AppState& state() { return *engine_->state(); }
    const std::filesystem::path& app_data() const { return app_data_; }

    // Calls a command through the dispatcher and waits for its answer (an
    // answer given as text is read back).
    Result<Json> call(const std::string& name, Json args = Json::object());
    // The answer as the command gave it, to a page that holds the answer of
    // revision `since` ("" for none).
    Result<Answer> call_answer(const std::string& name, Json args = Json::object(), std::string since = {});

    platform::MemoryCredentialStore credentials;
    platform::RecordingUrlOpener urls;
    platform::RecordingLauncher processes;

private:
    void set_up(const std::vector<std::string>& argv);

    TempDir dir_;
    std::filesystem::path app_data_;
    std::unique_ptr<engine::Engine> engine_;
};

}  // namespace ledora::test
