// The floor of start-up: a bare SFML program that opens the client's window, with the same size,
// title, style and vertical synchronisation, loads the same font and the same two images, and shows
// the login screen's frame (its title, prompt and input box where the client puts them, drawn the
// same way) until it is closed or ended. startup_probe times it; what the client takes beyond it is
// the client's own.
//
//   startup_floor RESOURCES_DIR

#include "client_assets.hpp"
#include "login_form.hpp"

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
    sf::Text title(tarnholt::login_title, assets.font, tarnholt::login_title_size);
    sf::Text prompt(tarnholt::login_prompt, assets.font, tarnholt::login_text_size);
    sf::RectangleShape input_box(tarnholt::input_box_size);
    input_box.setOutlineColor(sf::Color::Black);
    input_box.setOutlineThickness(tarnholt::input_box_outline);
    const tarnholt::LoginLayout layout = tarnholt::login_layout(window.getSize(), title.getGlobalBounds().width);
    title.setPosition(layout.title);
    prompt.setPosition(layout.prompt);
    input_box.setPosition(layout.input_box);
    while (window.isOpen()) {
        for (sf::Event event; window.pollEvent(event);) {
            if (event.type == sf::Event::Closed)
                window.close();
        }
        window.clear(sf::Color(40, 40, 40));
        window.draw(title);
        window.draw(input_box);
        window.draw(prompt);
        window.display();
    }
}
