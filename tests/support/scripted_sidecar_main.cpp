// scripted-sidecar ADDRESS PORT: the scripted Agones SDK sidecar (scripted_sidecar.hpp) as a
// program, for tests that run the server as a process of its own. Writes one line per request on
// standard output, "METHOD TARGET BODY STATUS", and serves until SIGINT or SIGTERM.

#include "scripted_sidecar.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: scripted-sidecar ADDRESS PORT\n";
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before the sidecar's thread starts, so that only sigwait takes them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    tarnholt::test::ScriptedSidecar sidecar(argv[1], static_cast<std::uint16_t>(std::stoul(argv[2])), 100,
        [](const tarnholt::test::SidecarRequest& request) {
            std::cout << request.method << ' ' << request.target << ' ' << request.body << ' ' << request.status
                      << std::endl;
        });
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
