// The bots' frames as bytes: what they write, what they take from a server's frame header, and the
// messages and control frames the reader takes from a server's bytes, however the reads split them.

#include "frame_reader.hpp"
#include "frames.hpp"
#include "table.hpp"

#include <boost/beast/websocket/error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace tarnholt::bots;
namespace websocket = boost::beast::websocket;
using websocket::error;

// An incomplete header: no header and no error.
constexpr std::nullopt_t more = std::nullopt;

TEST(ReadServerFrameHeader, Cases)
{
    struct Header {
        bool fin;
        Opcode opcode;
        std::size_t header_size;
        std::size_t payload_size;
    };
    const auto check = [](const std::string& bytes, std::optional<Header> expected, std::optional<error> fault = {},
                           std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        boost::beast::error_code ec;
        const std::optional<FrameHeader> header = read_server_frame_header(bytes, ec);
        EXPECT_EQ(ec, fault ? boost::beast::error_code(*fault) : boost::beast::error_code()) << ec.message();
        if (expected)
            EXPECT_EQ(header,
                (FrameHeader{expected->fin, expected->opcode, expected->header_size, expected->payload_size}));
        else
            EXPECT_EQ(header, std::nullopt);
    };
    const auto fails = [&check](const std::string& bytes, error fault,
                           std::source_location where = std::source_location::current()) {
        check(bytes, std::nullopt, fault, where);
    };

    // Lengths in 7, 16 and 64 bits, each at its edges.
    check("\x81\x05"s, Header{true, Opcode::text, 2, 5});
    check("\x82\x00"s, Header{true, Opcode::binary, 2, 0});
    check("\x81\x7d"s, Header{true, Opcode::text, 2, 125});
    check("\x81\x7e\x00\x7e"s, Header{true, Opcode::text, 4, 126});
    check("\x81\x7e\xff\xff"s, Header{true, Opcode::text, 4, 65535});
    check("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s, Header{true, Opcode::text, 10, 65536});
    check("\x81\x7f\x00\x00\x00\x00\x01\x00\x00\x00"s, Header{true, Opcode::text, 10, max_message_size});
    // A message in fragments, and the control frames that may come between them.
    check("\x01\x04"s, Header{false, Opcode::text, 2, 4});
    check("\x00\x04"s, Header{false, Opcode::continuation, 2, 4});
    check("\x80\x03"s, Header{true, Opcode::continuation, 2, 3});
    check("\x89\x7d"s, Header{true, Opcode::ping, 2, 125});
    check("\x8a\x00"s, Header{true, Opcode::pong, 2, 0});
    check("\x88\x02"s, Header{true, Opcode::close, 2, 2});
    // The payload does not have to be there yet; the header does.
    check("\x81\x05unfinished"s, Header{true, Opcode::text, 2, 5});
    check(""s, more);
    check("\x81"s, more);
    check("\x81\x7e"s, more);
    check("\x81\x7e\x01"s, more);
    check("\x81\x7f\x00\x00\x00\x00\x00\x01\x00"s, more);

    fails("\xc1\x00"s, error::bad_reserved_bits);
    fails("\xa1\x00"s, error::bad_reserved_bits);
    fails("\x91\x00"s, error::bad_reserved_bits);
    fails("\x83\x00"s, error::bad_opcode);
    fails("\x87\x00"s, error::bad_opcode);
    fails("\x8b\x00"s, error::bad_opcode);
    fails("\x8f\x00"s, error::bad_opcode);
    // Only clients mask.
    fails("\x81\x85\x01\x02\x03\x04"s, error::bad_masked_frame);
    fails("\x81\x80"s, error::bad_masked_frame);
    fails("\x09\x00"s, error::bad_control_fragment);
    fails("\x08\x02"s, error::bad_control_fragment);
    fails("\x89\x7e\x00\x7e"s, error::bad_control_size);
    fails("\x88\x7f"s, error::bad_control_size);
    // Each length in its shortest form only.
    fails("\x81\x7e\x00\x7d"s, error::bad_size);
    fails("\x81\x7e\x00\x00"s, error::bad_size);
    fails("\x81\x7f\x00\x00\x00\x00\x00\x00\xff\xff"s, error::bad_size);
    fails("\x81\x7f\x00\x00\x00\x00\x01\x00\x00\x01"s, error::message_too_big);
    fails("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x00"s, error::message_too_big);
    fails("\x81\x7f\xff\xff\xff\xff\xff\xff\xff\xff"s, error::message_too_big);
    // A fault shows as soon as its byte is there.
    fails("\x81\x85"s, error::bad_masked_frame);
    fails("\xc1"s, error::bad_reserved_bits);
}

TEST(AppendClientFrame, Cases)
{
    const auto check = [](Opcode opcode, const std::string& payload, std::uint32_t key, const std::string& expected,
                           std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        std::string out = "before";
        append_client_frame(out, opcode, payload, key);
        EXPECT_EQ(out, "before" + expected);
    };
    // 'u' ^ 0x01, 'p' ^ 0x02
    check(Opcode::text, "up", 0x01020304, "\x81\x82\x01\x02\x03\x04\x74\x72"s);
    // The key's bytes go round: the fifth byte is masked with the first.
    check(Opcode::text, "aaaaa", 0x00ff0f01, "\x81\x85\x00\xff\x0f\x01\x61\x9e\x6e\x60\x61"s);
    check(Opcode::pong, "", 0xdeadbeef, "\x8a\x80\xde\xad\xbe\xef"s);
    check(Opcode::close, close_payload(1000), 0, "\x88\x82\x00\x00\x00\x00\x03\xe8"s);
    // With a key of zeros the payload shows as it is, after the 16- or 64-bit length.
    check(Opcode::text, std::string(126, 'x'), 0, "\x81\xfe\x00\x7e\x00\x00\x00\x00"s + std::string(126, 'x'));
    check(Opcode::text, std::string(65535, 'x'), 0, "\x81\xfe\xff\xff\x00\x00\x00\x00"s + std::string(65535, 'x'));
    check(Opcode::binary, std::string(65536, 'x'), 0,
        "\x82\xff\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"s + std::string(65536, 'x'));
}

TEST(ReadClosePayload, Cases)
{
    const auto check = [](const std::string& payload, std::optional<CloseReason> expected, std::optional<error> fault = {},
                           std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        boost::beast::error_code ec;
        EXPECT_EQ(read_close_payload(payload, ec), expected);
        EXPECT_EQ(ec, fault ? boost::beast::error_code(*fault) : boost::beast::error_code());
    };
    check("", CloseReason{0, ""});
    check("\x03\xe8"s, CloseReason{1000, ""});
    check("\x03\xe9going away"s, CloseReason{1001, "going away"});
    check("\x0f\xa0\x00"s, CloseReason{4000, "\0"s});
    check("\x03"s, std::nullopt, error::bad_close_size);
}

// What the reader gave, in order: a message or control frame as "text:payload", then the error
// that stopped it, if any.
std::vector<std::string> read_all(FrameReader& reader, const std::vector<std::string>& reads, std::size_t piece)
{
    std::vector<std::string> seen;
    for (const std::string& bytes : reads)
        for (std::size_t at = 0; at < bytes.size();) {
            const std::span<char> room = reader.room();
            const std::size_t size = std::min({piece, room.size(), bytes.size() - at});
            std::copy_n(bytes.data() + at, size, room.data());
            reader.received(size);
            at += size;
            boost::beast::error_code ec;
            while (const std::optional<Incoming> incoming = reader.next(ec)) {
                const char* names[] = {"continuation", "text", "binary", "", "", "", "", "", "close", "ping", "pong"};
                seen.push_back(names[static_cast<int>(incoming->opcode)] + ":"s + std::string(incoming->payload));
            }
            if (ec) {
                seen.push_back(ec.message());
                return seen;
            }
        }
    return seen;
}

TEST(FrameReader, Cases)
{
    // Each case is read as its reads come, then again a byte at a time: the result is the same.
    const auto check = [](const std::vector<std::string>& reads, const std::vector<std::string>& expected,
                           std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        for (const std::size_t piece : {std::string::npos, std::size_t{1}}) {
            FrameReader reader;
            EXPECT_EQ(read_all(reader, reads, piece), expected) << "in pieces of " << piece;
        }
    };
    const std::string big(70000, 'x');
    const std::string bad_data = boost::beast::error_code(error::bad_data_frame).message();

    check({"\x81\x05hello"s}, {"text:hello"});
    check({"\x82\x00"s}, {"binary:"});
    check({"\x81\x02up\x81\x04" "down\x8a\x00"s}, {"text:up", "text:down", "pong:"});
    check({"\x81\x05he"s, "llo\x81"s, "\x01!"s}, {"text:hello", "text:!"});
    // A message in fragments comes out once, whole; control frames between them come out as they come.
    check({"\x01\x03" "abc\x89\x02hi"s, "\x00\x01" "d\x80\x02" "ef"s}, {"ping:hi", "text:abcdef"});
    check({"\x02\x01" "a\x80\x01" "b"s}, {"binary:ab"});
    check({"\x88\x0a\x03\xe9going"s, "..."s}, {"close:\x03\xe9going..."s});
    // More than the reader's first room, in one frame and in fragments.
    check({"\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70"s + big}, {"text:" + big});
    check({"\x01\x7e\x10\x00"s + big.substr(0, 4096) + "\x80\x7e\x10\x00"s + big.substr(0, 4096) + "\x81\x01!"s},
        {"text:" + big.substr(0, 8192), "text:!"});
    // What breaks the protocol ends the reading, after what came before it.
    check({"\x81\x01" "a\x81\x81\x00\x00\x00\x00" "b"s}, {"text:a", boost::beast::error_code(error::bad_masked_frame).message()});
    check({"\x01\x01" "a\x81\x01" "b"s}, {bad_data});
    check({"\x01\x01" "a\x02\x01" "b"s}, {bad_data});
    check({"\x80\x01" "a"s}, {boost::beast::error_code(error::bad_continuation).message()});
    check({"\x81\x01" "a\x00\x01" "b"s}, {"text:a", boost::beast::error_code(error::bad_continuation).message()});
}

TEST(FrameReader, AMessageInFragmentsStaysWithinTheLargestSize)
{
    FrameReader reader;
    const std::string first = "\x01\x7f\x00\x00\x00\x00\x01\x00\x00\x00"s + std::string(max_message_size, 'x');
    EXPECT_EQ(read_all(reader, {first, "\x80\x01y"s}, std::string::npos),
        std::vector<std::string>{boost::beast::error_code(error::message_too_big).message()});
}

} // namespace
