// WebSocket frames as the bots write and read them once the upgrade is done: whole masked frames
// from the client, and the headers of the server's unmasked frames. No socket here: bytes in,
// bytes out. Errors are Beast's WebSocket error codes, so that a bot reports a broken frame in the
// same words whichever side found it.
#pragma once

#include <boost/beast/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnholt::bots {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// No reply of a game comes near this; a larger frame or message is a broken or hostile server,
// and must not make a bot allocate what its length claims.
inline constexpr std::size_t max_message_size = 16 * 1024 * 1024;

struct FrameHeader {
    bool fin;
    Opcode opcode;
    std::size_t header_size; // bytes before the payload
    std::size_t payload_size;
    bool operator==(const FrameHeader&) const = default;
};

// The header of the server's frame at the start of `bytes`. Nothing with `ec` clear while `bytes`
// holds only part of it; nothing with `ec` set when the frame breaks the rules: reserved bits or
// opcodes, a mask (only clients mask), a fragmented or long control frame, a length not written in
// its shortest form, or a payload over max_message_size.
std::optional<FrameHeader> read_server_frame_header(std::string_view bytes, boost::beast::error_code& ec);

// Appends one whole client frame to `out`: FIN, `opcode`, the mask bit and `masking_key`, and
// `payload` masked with it.
void append_client_frame(std::string& out, Opcode opcode, std::string_view payload, std::uint32_t masking_key);

// What a close frame says. A close frame without payload gives code 0 and no reason.
struct CloseReason {
    std::uint16_t code = 0;
    std::string reason;
    bool operator==(const CloseReason&) const = default;
};

// Reads a close frame's payload; nothing, with `ec` set, when it holds a single byte.
std::optional<CloseReason> read_close_payload(std::string_view payload, boost::beast::error_code& ec);

// A close frame's payload: `code` alone, in network order.
std::string close_payload(std::uint16_t code);

} // namespace tarnholt::bots
