// Expected pictures, painted pixel by pixel, and comparisons of screenshots against them. The
// expectations are exact where the client draws images and plain shapes; texts, whose glyphs
// depend on the font's rasteriser, are left out of the exact comparison and checked by where
// their ink lies.
#pragma once

#include <SFML/Graphics/Color.hpp>
#include <SFML/Graphics/Image.hpp>

#include <functional>
#include <string>
#include <vector>

namespace tarnholt::ui_test {

struct Area {
    int left;
    int top;
    int width;
    int height;
    bool contains(int x, int y) const { return x >= left && x < left + width && y >= top && y < top + height; }
};

// The window's size and the field's, which is the screen's under the tests' Xvfb.
inline constexpr int screen_width = 1920;
inline constexpr int screen_height = 1080;

sf::Image plain(sf::Color colour);
// `tile` repeated from the top-left corner over the whole screen.
sf::Image tiled(const sf::Image& tile);
void fill(sf::Image& canvas, Area area, sf::Color colour);
// `image` scaled by `scale` with its top-left corner at (x, y), blended over the canvas by its alpha.
void draw(sf::Image& canvas, const sf::Image& image, int x, int y, int scale);

// Where two screen pictures differ outside `ignored` (the first few places and the count), or an
// empty text when they agree.
std::string differences(const sf::Image& actual, const sf::Image& expected, const std::vector<Area>& ignored);
// The same for a window at `window` on the screen `actual` that shows the whole of `expected`
// scaled to its size; `ignored` is in the coordinates of `expected`. Each pixel of the window shows
// the point of `expected` under its centre, give or take a quarter of a pixel of `expected` for the
// rounding of the scaling; one pixel in ten thousand may show a mix where two drawings meet.
std::string differences(const sf::Image& actual, Area window, const sf::Image& expected,
                        const std::vector<Area>& ignored);

// The pixels of `area` for which `is_ink` holds: how many, and the smallest area holding them all.
struct Ink {
    int count = 0;
    Area bounds{0, 0, 0, 0};
};
Ink ink(const sf::Image& picture, Area area, const std::function<bool(sf::Color)>& is_ink);

bool is_white(sf::Color colour);
bool is_black(sf::Color colour);

} // namespace tarnholt::ui_test
