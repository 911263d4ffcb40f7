// Enrolls a test engine's device with the simulated server.
#pragma once

#include "support/engine_fixture.h"

#include <sim/server.h>

#include <optional>
#include <string>

namespace ledora::test {

// Runs the whole enrollment the way the operator does it: `enroll` with the
// server's address and the name, the approval in the browser (done on the
// server directly), then `finish_enrollment`. Answers the device document
// the engine stored, or the first command's failure sentence. Afterwards
// check_offline_access passes (on the system clock: the server's offline
// period is counted from the real time) and every later request of the
// engine carries the device's bearer secret.
Result<Json> enroll_device(EngineFixture& fx, sim::Server& server, const std::string& name = "Front counter");

// The device's UUID (metadata `device_uuid`).
std::string device_uuid(EngineFixture& fx);
// The credential text stored for the device (nullopt: nothing), and
// replacing it directly in the fixture's in-memory credential store.
std::optional<std::string> stored_credential(EngineFixture& fx);
void put_credential(EngineFixture& fx, const std::string& text);

}  // namespace ledora::test
