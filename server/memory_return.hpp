// When to hand the memory of closed connections back to the system. The allocator keeps what a
// connection freed for later, in pieces between what is still in use, so a server that held
// thousands of connections (a crowd, or an attack) would keep their memory long after they left.
// Giving it back walks the whole heap, so it is done only when enough connections have closed:
// when they have fallen to half of their most since the last time, by a number worth the walk, or
// when the last one has gone.
#pragma once

#include <algorithm>
#include <cstddef>

namespace tarnholt::server {

class MemoryReturn {
public:
    // Fewer closed connections than this leave too little behind to be worth a walk of the heap.
    static constexpr std::size_t least_worth = 64;

    // The count of connections after one opened or closed; true when now is the time.
    bool after_change(std::size_t connections)
    {
        most_ = std::max(most_, connections);
        const bool halved = connections <= most_ / 2 && most_ - connections >= least_worth;
        const bool all_gone = connections == 0 && most_ > 0;
        if (!halved && !all_gone)
            return false;
        most_ = connections;
        return true;
    }

private:
    std::size_t most_ = 0;
};

} // namespace tarnholt::server
