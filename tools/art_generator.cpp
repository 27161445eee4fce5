// tarnholt-art: draws the client's images in code, so that every pixel of our art is our own
// and the committed files can be remade exactly.
//
// Usage: tarnholt-art <resources directory>

#include <SFML/Graphics/Image.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <span>
#include <string_view>

namespace {

// ---------------------------------------------------------------------------
// Shared drawing helpers

sf::Color mix(sf::Color from, sf::Color to, float amount)
{
    const auto channel = [amount](sf::Uint8 a, sf::Uint8 b) {
        return static_cast<sf::Uint8>(std::lround(a + (b - a) * amount));
    };
    return {channel(from.r, to.r), channel(from.g, to.g), channel(from.b, to.b), channel(from.a, to.a)};
}

// Lays `colour` over the pixel with the given opacity; pixels outside the image are ignored
// so that shapes may overhang the edge.
void blendPixel(sf::Image& image, int x, int y, sf::Color colour, float opacity)
{
    const auto size = image.getSize();
    const float alpha = std::clamp(opacity, 0.0f, 1.0f) * colour.a / 255.0f;
    if (x < 0 || y < 0 || x >= static_cast<int>(size.x) || y >= static_cast<int>(size.y) || alpha <= 0.0f)
        return;
    const sf::Color below = image.getPixel(x, y);
    const float belowAlpha = below.a / 255.0f;
    const float resultAlpha = alpha + belowAlpha * (1.0f - alpha);
    // Source-over compositing, so that drawing on a transparent image keeps clean colours.
    const auto channel = [&](sf::Uint8 top, sf::Uint8 under) {
        return static_cast<sf::Uint8>(
            std::lround((top * alpha + under * belowAlpha * (1.0f - alpha)) / resultAlpha));
    };
    image.setPixel(x, y,
                   {channel(colour.r, below.r), channel(colour.g, below.g), channel(colour.b, below.b),
                    static_cast<sf::Uint8>(std::lround(resultAlpha * 255.0f))});
}

// How much of the pixel at (x, y) lies inside the circle; a one-pixel ramp smooths the edge.
float discCoverage(int x, int y, float centreX, float centreY, float radius)
{
    const float distance = std::hypot(static_cast<float>(x) + 0.5f - centreX, static_cast<float>(y) + 0.5f - centreY);
    return std::clamp(radius - distance + 0.5f, 0.0f, 1.0f);
}

void fillDisc(sf::Image& image, float centreX, float centreY, float radius, sf::Color colour)
{
    for (int y = static_cast<int>(centreY - radius) - 1; y <= static_cast<int>(centreY + radius) + 1; ++y)
        for (int x = static_cast<int>(centreX - radius) - 1; x <= static_cast<int>(centreX + radius) + 1; ++x)
            blendPixel(image, x, y, colour, discCoverage(x, y, centreX, centreY, radius));
}

// Surrounds every opaque shape with a one-pixel line, so that a figure reads on any ground.
void addOutline(sf::Image& image, sf::Color outline)
{
    const sf::Image shape = image;
    const int width = static_cast<int>(shape.getSize().x);
    const int height = static_cast<int>(shape.getSize().y);
    const auto opaque = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < width && y < height && shape.getPixel(x, y).a > 0;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (!opaque(x, y) && (opaque(x - 1, y) || opaque(x + 1, y) || opaque(x, y - 1) || opaque(x, y + 1)))
                image.setPixel(x, y, outline);
}

// Copies the opaque pixels of `source`, each blown up to a scale-by-scale block, with its
// top-left corner at (left, top). A `tint` with non-zero alpha replaces the colours, which
// turns the copy into a shadow.
void stampScaled(sf::Image& target, const sf::Image& source, int left, int top, int scale,
                 sf::Color tint = sf::Color::Transparent)
{
    for (unsigned sy = 0; sy < source.getSize().y; ++sy)
        for (unsigned sx = 0; sx < source.getSize().x; ++sx) {
            const sf::Color colour = source.getPixel(sx, sy);
            if (colour.a == 0)
                continue;
            for (int dy = 0; dy < scale; ++dy)
                for (int dx = 0; dx < scale; ++dx)
                    blendPixel(target, left + static_cast<int>(sx) * scale + dx, top + static_cast<int>(sy) * scale + dy,
                               tint.a > 0 ? tint : colour, 1.0f);
        }
}

// A fixed integer hash instead of a random engine: the standard distributions differ between
// library versions, and the art must come out the same everywhere.
std::uint32_t hash(std::uint32_t value)
{
    value ^= value >> 16;
    value *= 0x7feb352dU;
    value ^= value >> 15;
    value *= 0x846ca68bU;
    value ^= value >> 16;
    return value;
}

std::uint32_t hash(std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    return hash(a ^ hash(b ^ hash(c)));
}

// Hash value in [0, 1).
float unitHash(std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    return static_cast<float>(hash(a, b, c) >> 8) / static_cast<float>(1U << 24);
}

// A sequence of reproducible dice rolls for scattering details.
class Dice {
public:
    explicit Dice(std::uint32_t seed) : seed_(seed) {}

