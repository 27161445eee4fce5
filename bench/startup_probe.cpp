// Start-up: the wall time from exec to the first frame a program shows in a new 1920x1080 window.
// The first frame is seen from outside, the way a player sees it: the window's pixels are polled
// until they show the login screen's background colour, which both the client and its floor
// (startup_floor) clear the window with. Run it on an X display with no other such window.
//
//   startup_probe NAME COMMAND [ARG...]     prints "startup.NAME NS", then ends COMMAND

#include "measure.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

using namespace tarnholt::bench;

namespace {

// sf::Color(40, 40, 40), the login screen's background, as a 24-bit X pixel.
constexpr unsigned long login_background = 0x282828;
constexpr auto poll_interval = std::chrono::milliseconds(1);
constexpr auto time_limit = std::chrono::seconds(20);

// A window that goes away or is not yet viewable while it is polled is no error here.
int ignore_x_error(Display*, XErrorEvent*)
{
    return 0;
}

// Whether a mapped 1920x1080 window at the top of the tree shows the login background at (1, 1),
// a pixel that no text or box of the login screen covers.
bool first_frame_shown(Display* display)
{
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
        return false;
    bool shown = false;
    for (unsigned i = 0; i < count && !shown; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable
            || attributes.width != 1920 || attributes.height != 1080)
            continue;
        if (XImage* image = XGetImage(display, children[i], 1, 1, 1, 1, AllPlanes, ZPixmap)) {
            shown = (XGetPixel(image, 0, 0) & 0xffffff) == login_background;
            XDestroyImage(image);
        }
    }
    if (children)
        XFree(children);
    return shown;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: startup_probe NAME COMMAND [ARG...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "startup_probe: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_x_error);

    const Clock::time_point start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        // The program's own lines would mix with the result.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }

    double startup_ns = -1;
    while (Clock::now() - start < time_limit && waitpid(child, nullptr, WNOHANG) == 0) {
        if (first_frame_shown(display)) {
            startup_ns = elapsed_ns(start);
            break;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    XCloseDisplay(display);

    if (startup_ns < 0) {
        std::fprintf(stderr, "startup_probe: %s showed no first frame\n", argv[2]);
        return 1;
    }
    report(stdout, std::string("startup.") + argv[1], startup_ns);
}
