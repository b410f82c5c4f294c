// A server under a small descriptor limit, for the tests of the connection budget: it lowers its
// own RLIMIT_NOFILE (soft and hard) to the first argument, raises the soft limit to the hard one
// as the program does, and serves on 127.0.0.1 with the default server options. It prints its
// port on one line once listening, then serves until killed.
//   GET /hello   "hello"
//   GET /spawn   runs /bin/true as cscli is run; "spawned", or the error
//   limited_server 256
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crowdsec/process.h"
#include "http/server.h"

int main(int argc, char** argv) {
    using namespace palisor;
    if (argc < 2) return 2;
    rlim_t descriptors = std::strtoul(argv[1], nullptr, 10);
    rlimit limit{descriptors, descriptors};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    if (!http::RaiseDescriptorLimit()) return 1;

    http::Handler handler = [](http::ResponseWriter& w, http::Request& r) {
        if (r.path() == "/spawn") {
            auto outcome = crowdsec::runChild(r.context(), "/bin/true", {});
            w.write(outcome ? (outcome->Failure ? outcome->Failure->text() : std::string("spawned"))
                            : outcome.error().text());
            return;
        }
        w.write("hello");
    };
    auto server = http::Server::Listen("127.0.0.1:0", handler);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().text().c_str());
        return 1;
    }
    (*server)->start();
    std::printf("%u\n", static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);
    return (*server)->wait() ? 0 : 1;
}