    // A whole number from 0 to count - 1.
    int below(int count) { return static_cast<int>(hash(seed_, counter_++, 0) % static_cast<std::uint32_t>(count)); }

    // A number in [low, high).
    float between(float low, float high) { return low + (high - low) * unitHash(seed_, counter_++, 1); }

private:
    std::uint32_t seed_;
    std::uint32_t counter_ = 0;
};

// ---------------------------------------------------------------------------
// The character: an orc warrior with an axe, seen from the front

// One letter per pixel; the outline and a transparent border are added around it, which makes
// the finished sprite 32 by 32. Light falls from the upper left.
constexpr std::array<std::string_view, 30> orcPixels = {
    "..............HH..............",
    ".............HHHH.............",
    "...........GgHHHHGd......x....",
    "..........GggGHHGGGd.....WxS..",
    ".........GgggGGGGGGGd....W.SSs",
    "......ggGGGdddGGdddGGGGd.WxSSs",
    ".......gGgGeedgGdeeGdGd..WxSSs",
    "........dGgGGGgGGGGGdd...WxxSs",
    ".........GgGGdGGdGGGd....WxSSs",
    ".........GgtGGGGGGtGd....W.xSs",
    ".........GGtGGGGGGtdd....W..xs",
    ".........dGmmmmmmmmGd....W...s",
    ".........dGGGGGGGGGdd....W....",
    "......sSSxGnnnnnnnnGGd...W....",
    ".....sSSSxBBLLLLLLLLDGGd.W....",
    "....xxxxxxLlBBLLLLLLDGGd.W....",
    "......gGdLlLLBBLLLLLDGGd.W....",
    ".....gGd.LlLLLLBBLLLDGGd.W....",
    ".....gGd.BBBBBYYBBBBBGGd.W....",
    ".....gGd.LlLDLlLDLLLDGGd.W....",
    "....gGGd.LlLDLlLDLLLD.GGGd....",
    "....gGGd.LlLDLlLDLLLD.GGGd....",
    "....Gddd.DLDDDLDDDLDD.Gddd....",
    "..........PPPp..PPPp.....W....",
    "..........PPPp..PPPp.....W....",
    "..........PPPp..PPPp.....W....",
    "..........PPPp..PPPp.....x....",
    ".........FFFFf..FFFFf.........",
    ".........FFFFf..FFFFf.........",
    "........FFFFFf..FFFFFf........",
};
static_assert(std::ranges::all_of(orcPixels, [](std::string_view row) { return row.size() == orcPixels.size(); }));

// The part of `orcPixels` that the icon shows: the head, without the axe beside it.
constexpr std::size_t orcHeadRows = 13;
constexpr std::size_t orcHeadColumns = 25;

const sf::Color outlineColour{24, 18, 20};

sf::Color orcPaletteColour(char letter)
{
    switch (letter) {
    case 'g': return {146, 182, 86};   // lit skin
    case 'G': return {110, 148, 64};   // skin
    case 'd': return {72, 104, 48};    // shaded skin
    case 'n': return {46, 68, 34};     // shadow under the jaw
    case 'e': return {30, 14, 16};     // eyes
    case 't': return {240, 230, 196};  // tusks
    case 'm': return {58, 30, 30};     // mouth
    case 'H': return {40, 32, 34};     // hair
    case 'l': return {170, 116, 66};   // lit leather
    case 'L': return {134, 86, 48};    // leather
    case 'D': return {94, 58, 34};     // shaded leather
    case 'B': return {62, 40, 30};     // belt
    case 'Y': return {218, 182, 84};   // buckle
    case 'P': return {84, 72, 66};     // trousers
    case 'p': return {62, 52, 50};     // shaded trousers
    case 'F': return {70, 46, 32};     // boots
    case 'f': return {48, 32, 24};     // shaded boots
    case 's': return {228, 232, 236};  // blade edge
    case 'S': return {170, 176, 186};  // steel
    case 'x': return {110, 114, 126};  // shaded steel
    case 'W': return {128, 86, 46};    // axe handle
    default: return sf::Color::Transparent;
    }
}

// Paints pixel-art rows inside a one-pixel transparent border and outlines the result.
sf::Image paintPixelArt(std::span<const std::string_view> rows)
{
    sf::Image image;
    image.create(static_cast<unsigned>(rows.front().size()) + 2, static_cast<unsigned>(rows.size()) + 2,
                 sf::Color::Transparent);
    for (std::size_t y = 0; y < rows.size(); ++y)
        for (std::size_t x = 0; x < rows[y].size(); ++x)
            image.setPixel(static_cast<unsigned>(x) + 1, static_cast<unsigned>(y) + 1, orcPaletteColour(rows[y][x]));
    addOutline(image, outlineColour);
    return image;
}

sf::Image drawOrc()
{
    return paintPixelArt(orcPixels);
}

sf::Image drawOrcHead()
{
    std::array<std::string_view, orcHeadRows> head;
    for (std::size_t row = 0; row < orcHeadRows; ++row)
        head[row] = orcPixels[row].substr(0, orcHeadColumns);
    return paintPixelArt(head);
}

// ---------------------------------------------------------------------------
// The ground: a meadow tile that the client repeats across the window

constexpr int meadowSize = 500;

float smoothStep(float t)
{
    return t * t * (3.0f - 2.0f * t);
}

// Value noise on a lattice of `cellsAcross` by `cellsAcross` cells whose last cell joins the
// first. Since `cellsAcross` divides the tile size, the noise repeats exactly at the tile's
// edges and the tile has no seam.
float wrappingValueNoise(int x, int y, int cellsAcross, std::uint32_t seed)
{
    const float cellSize = static_cast<float>(meadowSize) / static_cast<float>(cellsAcross);
    const float u = static_cast<float>(x) / cellSize;
    const float v = static_cast<float>(y) / cellSize;
    const int column = static_cast<int>(u);
    const int row = static_cast<int>(v);
    const auto corner = [&](int i, int j) {
        return unitHash(static_cast<std::uint32_t>(i % cellsAcross), static_cast<std::uint32_t>(j % cellsAcross), seed);
    };
    const float across = smoothStep(u - static_cast<float>(column));
    const float down = smoothStep(v - static_cast<float>(row));
    const float top = std::lerp(corner(column, row), corner(column + 1, row), across);
    const float bottom = std::lerp(corner(column, row + 1), corner(column + 1, row + 1), across);
    return std::lerp(top, bottom, down);
}

// Coarse patches with finer mottling on top, roughly in [0, 1].
float meadowNoise(int x, int y, std::uint32_t seed)
{
    struct Octave {
        int cellsAcross;
        float weight;
    };
    constexpr std::array<Octave, 4> octaves{{{5, 0.45f}, {10, 0.27f}, {25, 0.17f}, {50, 0.11f}}};
    float sum = 0.0f;
    for (const Octave& octave : octaves)
        sum += octave.weight * wrappingValueNoise(x, y, octave.cellsAcross, seed + static_cast<std::uint32_t>(octave.cellsAcross));
    return sum;
}

// Details that cross an edge of the tile continue on the opposite edge, as they will on screen.
void blendWrapped(sf::Image& tile, int x, int y, sf::Color colour, float opacity)
{
    const auto wrap = [](int value) { return (value % meadowSize + meadowSize) % meadowSize; };
    blendPixel(tile, wrap(x), wrap(y), colour, opacity);
}

void paintGround(sf::Image& tile)
{
    const sf::Color lushGrass{62, 86, 50};
    const sf::Color paleGrass{96, 118, 70};
    const sf::Color dryGrass{128, 126, 86};
    for (int y = 0; y < meadowSize; ++y)
        for (int x = 0; x < meadowSize; ++x) {
            const float lushness = meadowNoise(x, y, 100);
            const float dryness = std::clamp((meadowNoise(x, y, 200) - 0.55f) * 2.5f, 0.0f, 0.45f);
            const float grain = unitHash(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 300) - 0.5f;
            const sf::Color grass = mix(mix(lushGrass, paleGrass, lushness), dryGrass, dryness);
            tile.setPixel(x, y, mix(grass, grain < 0 ? sf::Color::Black : sf::Color::White, std::abs(grain) * 0.12f));
        }
}

// Short single blades all over, which turn the smooth noise into grass.
void paintBlades(sf::Image& tile, Dice& dice)
{
    const sf::Color shadowBlade{46, 66, 40};
    const sf::Color litBlade{126, 146, 86};
    for (int blade = 0; blade < 9000; ++blade) {
        const int x = dice.below(meadowSize);
        const int y = dice.below(meadowSize);
        const int length = 2 + dice.below(3);
        const int lean = dice.below(3) - 1;
        const sf::Color colour = dice.below(2) == 0 ? shadowBlade : litBlade;
        for (int step = 0; step < length; ++step)
            blendWrapped(tile, x + lean * step / 2, y - step, colour, 0.45f);
    }
}

// Fans of longer blades, dark at the root and light at the tip, over a patch of shade.
void paintTufts(sf::Image& tile, Dice& dice)
{
    const sf::Color root{40, 58, 34};
    const sf::Color tip{138, 154, 90};
    for (int tuft = 0; tuft < 80; ++tuft) {
        const int x = dice.below(meadowSize);
        const int y = dice.below(meadowSize);
        for (int dx = -3; dx <= 3; ++dx)
            blendWrapped(tile, x + dx, y + 1, sf::Color::Black, 0.18f);
        const int blades = 5 + dice.below(4);
        for (int blade = 0; blade < blades; ++blade) {
            const int height = 4 + dice.below(5);
            const float lean = dice.between(-1.4f, 1.4f);
            const int foot = x + dice.below(5) - 2;
            for (int step = 0; step < height; ++step) {
                const float rise = static_cast<float>(step) / static_cast<float>(height);
                const int bend = static_cast<int>(std::lround(lean * rise * rise * static_cast<float>(height) * 0.6f));
                blendWrapped(tile, foot + bend, y - step, mix(root, tip, rise), 0.9f);
            }
        }
    }
}

// Small four-petal flowers in faded colours, growing in little groups as wild flowers do.
void paintFlowers(sf::Image& tile, Dice& dice)
{
    const std::array<sf::Color, 3> petals{{{206, 200, 172}, {200, 180, 104}, {164, 148, 178}}};
    const sf::Color stem{50, 72, 42};
    const sf::Color heart{196, 156, 70};
    for (int group = 0; group < 16; ++group) {
        const int groupX = dice.below(meadowSize);
        const int groupY = dice.below(meadowSize);
        const sf::Color petal = petals[static_cast<std::size_t>(dice.below(petals.size()))];
        const int flowers = 1 + dice.below(4);
        for (int flower = 0; flower < flowers; ++flower) {
            const int x = groupX + dice.below(13) - 6;
            const int y = groupY + dice.below(13) - 6;
            blendWrapped(tile, x, y + 2, stem, 0.9f);
            blendWrapped(tile, x, y + 3, stem, 0.9f);
            blendWrapped(tile, x - 1, y, petal, 0.9f);
            blendWrapped(tile, x + 1, y, petal, 0.9f);
            blendWrapped(tile, x, y - 1, petal, 0.9f);
            blendWrapped(tile, x, y + 1, petal, 0.9f);
            blendWrapped(tile, x, y, heart, 1.0f);
        }
    }
}

// Pebbles lit from the upper left, each casting a little shade below.
void paintPebbles(sf::Image& tile, Dice& dice)
{
    const sf::Color stone{124, 120, 108};
    const sf::Color litStone{164, 160, 146};
    const sf::Color shadedStone{86, 84, 78};
    for (int pebble = 0; pebble < 16; ++pebble) {
        const int x = dice.below(meadowSize);
        const int y = dice.below(meadowSize);
        const float halfWidth = dice.between(1.5f, 3.2f);
        const float halfHeight = dice.between(1.2f, 2.2f);
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -4; dx <= 4; ++dx) {
                const float across = static_cast<float>(dx) / halfWidth;
                const float down = static_cast<float>(dy) / halfHeight;
                const float below = static_cast<float>(dy - 1) / halfHeight;
                if (across * across + down * down <= 1.0f) {
                    const float light = -(across + down) * 0.5f;
                    const sf::Color colour = light > 0.25f ? litStone : light < -0.35f ? shadedStone : stone;
                    blendWrapped(tile, x + dx, y + dy, colour, 1.0f);
                } else if (across * across + below * below <= 1.0f) {
                    blendWrapped(tile, x + dx, y + dy, sf::Color::Black, 0.3f);
                }
            }
    }
}

