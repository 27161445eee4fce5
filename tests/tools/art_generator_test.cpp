// Runs the art generator into a scratch directory and checks what the client relies on:
// the image sizes, a sprite that stands free of its background, and a ground tile without seams.

#include "table.hpp"

#include <SFML/Graphics/Image.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <source_location>
#include <string>
#include <unistd.h>

namespace {

class ArtGeneratorTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string command = std::string("'") + ART_GENERATOR + "' '" + outputDirectory().string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static void TearDownTestSuite() { std::filesystem::remove_all(outputDirectory()); }

    static std::filesystem::path outputDirectory()
    {
        return std::filesystem::temp_directory_path() / ("tarnholt-art-test-" + std::to_string(::getpid()));
    }

    static sf::Image load(const std::string& relativePath)
    {
        sf::Image image;
        EXPECT_TRUE(image.loadFromFile((outputDirectory() / relativePath).string())) << relativePath;
        return image;
    }
};

// Mean difference of the colour channels between line `a` and line `b` of the image, where a
// line is a column or, with `rows` set, a row.
double meanLineDifference(const sf::Image& image, bool rows, unsigned a, unsigned b)
{
    const unsigned length = rows ? image.getSize().x : image.getSize().y;
    double sum = 0.0;
    for (unsigned i = 0; i < length; ++i) {
        const sf::Color first = rows ? image.getPixel(i, a) : image.getPixel(a, i);
        const sf::Color second = rows ? image.getPixel(i, b) : image.getPixel(b, i);
        sum += std::abs(first.r - second.r) + std::abs(first.g - second.g) + std::abs(first.b - second.b);
    }
    return sum / (3.0 * length);
}

TEST_F(ArtGeneratorTest, WritesEveryImageAtItsSize)
{
    const auto check = [](const std::string& path, sf::Vector2u size,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        EXPECT_EQ(load(path).getSize(), size);
    };
    check("sprites/characters/orc1.png", {32, 32});
    check("background/500x500.png", {500, 500});
    check("icons/tarnholt.png", {256, 256});
    check("icons/tarnholt-48.png", {48, 48});
}

TEST_F(ArtGeneratorTest, SpriteHasTransparentCornersAndOpaqueMiddle)
{
    const sf::Image sprite = load("sprites/characters/orc1.png");
    const unsigned last = sprite.getSize().x - 1;
    for (const sf::Vector2u corner : {sf::Vector2u(0, 0), sf::Vector2u(last, 0), sf::Vector2u(0, last), sf::Vector2u(last, last)})
        EXPECT_EQ(sprite.getPixel(corner.x, corner.y).a, 0) << corner.x << ", " << corner.y;
    EXPECT_EQ(sprite.getPixel(last / 2, last / 2).a, 255);
}

TEST_F(ArtGeneratorTest, BackgroundEdgesMeetLikeNeighbouringLines)
{
    const sf::Image tile = load("background/500x500.png");
    const unsigned last = tile.getSize().x - 1;
    for (const bool rows : {false, true}) {
        double inner = 0.0;
        for (unsigned line = 0; line < last; ++line)
            inner += meanLineDifference(tile, rows, line, line + 1);
        inner /= last;
        EXPECT_LE(meanLineDifference(tile, rows, last, 0), 1.25 * inner) << (rows ? "rows" : "columns");
    }
}

} // namespace
