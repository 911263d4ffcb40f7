// The process entry: wires the engine into the desktop layer.
#include "base/app_info.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "shell/assets.h"
#include "shell/shell.h"

#include <iostream>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);

    ledora::shell::ApplicationContext context;
    context.product_name = ledora::kProductName;
    context.version = ledora::kVersion;
    context.identifier = ledora::kAppIdentifier;
    context.window.title = ledora::kProductName;
    context.content_security_policy = ledora::shell::content_security_policy(ledora::shell::kWindowConnectSrc);

    ledora::Services services;
    services.credentials = &ledora::platform::system_credential_store();
    services.urls = &ledora::platform::system_url_opener();
    services.processes = &ledora::platform::system_process_launcher();
    ledora::engine::Engine engine(services);

    auto setup = [&]() -> ledora::Status {
        auto app_data = ledora::platform::app_data_folder(ledora::kAppIdentifier);
        if (!app_data) return ledora::fail(app_data.error());
        return engine.setup_application(*app_data, args);
    };
    auto handler = [&](ledora::CommandCall call) { return engine.dispatch_command(std::move(call)); };
    return ledora::shell::run(context, setup, handler);
}
