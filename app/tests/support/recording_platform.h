// The platform services of a test: an in-memory credential store, a browser
// and process starts that only record, and the system clock.
#pragma once

#include "core/app_state.h"
#include "platform/recording.h"

namespace ledora::test {

struct RecordingPlatform {
    platform::MemoryCredentialStore credentials;
    platform::RecordingUrlOpener urls;
    platform::RecordingLauncher processes;

    PlatformServices services() { return {credentials, urls, processes, system_clock()}; }
};

}  // namespace ledora::test
