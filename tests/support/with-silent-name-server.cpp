// with-silent-name-server ADDRESS PROGRAM [ARGUMENT...]: runs PROGRAM where the one name server is
// ADDRESS, port 53, which takes every question and answers none, as a name server behind a dead
// link looks to a resolver. Needs the right to make a mount namespace (root): /etc/resolv.conf is
// replaced in a namespace of PROGRAM's own, the machine's stays as it is.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const char* what)
{
    std::fprintf(stderr, "with-silent-name-server: %s: %s\n", what, std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: with-silent-name-server ADDRESS PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
        std::fprintf(stderr, "with-silent-name-server: not an IPv4 address: %s\n", argv[1]);
        return 2;
    }
    // Bound and never read: questions wait in the socket, and no "port unreachable" tells the
    // resolver to stop asking. PROGRAM inherits it, so it stays bound as long as PROGRAM runs.
    const int name_server = socket(AF_INET, SOCK_DGRAM, 0);
    if (name_server < 0 || bind(name_server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail("bind");

    // A namespace whose mounts reach no other: the new /etc/resolv.conf is PROGRAM's alone.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("mount namespace");
    char path[] = "/tmp/resolv.conf.XXXXXX";
    const int file = mkstemp(path);
    if (file < 0)
        return fail("resolv.conf");
    // The longest a resolver may wait: 30 s a question, five times.
    const std::string configuration = "nameserver " + std::string(argv[1]) + "\noptions timeout:30 attempts:5\n";
    const bool written = write(file, configuration.data(), configuration.size())
        == static_cast<ssize_t>(configuration.size());
    close(file);
    const bool mounted = written && mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(path);
    if (!mounted)
        return fail("/etc/resolv.conf");

    execvp(argv[2], argv + 2);
    return fail(argv[2]);
}
