// What a run of the bots is told on the command line, each option described once.
#pragma once

#include "engine.hpp"
#include "tarnholt/protocol.hpp"

#include <cstdint>
#include <string>

namespace tarnholt::bots {

struct Settings {
    std::string host = "127.0.0.1";
    std::uint16_t port = protocol::port;
    std::uint32_t game_id = 12345678;
    unsigned games = 1;
    unsigned bots = 10;
    unsigned rate = 60;
    unsigned threads = 1;
    EngineKind engine = EngineKind::io_uring;
    unsigned seconds = 10;
    bool json = false;
};

// The settings from the command line. --help and --version print and exit 0; a bad option exits 2
// with its error on standard error.
Settings parse_settings(int argc, char** argv);

} // namespace tarnholt::bots
