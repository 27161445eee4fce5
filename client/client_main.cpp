// tarnholt-client: joins a game on a Tarnholt server and lets the player walk with W, A, S and D.
//
//   tarnholt-client [--id GAME | -i GAME] [--hostname HOST | -h HOST]

#include "game_client.hpp"

#include <iostream>

int main(int argc, char** argv)
{
    std::cout << "Initializing game" << std::endl;
    tarnholt::GameClient client;
    client.parse_config(argc, argv);
    client.start();
    client.terminate();
    return 0;
}
