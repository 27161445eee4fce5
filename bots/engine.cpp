/*
 * Turns a kind chosen at run time into an engine; only the io_uring one is sized by `sockets`.
 */
#include "engine_kinds.hpp"

namespace tarnholt::bots {

std::unique_ptr<Engine> make_engine(EngineKind kind, std::size_t sockets, std::error_code& ec)
{
    switch (kind) {
    case EngineKind::io_uring:
        return make_io_uring_engine(sockets, ec);
    case EngineKind::epoll:
        return make_epoll_engine(ec);
    }
    return nullptr;
}

} // namespace tarnholt::bots