sf::Image drawMeadow()
{
    sf::Image tile;
    tile.create(meadowSize, meadowSize);
    paintGround(tile);
    Dice dice(2024);
    paintBlades(tile, dice);
    paintPebbles(tile, dice);
    paintTufts(tile, dice);
    paintFlowers(tile, dice);
    return tile;
}

// ---------------------------------------------------------------------------
// The desktop icon: the orc's face on a round wooden shield

// The smallest rectangle that holds every visible pixel.
sf::IntRect opaqueBounds(const sf::Image& image)
{
    int left = static_cast<int>(image.getSize().x), top = static_cast<int>(image.getSize().y), right = -1, bottom = -1;
    for (unsigned y = 0; y < image.getSize().y; ++y)
        for (unsigned x = 0; x < image.getSize().x; ++x)
            if (image.getPixel(x, y).a > 0) {
                left = std::min(left, static_cast<int>(x));
                top = std::min(top, static_cast<int>(y));
                right = std::max(right, static_cast<int>(x));
                bottom = std::max(bottom, static_cast<int>(y));
            }
    return {left, top, right - left + 1, bottom - top + 1};
}

void paintShield(sf::Image& icon)
{
    const sf::Color darkIron{52, 52, 58};
    const sf::Color iron{112, 114, 122};
    const sf::Color litIron{190, 192, 198};
    const std::array<sf::Color, 2> planks{{{120, 80, 46}, {104, 68, 40}}};
    const sf::Color seam{60, 38, 24};

    const float size = static_cast<float>(icon.getSize().x);
    const float centre = size / 2.0f;
    const float radius = centre - size / 64.0f;
    const float rimWidth = size * 0.08f;
    fillDisc(icon, centre, centre, radius, darkIron);
    fillDisc(icon, centre, centre, radius - std::max(1.0f, size / 96.0f), iron);

    const float faceRadius = radius - rimWidth;
    const float plankWidth = size / 5.0f;
    for (int y = 0; y < static_cast<int>(size); ++y)
        for (int x = 0; x < static_cast<int>(size); ++x) {
            const float coverage = discCoverage(x, y, centre, centre, faceRadius);
            if (coverage <= 0.0f)
                continue;
            // Planks are centred on the shield so that a seam runs beside the face, not through it.
            const float across = (static_cast<float>(x) - centre) / plankWidth + 0.5f;
            const int plank = static_cast<int>(std::floor(across));
            const bool onSeam = (across - static_cast<float>(plank)) * plankWidth < std::max(1.0f, size / 128.0f);
            // Noise squeezed across and stretched along the plank looks like wood grain.
            const float grain = wrappingValueNoise(x * 6, y / 2, 50, static_cast<std::uint32_t>(plank + 400));
            const sf::Color wood = mix(planks[static_cast<std::size_t>(plank & 1)], seam, grain * 0.35f);
            blendPixel(icon, x, y, onSeam ? seam : wood, coverage);
        }
    // Everything painted so far lies under the rim's inner shadow.
    for (int y = 0; y < static_cast<int>(size); ++y)
        for (int x = 0; x < static_cast<int>(size); ++x) {
            const float inner = discCoverage(x, y, centre, centre, faceRadius);
            const float ring = inner * (1.0f - discCoverage(x, y, centre, centre, faceRadius - size / 48.0f));
            blendPixel(icon, x, y, sf::Color::Black, ring * 0.35f);
        }

    const float rivetRadius = std::max(1.0f, size / 64.0f);
    for (int rivet = 0; rivet < 8; ++rivet) {
        const float angle = (static_cast<float>(rivet) + 0.5f) * std::numbers::pi_v<float> / 4.0f;
        const float x = centre + std::cos(angle) * (radius - rimWidth / 2.0f);
        const float y = centre + std::sin(angle) * (radius - rimWidth / 2.0f);
        fillDisc(icon, x, y, rivetRadius, darkIron);
        fillDisc(icon, x - rivetRadius / 3.0f, y - rivetRadius / 3.0f, rivetRadius / 2.0f, litIron);
    }
}

