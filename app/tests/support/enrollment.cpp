/*
 * Drives an engine and a simulated server through pairing, and reaches the credential kept for the
 * device. The credential helpers look up their key through device_uuid, which reads the engine's
 * store and throws when no UUID string is there.
 */
#include "support/enrollment.h"

#include "core/credential.h"
#include "store/store.h"

#include <stdexcept>

namespace ledora::test {

Result<Json> enroll_device(EngineFixture& fx, sim::Server& server, const std::string& name) {
    auto started = fx.call("enroll", Json{{"server", server.base_url()}, {"name", name}});
    if (!started) return fail(started.error());
    // The UUID is read after `enroll` has succeeded, and the approval must precede
    // `finish_enrollment`.
    if (!server.approve(device_uuid(fx))) return fail("test: the server has no pairing for the device");
    return fx.call("finish_enrollment");
}

std::string device_uuid(EngineFixture& fx) {
    auto db = open_store(fx.state());
    if (!db) throw std::runtime_error("test: " + db.error());
    auto device = store::read_metadata(*db, "device_uuid");
    if (!device || !device->is_string()) throw std::runtime_error("test: no device_uuid");
    return device->get<std::string>();
}

std::optional<std::string> stored_credential(EngineFixture& fx) {
    return fx.credentials.stored(kCredentialService, device_uuid(fx));
}

void put_credential(EngineFixture& fx, const std::string& text) {
    fx.credentials.put(kCredentialService, device_uuid(fx), text);
}

}  // namespace ledora::test
