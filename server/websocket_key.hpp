// The one check on an opening handshake that the WebSocket library leaves out.
#pragma once

#include <string_view>

namespace tarnholt::server {

// Whether a Sec-WebSocket-Key is the base64 encoding of exactly 16 bytes: 22 characters of the
// base64 alphabet, the last of them one whose lower four bits are zero, then "==".
bool is_valid_websocket_key(std::string_view key);

} // namespace tarnholt::server