sf::Image drawIcon(unsigned size)
{
    sf::Image icon;
    icon.create(size, size, sf::Color::Transparent);
    paintShield(icon);

    const sf::Image head = drawOrcHead();
    const sf::IntRect face = opaqueBounds(head);
    const int scale = std::max(1, static_cast<int>(std::lround(size * 0.78 / face.width)));
    // Centre the visible face, not the whole head image with its empty margins.
    const int left = (static_cast<int>(size) - face.width * scale) / 2 - face.left * scale;
    const int top = (static_cast<int>(size) - face.height * scale) / 2 - face.top * scale;
    const int shadowOffset = std::max(1, scale / 2);
    stampScaled(icon, head, left + shadowOffset, top + shadowOffset, scale, sf::Color(0, 0, 0, 110));
    stampScaled(icon, head, left, top, scale);
    return icon;
}

// ---------------------------------------------------------------------------

bool save(const sf::Image& image, const std::filesystem::path& resources, const char* relativePath)
{
    const std::filesystem::path path = resources / relativePath;
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (!error && image.saveToFile(path.string()))
        return true;
    std::cerr << "tarnholt-art: cannot write " << path.string() << '\n';
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::cerr << "usage: tarnholt-art <resources directory>\n";
        return 2;
    }
    const std::filesystem::path resources = argv[1];
    bool written = save(drawOrc(), resources, "sprites/characters/orc1.png");
    written = save(drawMeadow(), resources, "background/500x500.png") && written;
    written = save(drawIcon(256), resources, "icons/tarnholt.png") && written;
    written = save(drawIcon(48), resources, "icons/tarnholt-48.png") && written;
    return written ? 0 : 1;
}
