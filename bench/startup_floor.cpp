// The floor of start-up: a bare SFML program that opens the client's window, with the same size,
// title, style and vertical synchronisation, and shows frames of the login screen's background
// colour until it is closed or ended. startup_probe times it.

#include <SFML/Graphics/RenderWindow.hpp>
#include <SFML/Window/Event.hpp>

int main()
{
    sf::RenderWindow window(sf::VideoMode(1920, 1080, 32), "Tarnholt Game Client", sf::Style::Default);
    window.setVerticalSyncEnabled(true);
    while (window.isOpen()) {
        for (sf::Event event; window.pollEvent(event);) {
            if (event.type == sf::Event::Closed)
                window.close();
        }
        window.clear(sf::Color(40, 40, 40));
        window.display();
    }
}
