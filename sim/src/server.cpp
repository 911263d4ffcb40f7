#include "sim/server.h"

#include <httplib.h>

#include <thread>

namespace sim {

struct Server::Impl {
    httplib::Server http;
    std::thread thread;
    int port = 0;
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() { stop(); }

int Server::start(int port) {
    impl_->port = port == 0 ? impl_->http.bind_to_any_port("127.0.0.1") : (impl_->http.bind_to_port("127.0.0.1", port) ? port : -1);
    if (impl_->port > 0) impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
    return impl_->port;
}

void Server::stop() {
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int Server::port() const { return impl_->port; }

}  // namespace sim
