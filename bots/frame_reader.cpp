/*
 * Turns the server's byte stream into whole messages and control frames. next() takes frames off
 * the front of the unread bytes, hands control frames out at once and joins fragments in message_,
 * which lasts from call to call. When bytes run short it calls make_room() and returns nothing. So
 * after received(), call next() until it returns nothing before reading into room() again: that
 * path is what ensures free space.
 */
#include "frame_reader.hpp"

#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <cstring>

namespace tarnholt::bots {

namespace websocket = boost::beast::websocket;

namespace {

std::nullopt_t failed(boost::beast::error_code& ec, websocket::error error)
{
    ec = error;
    return std::nullopt;
}

} // namespace

std::optional<Incoming> FrameReader::next(boost::beast::error_code& ec)
{
    ec = {};
    for (;;) {
        // Everything read was taken: the next read starts at the front again.
        if (begin_ == end_)
            begin_ = end_ = 0;
        const std::string_view unread(input_.data() + begin_, end_ - begin_);
        const std::optional<FrameHeader> header = read_server_frame_header(unread, ec);
        if (ec)
            return std::nullopt;
        // A header comes back only once all its bytes are in `unread`, so the subtraction cannot
        // wrap.
        if (!header || unread.size() - header->header_size < header->payload_size) {
            make_room(header ? header->header_size + header->payload_size : 0);
            return std::nullopt;
        }
        // The payload's bytes stay put until the next call.
        const std::string_view payload = unread.substr(header->header_size, header->payload_size);
        begin_ += header->header_size + header->payload_size;
        switch (header->opcode) {
        // A control frame may come between two fragments: returning here leaves the half-joined
        // message as it was.
        case Opcode::ping:
        case Opcode::pong:
        case Opcode::close:
            return Incoming{header->opcode, payload};
        case Opcode::text:
        case Opcode::binary:
            if (in_fragments_)
                return failed(ec, websocket::error::bad_data_frame);
            if (header->fin)
                return Incoming{header->opcode, payload};
            in_fragments_ = true;
            message_opcode_ = header->opcode;
            message_.assign(payload);
            continue;
        case Opcode::continuation:
            if (!in_fragments_)
                return failed(ec, websocket::error::bad_continuation);
            // message_ holds at most max_message_size bytes, so this cannot wrap: with 10 MiB
            // joined, a 7 MiB fragment exceeds the 6 MiB left and is refused.
            if (payload.size() > max_message_size - message_.size())
                return failed(ec, websocket::error::message_too_big);
            message_.append(payload);
            if (!header->fin)
                continue;
            in_fragments_ = false;
            return Incoming{message_opcode_, message_};
        }
        return failed(ec, websocket::error::bad_opcode);
    }
}

void FrameReader::make_room(std::size_t frame_size)
{
    if (begin_ > 0) {
        std::memmove(input_.data(), input_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // begin_ is 0 by now, so the whole frame has to fit in input_: from 4096 bytes, a 5000-byte
    // frame gives 8192 and a 10000-byte one gives 10000.
    if (frame_size > input_.size())
        input_.resize(std::max(frame_size, 2 * input_.size()));
    // A frame whose size is not known yet still needs room for its next bytes.
    if (end_ == input_.size())
        input_.resize(2 * input_.size());
}

} // namespace tarnholt::bots
