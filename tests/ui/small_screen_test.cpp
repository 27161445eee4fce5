// The client on a desktop smaller than its field: a window of the same proportions, centred in the
// usable area, that shows the whole field scaled down and plays exactly as a full-sized one. The
// screen is 1366 by 768 (tests/ui/CMakeLists.txt).
#include "game_session.hpp"
#include "login_form_picture.hpp"
#include "picture.hpp"

#include <gtest/gtest.h>

namespace tarnholt::ui_test {
namespace {

using test::Message;
using test::Reply;
using test::Seen;
using test::text;

Area area_of(sf::IntRect rect)
{
    return {rect.left, rect.top, rect.width, rect.height};
}

// Waits until the window stands at `expected`: it opens, then the client moves it there. The last
// place and size seen, as "WIDTHxHEIGHT+X+Y".
std::string placed(Client& client, sf::IntRect expected)
{
    sf::IntRect seen;
    eventually([&] { return (seen = client.geometry()) == expected; });
    return std::to_string(seen.width) + "x" + std::to_string(seen.height) + "+" + std::to_string(seen.left) + "+"
        + std::to_string(seen.top);
}

// Where `window`, showing the 1920 by 1080 field, shows `field_area` on the screen.
Area on_screen(Area field_area, sf::IntRect window)
{
    const auto x = [&](int field_x) { return window.left + field_x * window.width / screen_width; };
    const auto y = [&](int field_y) { return window.top + field_y * window.height / screen_height; };
    return {x(field_area.left), y(field_area.top), x(field_area.left + field_area.width) - x(field_area.left),
            y(field_area.top + field_area.height) - y(field_area.top)};
}

TEST(SmallScreen, TheWindowFitsCentredShowsTheWholeFieldAndPlaysAsOnALargeOne)
{
    // The player stands at x 1900, beyond the window's 1360 pixels but within the field's 1920, so
    // D still sends "right". Another player stands near the field's bottom-right corner.
    test::ScriptedServer server("127.0.3.10", {
        .on_join = [](const Message&) { return Reply{text("(7)1900:300")}; },
        .on_message = [](const Message&) { return Reply{text("12345678\n(7)1900:300\n(3)1700:950")}; },
    });
    Client client("127.0.3.10", Output::kept, Placement::as_opened);
    // The largest 16 by 9 within 1366 by 768, centred.
    const sf::IntRect window(3, 1, 1360, 765);
    ASSERT_EQ(placed(client, window), "1360x765+3+1");

    client.focus();
    client.type("Ann");
    const sf::Image form = login_form();
    EXPECT_EQ(screen_eventually("small-screen-login",
                                [&](const sf::Image& screen) -> std::string {
                                    const std::string shapes = differences(screen, area_of(window), form,
                                                                           {title_area, prompt_area, typed_area});
                                    if (!shapes.empty())
                                        return "background and box: " + shapes;
                                    return ink(screen, on_screen(typed_area, window), is_black).count > 0
                                        ? ""
                                        : "no typed name in the box";
                                }),
              "");

    client.press("Return");
    {
        const HeldKeys held({"d"});
        ASSERT_TRUE(server.wait_until([](const Seen& seen) { return count(commands(seen), "right") >= 2; }))
            << client.transcript();
    }
    const sf::Image expected = game_frame({{1900, 300}, {1700, 950}});
    EXPECT_EQ(screen_eventually("small-screen-game",
                                [&](const sf::Image& screen) {
                                    return differences(screen, area_of(window), expected,
                                                       {label_area({1900, 300}, "Ann")});
                                }),
              "");
}

TEST(SmallScreen, APanelLeavesLessRoomAndTheWindowIsCentredInWhatIsLeft)
{
    // A panel 40 pixels high along the bottom of the screen, as a window manager publishes it.
    set_work_area({0, 0, 1366, 728});
    Client client("127.0.3.11", Output::kept, Placement::as_opened);
    const sf::IntRect window(43, 4, 1280, 720);
    ASSERT_EQ(placed(client, window), "1280x720+43+4");
    const sf::Image form = login_form();
    EXPECT_EQ(screen_eventually("small-screen-panel",
                                [&](const sf::Image& screen) {
                                    return differences(screen, area_of(window), form,
                                                       {title_area, prompt_area, typed_area});
                                }),
              "");
}

} // namespace
} // namespace tarnholt::ui_test
