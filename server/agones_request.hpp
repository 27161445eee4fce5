// One request to the Agones SDK sidecar over HTTP/1.1 with Beast, on a connection of its own, all
// of it (connecting included) within a time limit.
#pragma once

#include "agones_plan.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace tarnholt::server::agones {

struct Answer {
    // What went wrong before an answer came ("Connection refused"); empty when one came.
    std::string failure;
    unsigned status = 0;
    std::string body;
};

// Runs `ioc` until the exchange is over; `ioc` must have no other work.
Answer send(boost::asio::io_context& ioc, const boost::asio::ip::tcp::endpoint& sidecar, const Request& request,
    Clock::duration limit);

// What the log and the plan make of an answer: empty when it was done, else what went wrong.
std::string failure_of(const Request& request, const Answer& answer);

} // namespace tarnholt::server::agones
