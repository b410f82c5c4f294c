// The limited_server program (limited_server_main.cpp) run as a child of the test: a server under
// a descriptor limit of its own, on a loopback port, killed and reaped when the object goes.
//
//   testing::LimitedServer server(PALISOR_LIMITED_SERVER, 1024);
//   ASSERT_NE(server.port(), 0);
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace palisor::testing {

class LimitedServer {
public:
    // Starts `program` with the descriptor limit `descriptors` and reads the port it prints.
    LimitedServer(const char* program, int descriptors);
    ~LimitedServer();
    LimitedServer(const LimitedServer&) = delete;
    LimitedServer& operator=(const LimitedServer&) = delete;

    // The port it listens on; 0 when it did not start.
    uint16_t port() const { return listening; }

private:
    pid_t child = -1;
    uint16_t listening = 0;
};

}  // namespace palisor::testing
