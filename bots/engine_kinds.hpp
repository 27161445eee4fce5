// Each engine's maker, for make_engine alone.
#pragma once

#include "engine.hpp"

namespace tarnholt::bots {

std::unique_ptr<Engine> make_io_uring_engine(std::size_t sockets, std::error_code& ec);
std::unique_ptr<Engine> make_epoll_engine(std::error_code& ec);

} // namespace tarnholt::bots
