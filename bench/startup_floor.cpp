// The floor of start-up: a bare SFML program that opens the client's window, with the same size,
// title, style and vertical synchronisation, loads the same font and the same two images, and shows
// frames of the login screen's background colour until it is closed or ended. startup_probe times
// it; what the client takes beyond it is the client's own.
//
//   startup_floor RESOURCES_DIR

#include "client_assets.hpp"

#include <SFML/Graphics.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: startup_floor RESOURCES_DIR\n");
        return 2;
    }
    const std::string resources = std::string(argv[1]) + "/";
    sf::RenderWindow window;
    tarnholt::bench::open_client_window(window);
    window.setVerticalSyncEnabled(true);
    tarnholt::bench::ClientAssets assets;
    if (!assets.load(resources))
        return 1;
    while (window.isOpen()) {
        for (sf::Event event; window.pollEvent(event);) {
            if (event.type == sf::Event::Closed)
                window.close();
        }
        window.clear(sf::Color(40, 40, 40));
        window.display();
    }
}
