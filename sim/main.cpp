// ledora-simserver --port N: the simulated continuity server on loopback.
#include "sim/server.h"

#include <csignal>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) port = std::stoi(argv[++i]);
    }
    sim::Server server;
    int bound = server.start(port);
    if (bound <= 0) {
        std::cerr << "ledora-simserver: cannot listen\n";
        return 1;
    }
    std::cout << "listening on http://127.0.0.1:" << bound << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
