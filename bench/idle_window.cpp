// The floor of the client's CPU while its window lacks the focus: a bare SFML window of the same
// size that sleeps in waitEvent until it is closed or ended. scripts/bench reads its CPU time.

#include <SFML/Window.hpp>

int main()
{
    sf::Window window(sf::VideoMode(1920, 1080, 32), "Idle window", sf::Style::Default);
    for (sf::Event event; window.waitEvent(event);) {
        if (event.type == sf::Event::Closed)
            window.close();
    }
}
