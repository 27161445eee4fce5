/*
 * Paints expected pictures in memory and measures screenshots against them. A picture starts as a
 * screen-sized canvas from plain or tiled, and fill and draw then change it in place, so the order
 * of calls decides what lies on top. The shorter differences hands over to the longer one with the
 * whole screen as the window, so both share one comparison. Text is not compared but measured, by
 * ink with a colour test such as is_black. Nothing is kept between calls.
 */
#include "picture.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace tarnholt::ui_test {

namespace {

// Colours may differ by this much per channel: a blend may round the other way on screen.
constexpr int tolerance = 2;
constexpr int places_reported = 5;

sf::Uint8 blend(sf::Uint8 over, sf::Uint8 under, sf::Uint8 alpha)
{
    // Adding 127 rounds to the nearest value instead of down: 200 over 40 at alpha 127 is 30520 /
    // 255 = 119.7 and gives 120. Alpha 0 returns exactly `under`, 255 exactly `over`.
    return static_cast<sf::Uint8>((over * alpha + under * (255 - alpha) + 127) / 255);
}

bool close_enough(sf::Color a, sf::Color b)
{
    // The channels are promoted to int before subtracting, so a negative difference is possible
    // and needs abs. Alpha is not compared.
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string describe(sf::Color colour)
{
    return "(" + std::to_string(colour.r) + "," + std::to_string(colour.g) + "," + std::to_string(colour.b) + ")";
}

} // namespace

sf::Image plain(sf::Color colour)
{
    sf::Image picture;
    picture.create(screen_width, screen_height, colour);
    return picture;
}

sf::Image tiled(const sf::Image& tile)
{
    sf::Image picture = plain(sf::Color::Black);
    const sf::Vector2u size = tile.getSize();
    // The remainders wrap the tile: with one of 500 by 500, pixel (1200, 700) comes from (200,
    // 200). The tile must have at least one pixel in each direction.
    for (unsigned y = 0; y < screen_height; ++y)
        for (unsigned x = 0; x < screen_width; ++x)
            picture.setPixel(x, y, tile.getPixel(x % size.x, y % size.y));
    return picture;
}

void fill(sf::Image& canvas, Area area, sf::Color colour)
{
    // There is no clipping here, unlike in draw: the area must lie within the canvas.
    for (int y = area.top; y < area.top + area.height; ++y)
        for (int x = area.left; x < area.left + area.width; ++x)
            canvas.setPixel(x, y, colour);
}

void draw(sf::Image& canvas, const sf::Image& image, int x, int y, int scale)
{
    const sf::Vector2u size = image.getSize();
    // The loops run over the enlarged pixels, so each source pixel covers a square of `scale` by
    // `scale`: at scale 2, columns 4 and 5 both read source column 2.
    for (int row = 0; row < static_cast<int>(size.y) * scale; ++row)
        for (int column = 0; column < static_cast<int>(size.x) * scale; ++column) {
            const int screen_x = x + column;
            const int screen_y = y + row;
            // A character near an edge may reach past the screen; that part is dropped, since
            // pixel access needs coordinates within the canvas.
            if (!Area{0, 0, screen_width, screen_height}.contains(screen_x, screen_y))
                continue;
            const sf::Color over = image.getPixel(column / scale, row / scale);
            const sf::Color under = canvas.getPixel(screen_x, screen_y);
            canvas.setPixel(screen_x, screen_y,
                            {blend(over.r, under.r, over.a), blend(over.g, under.g, over.a),
                             blend(over.b, under.b, over.a)});
        }
}

std::string differences(const sf::Image& actual, const sf::Image& expected, const std::vector<Area>& ignored)
{
    // The comparison reads both pictures at the same coordinates, so unequal sizes are reported
    // before any pixel is read.
    if (actual.getSize() != expected.getSize())
        return "the screen is " + std::to_string(actual.getSize().x) + "x" + std::to_string(actual.getSize().y);
    return differences(actual, {0, 0, screen_width, screen_height}, expected, ignored);
}

std::string differences(const sf::Image& actual, Area window, const sf::Image& expected,
                        const std::vector<Area>& ignored)
{
    const int expected_width = static_cast<int>(expected.getSize().x);
    const int expected_height = static_cast<int>(expected.getSize().y);
    // The pixels of `expected` within a quarter pixel of what the window pixel `at` shows, in one
    // direction: one pixel, or two where the point lies near their border. At the same size, one.
    const auto shown = [](int at, int window_size, int expected_size) {
        // For 1920 pixels shown in 1360, window pixel 1 has its centre at 1.5 * 1920 / 1360 =
        // 2.12, so pixels 1 and 2 both qualify; pixel 0, at 0.71, gives only 0.
        const double point = (at + 0.5) * expected_size / window_size;
        // In a window twice as large or more, the last centre plus a quarter would fall past the
        // last pixel; the clamp brings it back.
        const auto pixel = [&](double x) { return std::clamp(static_cast<int>(x), 0, expected_size - 1); };
        return std::pair{pixel(point - 0.25), pixel(point + 0.25)};
    };
    // Scaled, two drawings that meet within a pixel, a sprite over the background, may each round
    // their own way there and show a mix of both: one pixel in ten thousand may.
    const bool scaled = window.width != expected_width || window.height != expected_height;
    // A window of 1360 by 765 may have 104 deviating pixels; an unscaled one none.
    const int allowed = scaled ? window.width * window.height / 10'000 : 0;
    std::ostringstream report;
    int count = 0;
    for (int y = 0; y < window.height; ++y)
        for (int x = 0; x < window.width; ++x) {
            const auto [left, right] = shown(x, window.width, expected_width);
            const auto [top, bottom] = shown(y, window.height, expected_height);
            // One corner inside an ignored area is enough, so a window pixel straddling the area's
            // border is skipped too.
            if (std::any_of(ignored.begin(), ignored.end(), [&](const Area& area) {
                    return area.contains(left, top) || area.contains(right, bottom);
                }))
                continue;
            const sf::Color seen = actual.getPixel(window.left + x, window.top + y);
            const sf::Color wanted = expected.getPixel(left, top);
            const auto matches = [&](int column, int row) { return close_enough(seen, expected.getPixel(column, row)); };
            // Any of the up to four candidate pixels will do; unscaled, all four are the same one.
            if (matches(left, top) || matches(right, top) || matches(left, bottom) || matches(right, bottom))
                continue;
            // Every mismatch is counted, but only the first few are described, with the top-left
            // candidate as the wanted colour.
            if (count++ < places_reported)
                report << " (" << window.left + x << "," << window.top + y << ") is " << describe(seen) << " not "
                       << describe(wanted) << ";";
        }
    if (count <= allowed)
        return "";
    return std::to_string(count) + " pixels differ:" + report.str();
}

Ink ink(const sf::Image& picture, Area area, const std::function<bool(sf::Color)>& is_ink)
{
    Ink found;
    int right = 0;
    int bottom = 0;
    for (int y = area.top; y < area.top + area.height; ++y)
        for (int x = area.left; x < area.left + area.width; ++x) {
            if (!is_ink(picture.getPixel(x, y)))
                continue;
            // Rows are scanned downwards, so the first hit fixes the top and the latest hit is the
            // bottom; only left and right need comparing.
            if (found.count++ == 0) {
                found.bounds.left = x;
                found.bounds.top = y;
                right = x;
            }
            found.bounds.left = std::min(found.bounds.left, x);
            right = std::max(right, x);
            bottom = y;
        }
    // Both edges are inclusive, hence the 1: ink from column 772 to 841 is 70 wide. Without ink
    // the bounds stay all zero.
    found.bounds.width = found.count ? right - found.bounds.left + 1 : 0;
    found.bounds.height = found.count ? bottom - found.bounds.top + 1 : 0;
    return found;
}

bool is_white(sf::Color colour)
{
    // The narrow range leaves out the blended edges of glyphs: half-covered white on the form's
    // grey of 40 is about 148 and does not count.
    return colour.r >= 250 && colour.g >= 250 && colour.b >= 250;
}

bool is_black(sf::Color colour)
{
    return colour.r <= 5 && colour.g <= 5 && colour.b <= 5;
}

} // namespace tarnholt::ui_test
