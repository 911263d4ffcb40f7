// The simulated continuity server (loopback only).
#pragma once

#include <cstdint>
#include <memory>

namespace sim {

class Server {
public:
    Server();
    ~Server();
    // Starts listening on 127.0.0.1 (0 picks a free port); answers the port.
    int start(int port = 0);
    void stop();
    int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
