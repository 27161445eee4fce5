/*
 * Reads server frame headers, builds masked client frames, and converts close payloads both ways.
 * The functions keep no state between calls: a header that is still incomplete is parsed again
 * from its first byte once more bytes are there. Both readers clear `ec` first, so for a header an
 * empty result with `ec` clear means "read more", while a set `ec` is final. Each rule is checked
 * as soon as the bytes it needs have come.
 */
#include "frames.hpp"

#include <boost/beast/websocket/error.hpp>

namespace tarnholt::bots {

namespace websocket = boost::beast::websocket;

namespace {

constexpr std::uint8_t fin_bit = 0x80;
constexpr std::uint8_t reserved_bits = 0x70;
constexpr std::uint8_t opcode_bits = 0x0F;
constexpr std::uint8_t mask_bit = 0x80;
constexpr std::uint8_t length_bits = 0x7F;
// Length codes 126 and 127: the length follows in 2 or 8 bytes.
constexpr std::uint8_t length_in_16_bits = 126;
constexpr std::uint8_t length_in_64_bits = 127;
constexpr std::size_t largest_control_payload = 125;

bool is_known(std::uint8_t opcode)
{
    switch (static_cast<Opcode>(opcode)) {
    case Opcode::continuation:
    case Opcode::text:
    case Opcode::binary:
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
        return true;
    }
    return false;
}

// Takes at most 8 bytes, the first being the most significant: 0x01 0x2C gives 300. The cast keeps
// a byte of 0x80 or more from being sign-extended over the bits already gathered.
std::uint64_t big_endian(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (const char byte : bytes)
        value = value << 8 | static_cast<std::uint8_t>(byte);
    return value;
}

std::nullopt_t failed(boost::beast::error_code& ec, websocket::error error)
{
    ec = error;
    return std::nullopt;
}

} // namespace

std::optional<FrameHeader> read_server_frame_header(std::string_view bytes, boost::beast::error_code& ec)
{
    ec = {};
    if (bytes.empty())
        return std::nullopt;
    const auto first = static_cast<std::uint8_t>(bytes[0]);
    const std::uint8_t opcode = first & opcode_bits;
    const bool fin = (first & fin_bit) != 0;
    if ((first & reserved_bits) != 0)
        return failed(ec, websocket::error::bad_reserved_bits);
    if (!is_known(opcode))
        return failed(ec, websocket::error::bad_opcode);
    if (bytes.size() < 2)
        return std::nullopt;
    const auto second = static_cast<std::uint8_t>(bytes[1]);
    if ((second & mask_bit) != 0)
        return failed(ec, websocket::error::bad_masked_frame);
    // Close, ping and pong are 0x8, 0x9 and 0xA; the data opcodes and continuation lack this bit.
    const bool control = (opcode & 0x8) != 0;
    if (control && !fin)
        return failed(ec, websocket::error::bad_control_fragment);

    const std::uint8_t length_code = second & length_bits;
    const std::size_t length_size = length_code == length_in_64_bits ? 8 : length_code == length_in_16_bits ? 2 : 0;
    // A control frame's length must fit in the 7-bit code, so codes 126 and 127 are refused
    // without waiting for the length bytes.
    if (control && length_size != 0)
        return failed(ec, websocket::error::bad_control_size);
    if (bytes.size() < 2 + length_size)
        return std::nullopt;
    // A code of 126 followed by 0x01 0x2C gives a length of 300 and a header of 4 bytes.
    const std::uint64_t length = length_size == 0 ? length_code : big_endian(bytes.substr(2, length_size));
    // Each length has one form: the shortest that holds it.
    if ((length_size == 2 && length < length_in_16_bits) || (length_size == 8 && length <= 0xFFFF))
        return failed(ec, websocket::error::bad_size);
    // Compared in 64 bits, before the cast to std::size_t below, so a huge claimed length cannot
    // be cut down to a small one.
    if (length > max_message_size)
        return failed(ec, websocket::error::message_too_big);
    if (control && length > largest_control_payload)
        return failed(ec, websocket::error::bad_control_size);
    return FrameHeader{fin, static_cast<Opcode>(opcode), 2 + length_size, static_cast<std::size_t>(length)};
}

void append_client_frame(std::string& out, Opcode opcode, std::string_view payload, std::uint32_t masking_key)
{
    out.push_back(static_cast<char>(fin_bit | static_cast<std::uint8_t>(opcode)));
    const std::size_t size = payload.size();
    // A payload of 125 bytes has its size in the code itself; one of 300 gets code 126 and two
    // bytes, 0x01 0x2C; one of 65536 gets code 127 and eight bytes. With no extra bytes the loop
    // below starts at shift -8 and does not run.
    const int length_bytes = size < length_in_16_bits ? 0 : size <= 0xFFFF ? 2 : 8;
    const std::uint8_t length_code
        = length_bytes == 0 ? static_cast<std::uint8_t>(size) : length_bytes == 2 ? length_in_16_bits : length_in_64_bits;
    out.push_back(static_cast<char>(mask_bit | length_code));
    for (int shift = 8 * (length_bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(static_cast<std::uint64_t>(size) >> shift & 0xFF));
    char key[4];
    for (int i = 0; i < 4; ++i)
        key[i] = static_cast<char>(masking_key >> (24 - 8 * i) & 0xFF);
    out.append(key, 4);
    out.append(payload);
    // Taken after the last append, which may move the string's buffer, and counted from the end,
    // because `out` may already hold earlier frames that must stay untouched.
    char* masked = out.data() + (out.size() - size);
    for (std::size_t i = 0; i < size; ++i)
        masked[i] = static_cast<char>(masked[i] ^ key[i % 4]);
}

// The code's value is not checked, and the reason is copied, so the result outlives `payload`.
// Bytes 0x03 0xE8 alone give code 1000 and an empty reason.
std::optional<CloseReason> read_close_payload(std::string_view payload, boost::beast::error_code& ec)
{
    ec = {};
    if (payload.empty())
        return CloseReason{};
    if (payload.size() == 1)
        return failed(ec, websocket::error::bad_close_size);
    return CloseReason{static_cast<std::uint16_t>(big_endian(payload.substr(0, 2))), std::string(payload.substr(2))};
}

// The braces build a string of exactly these two characters: 1000 becomes 0x03 0xE8, which
// read_close_payload turns back into 1000.
std::string close_payload(std::uint16_t code)
{
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

} // namespace tarnholt::bots
