// ledora-simserver --port N: the simulated continuity server on loopback,
// for page tests and the demo (--demo: the demo shop's catalog). Prints
// "listening on http://127.0.0.1:PORT" as its first line and runs until
// SIGINT or SIGTERM.
#include "sim/server.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

int usage() {
    std::cerr << "usage: ledora-simserver [--port N] [--demo] [--products N] [--customers N] [--suppliers N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    bool demo = false;
    std::vector<std::pair<std::string, long long>> sizes;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--demo") {
            demo = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        char* end = nullptr;
        long long v = std::strtoll(argv[++i], &end, 10);
        if (*end != '\0' || v < 0) return usage();
        if (a == "--port" && v <= 65535) {
            port = static_cast<int>(v);
        } else if (a == "--products" || a == "--customers" || a == "--suppliers") {
            sizes.emplace_back(a.substr(2), v);
        } else {
            return usage();
        }
    }

    // Block the stop signals before any thread starts, then wait for one.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    sim::Server server;
    if (demo) server.use_demo_shop();
    for (const auto& [group, n] : sizes) server.set_catalog_size(group, n);
    int bound = server.start(port);
    if (bound <= 0) {
        std::cerr << "ledora-simserver: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::cout << "listening on " << server.base_url() << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
    return 0;
}
