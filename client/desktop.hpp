// What the X server tells about the desktop before the window opens on it.
#pragma once

#include <SFML/Graphics/Rect.hpp>

namespace tarnholt {

// The part of the screen that windows may use: the window manager's work area on the current
// desktop (the screen without its panels), or the whole screen where no window manager says.
// Throws std::runtime_error, saying why, when no window could open there: without a display, or on
// a display without OpenGL (GLX), the graphics library aborts or crashes the process as soon as a
// window exists.
sf::IntRect usable_area();

} // namespace tarnholt
