// The client's window and the files it loads before its first frame, as a bare SFML program opens
// and loads them: the floors of start-up and of a frame both begin where the client does.
#pragma once

#include <SFML/Graphics.hpp>

#include <string>

namespace tarnholt::bench {

// A window of the client's size, title and style.
inline void open_client_window(sf::RenderWindow& window)
{
    window.create(sf::VideoMode(1920, 1080, 32), "Tarnholt Game Client", sf::Style::Default);
}

struct ClientAssets {
    sf::Font font;
    sf::Texture character;
    sf::Texture background;

    // From the resources directory `resources`, which ends in '/'; false when a file cannot be loaded.
    bool load(const std::string& resources)
    {
        return font.loadFromFile(resources + "fonts/mono.ttf")
            && character.loadFromFile(resources + "sprites/characters/orc1.png")
            && background.loadFromFile(resources + "background/500x500.png");
    }
};

} // namespace tarnholt::bench
