#include "desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnholt {

namespace {

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, CloseDisplay>;

struct FreeData {
    void operator()(unsigned char* data) const { XFree(data); }
};

// The 32-bit values of a CARDINAL property of the root window, which Xlib hands over as longs;
// empty when the property is not there.
std::vector<long> root_cardinals(Display* display, const char* name)
{
    const Atom property = XInternAtom(display, name, True);
    if (property == None)
        return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(display, XDefaultRootWindow(display), property, 0, 1024, False, XA_CARDINAL, &type, &format,
                           &count, &remaining, &raw)
        != Success)
        return {};
    const std::unique_ptr<unsigned char, FreeData> data(raw);
    if (type != XA_CARDINAL || format != 32 || !data)
        return {};
    const long* values = reinterpret_cast<const long*>(data.get());
    return {values, values + count};
}

} // namespace

sf::IntRect usable_area()
{
    const DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) {
        const std::string name = XDisplayName(nullptr);
        throw std::runtime_error(name.empty() ? "no display to open the window on: DISPLAY is not set"
                                              : "cannot open display " + name);
    }
    int opcode = 0;
    int first_event = 0;
    int first_error = 0;
    if (!XQueryExtension(display.get(), "GLX", &opcode, &first_event, &first_error))
        throw std::runtime_error("cannot open the window: the display has no OpenGL (GLX)");

    const int screen_number = XDefaultScreen(display.get());
    const sf::IntRect screen(0, 0, XDisplayWidth(display.get(), screen_number),
                             XDisplayHeight(display.get(), screen_number));

    // _NET_WORKAREA (EWMH) holds x, y, width and height for each desktop, in that order.
    const std::vector<long> work_areas = root_cardinals(display.get(), "_NET_WORKAREA");
    const std::vector<long> current = root_cardinals(display.get(), "_NET_CURRENT_DESKTOP");
    const std::size_t desktop = current.empty() ? 0 : static_cast<std::size_t>(current.front());
    if (work_areas.size() < 4 * (desktop + 1))
        return screen;
    const long* area = &work_areas[4 * desktop];
    const sf::IntRect usable(static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
                             static_cast<int>(area[3]));
    // A window manager's nonsense is no reason not to open the window.
    return usable.width > 0 && usable.height > 0 ? usable : screen;
}

} // namespace tarnholt
