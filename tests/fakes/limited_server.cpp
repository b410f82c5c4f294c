// The limited server as a child process.
#include "fakes/limited_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace palisor::testing {

// Runs the program with its standard output on a pipe and takes the first line it prints as the
// port; the destructor kills and reaps it.
LimitedServer::LimitedServer(const char* program, int descriptors) {
    int output[2];
    if (::pipe(output) != 0) return;
    std::string limit = std::to_string(descriptors);
    child = ::fork();
    if (child == 0) {
        ::dup2(output[1], 1);
        ::close(output[0]);
        ::execl(program, program, limit.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    // The parent's write end is closed by now, so a child that exits silently ends the loop and
    // the port stays 0.
    std::string line;
    char c;
    while (::read(output[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(output[0]);
    if (!line.empty()) listening = static_cast<uint16_t>(std::stoi(line));
}

LimitedServer::~LimitedServer() {
    if (child <= 0) return;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace palisor::testing
