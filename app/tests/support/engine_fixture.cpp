/*
 * Builds an engine on an app data folder and turns its callback-style commands into blocking
 * calls. Both constructors go through set_up, which throws if setup fails; call_answer then
 * dispatches one command and waits, and call reads that answer as a value.
 */
#include "support/engine_fixture.h"

#include <future>
#include <stdexcept>

namespace ledora::test {

EngineFixture::EngineFixture(std::vector<std::string> argv) : app_data_(dir_ / "data" / "com.ledora.desktop") {
    set_up(argv);
}

EngineFixture::EngineFixture(std::filesystem::path app_data, std::vector<std::string> argv)
    : app_data_(std::move(app_data)) {
    set_up(argv);
}

void EngineFixture::set_up(const std::vector<std::string>& argv) {
    engine_ = std::make_unique<engine::Engine>(PlatformServices{credentials, urls, processes, system_clock()});
    auto rc = engine_->setup_application(app_data_, argv);
    if (!rc) throw std::runtime_error("setup failed: " + rc.error());
}

Result<Answer> EngineFixture::call_answer(const std::string& name, Json args, std::string since) {
    // The callback shares ownership of the promise, so it lives as long as the callback does; the
    // callback may run once, as a second set_value throws.
    auto promise = std::make_shared<std::promise<Result<Answer>>>();
    auto future = promise->get_future();
    CommandCall c;
    c.name = name;
    c.args = std::move(args);
    c.since = std::move(since);
    c.respond = [promise](Result<Answer> r) { promise->set_value(std::move(r)); };
    if (!engine_->dispatch_command(std::move(c))) return fail(command_not_found(name));
    return future.get();
}

Result<Json> EngineFixture::call(const std::string& name, Json args) {
    return answer_value(call_answer(name, std::move(args)));
}

}  // namespace ledora::test
