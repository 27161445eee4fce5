// Drives the real client as a player would: starts tarnholt-client on the test's display, finds
// its window, focuses it, types and holds keys through xdotool (XTEST, so SFML sees them as real
// key presses), presses the close button and takes screenshots. Every wait is bounded, so a client
// that hangs fails the test instead of hanging it.
//
// Each test runs on a display of its own (tests/support/with-xvfb): nothing else types into it.
#pragma once

#include <SFML/Graphics/Image.hpp>
#include <SFML/Graphics/Rect.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnholt::ui_test {

// The longest any single wait of these tests lasts before it gives up.
inline constexpr std::chrono::seconds patience{30};

// The directory of the client's font and images, as the client finds it: beside its binary.
std::filesystem::path resources_directory();

// Polls `done` until it holds, at most `patience`; returns whether it held.
bool eventually(const std::function<bool()>& done);

// Standard output or standard error, one entry per line, without the line ends.
using Lines = std::vector<std::string>;

Lines concatenated(const std::vector<Lines>& parts);
// Each line cut to the length of the line in its place in `model`, for lines that end in a
// library's text, such as an error's description; lines beyond the model stay whole.
Lines cut_to(const Lines& lines, const Lines& model);

// What every run prints up to its connection to `host`. The second line, where the program prints
// the address of its bundle, reads "0x..." here and in Client::out.
Lines opening_lines(const std::string& host);
// What a run prints after its game loop when it then shuts down normally.
Lines closing_lines();

struct Finished {
    int exit_status;
    Lines out;
    Lines err; // without SFML's note that Xvfb cannot turn vertical synchronisation on
};

// Where a program's standard output goes: a file the test reads, or a pipe whose reader has gone,
// as `program | head` leaves it once head has ended. Every write to that fails.
enum class Output { kept, reader_gone };

// Where the client's window is tested: moved to the screen's top-left corner, so that window and
// screen coordinates agree, or left where it opened.
enum class Placement { top_left, as_opened };

// A program the test started, its output kept in files. Killed if it still runs at the end.
class Process {
public:
    // Runs `argv` in `environment` ("NAME=value" entries), by default the test's own.
    explicit Process(const std::vector<std::string>& argv);
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            Output output = Output::kept);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Whether it has ended; its exit status is then kept.
    bool ended();
    // Waits until it has ended, at most `patience`: its exit status, or nothing when it still runs.
    std::optional<int> wait();
    // Asks it to stop, as Ctrl-C in a terminal does.
    void interrupt();
    // Its standard output and standard error so far.
    std::string out() const;
    std::string err() const;
    // How many system calls that write (write, writev) it has made so far, as /proc counts them.
    long write_calls() const;

private:
    std::filesystem::path directory; // holds the output files
    pid_t pid;
    std::optional<int> exit_status;
};

// One run of tarnholt-client with `--hostname host`.
class Client {
public:
    // Starts the client and waits until its window is mapped, then places it.
    explicit Client(const std::string& host, Output output = Output::kept, Placement placement = Placement::top_left);

    // Gives the window the input focus and waits until X reports it there.
    void focus();
    // Types `text` on the login screen (the window needs the focus).
    void type(const std::string& text);
    // Presses and releases one key by its X name: "Return", "BackSpace".
    void press(const std::string& key);
    // The window's close button: a WM_DELETE_WINDOW message.
    void close_window();
    // Where the window lies on the screen and its size, as X reports them.
    sf::IntRect geometry();
    // Focuses the window, types `name` and presses Return.
    void log_in(const std::string& name);

    // Standard output so far, the bundle's address masked as in opening_lines.
    Lines out() const;
    // How many system calls that write it has made so far: each flush of requests to the X server is one.
    long write_calls() const { return process.write_calls(); }
    // Both output streams so far, for a failure's message.
    std::string transcript() const;
    // Waits until the client has ended; fails the test when it does not within `patience`.
    Finished wait_for_exit();

private:
    // `others` are the windows of the clients already running.
    Client(const std::string& host, Output output, Placement placement, const Lines& others);

    Process process;
    std::string window; // X window id, in decimal
};

// Keys held down for the whole keyboard, by their X names ("w", "d"), as a player holds them:
// SFML reads them with isKeyPressed. Released at the latest on destruction.
class HeldKeys {
public:
    explicit HeldKeys(std::vector<std::string> keys);
    ~HeldKeys();
    HeldKeys(const HeldKeys&) = delete;
    HeldKeys& operator=(const HeldKeys&) = delete;
    void release();

private:
    std::vector<std::string> keys;
};

// What a window manager with a panel says of the desktop: windows may use `area` of the screen
// (_NET_WORKAREA on the root window).
void set_work_area(sf::IntRect area);

// The whole screen, as `import -window root` captures it.
sf::Image screenshot();

// Takes screenshots until `check` finds nothing wrong with one (it returns an empty text) or
// `patience` is over; returns the last complaint, empty on success. Waits for a frame to show a
// state the client has just reached, whatever the frame rate. The last picture is saved as
// `name`.png in the working directory, for a look when the check fails.
std::string screen_eventually(const std::string& name, const std::function<std::string(const sf::Image&)>& check);

} // namespace tarnholt::ui_test
