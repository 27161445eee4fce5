// Asio's TLS sources, compiled once as asio_beast/ compiles the rest of Asio (see CMakeLists.txt).
#include <boost/asio/ssl/impl/src.hpp>
