// tarnholt-client: joins a game on a Tarnholt server and lets the player walk with W, A, S and D.
//
//   tarnholt-client [--id GAME | -i GAME] [--hostname HOST | -h HOST]

#include "game_client.hpp"

#include <csignal>
#include <iostream>

int main(int argc, char** argv)
{
    // A reader of standard output that goes away (tarnholt-client | head) must not end the game
    // unannounced: the failed line is dropped, later ones too, and the game and its close go on.
    std::signal(SIGPIPE, SIG_IGN);
    std::cout << "Initializing game" << std::endl;
    tarnholt::GameClient client;
    client.parse_config(argc, argv);
    client.start();
    client.terminate();
    return 0;
}
