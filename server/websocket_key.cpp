#include "websocket_key.hpp"

namespace tarnholt::server {

bool is_valid_websocket_key(std::string_view key)
{
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 16 bytes are 128 bits: the 22nd character carries two bits of data and four of padding.
    constexpr std::string_view last_characters = "AQgw";
    if (key.size() != 24 || !key.ends_with("=="))
        return false;
    for (std::size_t i = 0; i < 21; ++i)
        if (alphabet.find(key[i]) == std::string_view::npos)
            return false;
    return last_characters.find(key[21]) != std::string_view::npos;
}

} // namespace tarnholt::server
