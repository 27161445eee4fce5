// The server's frames as a bot reads them: bytes come in from the socket, whole messages and
// control frames come out. A message in fragments comes out once, joined. No socket here: the
// bot reads into room() and says how much came with received().
#pragma once

#include "frames.hpp"

#include <boost/beast/core/error.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnholt::bots {

// A whole text or binary message, or a ping, pong or close frame. The payload stays valid until
// the next call to the reader.
struct Incoming {
    Opcode opcode;
    std::string_view payload;
    bool operator==(const Incoming&) const = default;
};

class FrameReader {
public:
    // Where the next read puts its bytes: never empty, and it stays put until received().
    std::span<char> room() { return {input_.data() + end_, input_.size() - end_}; }

    // `size` bytes came into room().
    void received(std::size_t size) { end_ += size; }

    // The next message or control frame among the bytes received, in order. Nothing with `ec`
    // clear when more bytes are needed; nothing with `ec` set when the server broke the protocol
    // (Beast's WebSocket error codes), after which the reader is of no more use.
    std::optional<Incoming> next(boost::beast::error_code& ec);

private:
    // Room for the replies of a small game; a larger reply makes room for itself.
    static constexpr std::size_t initial_size = 4096;

    // Room after the unread bytes for the rest of a frame of `frame_size` bytes, when that is known.
    void make_room(std::size_t frame_size);

    // The bytes read and not yet taken as frames are input_[begin_, end_).
    std::vector<char> input_ = std::vector<char>(initial_size);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // A message arriving in several frames, joined.
    std::string message_;
    Opcode message_opcode_ = Opcode::text;
    bool in_fragments_ = false;
};

} // namespace tarnholt::bots
