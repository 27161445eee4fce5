// What the kernel may hold for one connection, each way. It doubles what it is asked for, for its
// bookkeeping, and gives no more than net.core.wmem_max and rmem_max allow; left to itself it
// would grow both to megabytes (a send queue of 4 MiB seen here), for every connection.
//
// A player sends one command at a time and reads each reply before its next, so the send buffer
// need hold only the reply being written: it starts small and grows, by doubling, to twice the
// longest reply the connection was sent. A peer that sends commands and never reads then fills it
// after a few replies, and from there on costs nothing until the write timeout ends it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>

namespace tarnholt::server {

inline constexpr int least_send_buffer = 16 * 1024;
inline constexpr int connection_receive_buffer = 64 * 1024;

// The send buffer to ask for before a frame of `frame` bytes is written on a connection that has
// `current`; nothing when that holds it twice already.
inline std::optional<int> larger_send_buffer(std::size_t frame, int current)
{
    if (2 * frame <= static_cast<std::size_t>(current))
        return std::nullopt;
    std::size_t larger = static_cast<std::size_t>(current);
    while (larger < 2 * frame)
        larger *= 2;
    return static_cast<int>(std::min<std::size_t>(larger, 1u << 30));
}

} // namespace tarnholt::server
