// scripted-allocator: the agones-allocator service as a test needs it, written from Agones'
// documentation. It takes POST /gameserverallocation with an AllocationRequest in JSON, checks that
// it is the request for one game id that deploy/agones/allocation.yaml describes, and answers what
// it was told to: an AllocationResponse with the given address, or an error as Agones' gateway
// writes them ({"code":8,"message":"there is no available GameServer to allocate"} with 429 when no
// server has room). A request of another shape is answered 400.
//
//   scripted-allocator --listen ADDR:PORT [--tls CERT KEY CA] (--answer ADDRESS [PORT] | --error STATUS CODE MESSAGE)
//
// With --tls it asks every client for a certificate signed by CA, as the real service does, and
// refuses the handshake without one. Writes one line per request on standard output, the request's
// body and the status of the answer, and serves one connection at a time until SIGINT or SIGTERM.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = net::ip::tcp;

struct Script {
    tcp::endpoint listen;
    std::optional<std::vector<std::string>> tls; // certificate, key, CA
    std::string address;
    unsigned port = 50000;
    unsigned status = 200;
    int code = 0;
    std::string message;
};

const std::string fleet = "tarnholt";

// What is wrong with the request for one game, or nothing.
std::optional<std::string> mistake(const json::value& request)
{
    const json::object* body = request.if_object();
    if (!body || !body->contains("namespace") || !body->at("namespace").is_string())
        return "no namespace";
    const json::value* add = nullptr;
    boost::system::error_code ec;
    if (!(add = request.find_pointer("/lists/games/addValues", ec)) || !add->is_array() || add->as_array().size() != 1
        || !add->as_array()[0].is_string())
        return "lists.games.addValues is not one game id";
    const json::value& id = add->as_array()[0];
    auto selector = [&](const char* state, const char* list_key, const json::value& list_value) {
        json::object list{{list_key, list_value}};
        return json::value{{"matchLabels", {{"agones.dev/fleet", fleet}}}, {"gameServerState", state},
            {"lists", {{"games", list}}}};
    };
    const json::array wanted{selector("ALLOCATED", "containsValue", id), selector("ALLOCATED", "minAvailable", "1"),
        selector("READY", "minAvailable", "1")};
    const json::value* selectors = body->if_contains("gameServerSelectors");
    if (!selectors || *selectors != json::value(wanted))
        return "gameServerSelectors are not the game's server, then one with room: want " + json::serialize(wanted);
    return std::nullopt;
}

template <class Stream>
void serve(Stream& stream, const Script& script)
{
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code ec;
    http::read(stream, buffer, request, ec);
    if (ec)
        return;
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    auto error = [&](unsigned status, int code, const std::string& message) {
        response.result(status);
        response.body() = json::serialize(json::object{{"code", code}, {"message", message}, {"details", json::array{}}});
    };
    const json::value body = json::parse(request.body(), ec);
    std::optional<std::string> wrong;
    if (request.method() != http::verb::post || request.target() != "/gameserverallocation")
        error(404, 5, "Not Found");
    else if (ec)
        error(400, 3, "invalid character in JSON");
    else if ((wrong = mistake(body)))
        error(400, 3, *wrong);
    else if (script.status != 200)
        error(script.status, script.code, script.message);
    else
        response.body() = json::serialize(json::object{{"gameServerName", "tarnholt-7xq2m-k4p9z"},
            {"ports", json::array{{{"name", "game"}, {"port", script.port}}}}, {"address", script.address},
            {"addresses", json::array{{{"type", "InternalIP"}, {"address", script.address}}}},
            {"nodeName", "node-2"}, {"source", "local"},
            {"metadata", {{"labels", {{"agones.dev/fleet", fleet}}}, {"annotations", json::object{}}}}});
    response.prepare_payload();
    std::cout << request.method_string() << ' ' << request.target() << ' ' << request.body() << ' '
              << response.result_int() << std::endl;
    http::write(stream, response, ec);
}

Script parse(int argc, char** argv)
{
    Script script;
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto need = [&](std::size_t i, std::size_t n) {
        if (i + n >= args.size() + 1)
            throw std::invalid_argument(args[i - 1] + " needs " + std::to_string(n) + " values");
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--listen") {
            need(i + 1, 1);
            const std::string& text = args[++i];
            const std::size_t colon = text.rfind(':');
            script.listen = {net::ip::make_address(text.substr(0, colon)),
                static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)))};
        } else if (args[i] == "--tls") {
            need(i + 1, 3);
            script.tls = {args[i + 1], args[i + 2], args[i + 3]};
            i += 3;
        } else if (args[i] == "--answer") {
            need(i + 1, 1);
            script.address = args[++i];
            if (i + 1 < args.size() && args[i + 1].find_first_not_of("0123456789") == std::string::npos)
                script.port = static_cast<unsigned>(std::stoul(args[++i]));
        } else if (args[i] == "--error") {
            need(i + 1, 3);
            script.status = static_cast<unsigned>(std::stoul(args[i + 1]));
            script.code = std::stoi(args[i + 2]);
            script.message = args[i + 3];
            i += 3;
        } else {
            throw std::invalid_argument("unknown argument " + args[i]);
        }
    }
    return script;
}

} // namespace

int main(int argc, char** argv)
{
    Script script;
    try {
        script = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "scripted-allocator: " << e.what() << '\n';
        return 2;
    }
    net::io_context ioc;
    ssl::context tls(ssl::context::tls_server);
    if (script.tls) {
        tls.use_certificate_chain_file((*script.tls)[0]);
        tls.use_private_key_file((*script.tls)[1], ssl::context::pem);
        tls.load_verify_file((*script.tls)[2]);
        tls.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
    tcp::acceptor acceptor(ioc, script.listen);
    // A signal ends the accept below: the test stops the allocator with SIGTERM.
    std::signal(SIGTERM, [](int) { std::_Exit(0); });
    std::signal(SIGINT, [](int) { std::_Exit(0); });
    for (;;) {
        tcp::socket socket = acceptor.accept();
        // A client that stalls cannot hold the allocator for long.
        const timeval limit{5, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (!script.tls) {
            serve(socket, script);
            continue;
        }
        beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
        beast::error_code ec;
        stream.handshake(ssl::stream_base::server, ec);
        if (ec) {
            std::cout << "TLS handshake refused: " << ec.message() << std::endl;
            continue;
        }
        serve(stream, script);
        stream.shutdown(ec);
    }
}
