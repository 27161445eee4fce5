// When the server hands the memory of closed connections back: counts of connections in turn.

#include "memory_return.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <source_location>
#include <vector>

namespace {

using tarnholt::server::MemoryReturn;

TEST(MemoryReturn, Cases)
{
    // The counts after each change, and the ones at which memory goes back.
    const auto check = [](std::vector<std::size_t> counts, std::vector<std::size_t> returned_at,
                           std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        MemoryReturn rule;
        std::vector<std::size_t> returned;
        for (const std::size_t count : counts)
            if (rule.after_change(count))
                returned.push_back(count);
        EXPECT_EQ(returned, returned_at);
    };
    check({1, 2, 1}, {});                                  // a few closed: not worth it
    check({1, 2, 1, 0}, {0});                              // the last one gone
    check({0, 0}, {});                                     // nothing ever opened
    check({126, 63}, {});                                  // half, but fewer than 64 closed
    check({128, 64}, {64});
    check({1000, 600, 500, 400, 250, 100, 0}, {500, 250, 100, 0});
    check({1000, 500, 900, 450, 449}, {500, 450});         // the most counts again from each return
    check({200, 100, 64, 65, 64, 65}, {100});              // churn about a level returns nothing
}

} // namespace
