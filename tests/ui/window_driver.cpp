/*
 * Starts the client and small helper programs as child processes, and plays the user by sending
 * window and key events through xdotool. Process owns one child and a temporary directory with its
 * output; Client wraps one Process and the id of its window, and the short tools go through run or
 * must_run. Typed and held keys carry no window id, so the client needs the focus before them.
 * Anything that takes time is polled through eventually, which gives up after one common limit.
 */
#include "window_driver.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace tarnholt::ui_test {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(50);
// xdotool takes this as a regular expression; the anchors keep out windows whose title merely
// contains the name.
constexpr char window_title[] = "^Tarnholt Game Client$";
constexpr char vsync_notice[] = "Setting vertical sync not supported";

std::string read_file(const std::filesystem::path& path)
{
    // A file that does not exist reads as empty text, which is what out() gives when standard
    // output went to a pipe.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

Lines lines_of(const std::string& text)
{
    Lines lines;
    std::istringstream stream(text);
    // A last line without a newline still counts, a final newline adds no empty line, and empty
    // text gives no lines.
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> inherited_environment()
{
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable)
        variables.emplace_back(*variable);
    return variables;
}

// The test's environment with keep_libraries_loaded preloaded, for the client.
std::vector<std::string> client_environment()
{
    // The preloaded library comes ahead of the sanitizer runtime, which would refuse to start.
    std::string asan_options = "verify_asan_link_order=0";
    std::vector<std::string> variables;
    for (const std::string& variable : inherited_environment()) {
        // Inherited options are kept and ours goes last, so that it wins: "a=1" becomes
        // "a=1:verify_asan_link_order=0". An inherited LD_PRELOAD is dropped in favour of the one
        // added below.
        if (variable.starts_with("ASAN_OPTIONS="))
            asan_options = variable.substr(variable.find('=') + 1) + ":" + asan_options;
        else if (!variable.starts_with("LD_PRELOAD="))
            variables.push_back(variable);
    }
    variables.push_back("ASAN_OPTIONS=" + asan_options);
    variables.push_back(std::string("LD_PRELOAD=") + KEEP_LIBRARIES_LOADED);
    return variables;
}

// Pointers to the texts of `strings`, ended by a null pointer, as exec takes them.
std::vector<char*> c_array(const std::vector<std::string>& strings)
{
    // The pointers borrow from `strings`, which must outlive them unchanged. The cast only
    // satisfies the signature of posix_spawn, which does not write to the texts.
    std::vector<char*> pointers;
    for (const std::string& text : strings)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

struct CommandResult {
    int exit_status;
    std::string out;
    std::string err;
};

// Runs a short helper program (xdotool, import, close-window) to its end.
CommandResult run(const std::vector<std::string>& argv)
{
    Process process(argv);
    const std::optional<int> status = process.wait();
    if (!status)
        throw std::runtime_error(argv[0] + " did not finish");
    // The output is read before `process` is destroyed, because its destructor deletes the files.
    return {*status, process.out(), process.err()};
}

// The ids of the clients' windows on the display.
Lines client_windows()
{
    // The exit status is deliberately not looked at: a search without a match is an empty list
    // here, not an error.
    return lines_of(run({"xdotool", "search", "--onlyvisible", "--name", window_title}).out);
}

// Runs a helper program that must succeed.
void must_run(const std::vector<std::string>& argv)
{
    // The message names argv[1], so a command needs at least one argument.
    const CommandResult result = run(argv);
    if (result.exit_status != 0)
        throw std::runtime_error(argv[0] + " " + argv.at(1) + " failed: " + result.err);
}

} // namespace

Lines concatenated(const std::vector<Lines>& parts)
{
    Lines all;
    for (const Lines& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Lines cut_to(const Lines& lines, const Lines& model)
{
    // Only lines with a counterpart are shortened, so surplus or absent lines still show up in a
    // comparison. "abcdef" against "abc" becomes "abc"; a line already shorter stays as it is.
    Lines cut = lines;
    for (std::size_t i = 0; i < cut.size() && i < model.size(); ++i)
        cut[i].resize(std::min(cut[i].size(), model[i].size()));
    return cut;
}

Lines opening_lines(const std::string& host)
{
    // The second line is the placeholder that Client::out puts in place of a hexadecimal number.
    return {
        "Initializing game",
        "0x...",
        "The resource path is " + resources_directory().string() + "/",
        "GameClient initialized",
        "Set the hostname is " + host,
    };
}

Lines closing_lines()
{
    return {
        "Disconnecting now ...",
        "Received signal to terminate client...",
        "Received signal to terminate client...",
    };
}

std::filesystem::path resources_directory()
{
    // Resolving symbolic links first finds the resources beside the real executable; canonical
    // throws if there is no such file.
    return std::filesystem::canonical(TARNHOLT_CLIENT).parent_path() / "resources";
}

bool eventually(const std::function<bool()>& done)
{
    // `done` runs at least once, and the time is checked only between calls, so a slow call can
    // overrun the limit. An exception from `done` passes through and ends the wait, which the
    // Client constructor relies on.
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(poll_interval);
    }
    return true;
}

Process::Process(const std::vector<std::string>& argv) : Process(argv, inherited_environment()) {}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment, Output output)
{
    char directory_template[] = "/tmp/tarnholt-ui-process.XXXXXX";
    // mkdtemp fills in the X's in place, hence the writable array. Each process gets its own
    // directory, so outputs never mix.
    directory = mkdtemp(directory_template);
    // Both ends close on exec, so that no other program inherits them; the child gets the writing
    // end as its standard output, and no one ever holds the reading end once this returns.
    int pipe_ends[2] = {-1, -1};
    if (output == Output::reader_gone && pipe2(pipe_ends, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads its input gets end of file at once instead of waiting on the test's
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicate made by dup2 does not inherit close-on-exec, so the child's standard output
    // survives while both original ends close.
    if (output == Output::reader_gone)
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (directory / "out").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (directory / "err").c_str(), O_WRONLY | O_CREAT, 0644);
    // posix_spawnp looks the program up in PATH, so "xdotool" is enough, and it returns the error
    // number instead of setting errno.
    const int failure = posix_spawnp(&pid, argv.at(0).c_str(), &actions, nullptr, c_array(argv).data(),
                                     c_array(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    // This process must let go of its own reading end too, or the child's writes would go into the
    // pipe instead of failing. Without a pipe both ends are -1.
    for (const int end : pipe_ends)
        if (end >= 0)
            close(end);
    // The destructor does not run for a constructor that throws, so the directory is removed here.
    if (failure != 0) {
        std::filesystem::remove_all(directory);
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

Process::~Process()
{
    // A child already reaped must not be signalled, as its pid may belong to another process by
    // now. Waiting after the kill leaves no zombie and no writer in the directory being removed.
    if (!ended()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(directory);
}

bool Process::ended()
{
    int status = 0;
    // A child can be reaped only once, so its status is stored and later calls skip waitpid. Death
    // by a signal is reported as a shell does: SIGINT, number 2, gives 130.
    if (!exit_status && waitpid(pid, &status, WNOHANG) == pid)
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status.has_value();
}

std::optional<int> Process::wait()
{
    // When time runs out the result is empty and the child is still running; the destructor then
    // kills it.
    eventually([&] { return ended(); });
    return exit_status;
}

void Process::interrupt()
{
    if (!ended())
        kill(pid, SIGINT);
}

std::string Process::out() const
{
    return read_file(directory / "out");
}

std::string Process::err() const
{
    return read_file(directory / "err");
}

long Process::write_calls() const
{
    // Lines such as "syscw: 1234", the count of write and writev calls.
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    // The text is read as pairs of a name and a number. The kernel removes the entry once the
    // child is reaped, so the count must be taken before ended() or wait() has seen the end;
    // afterwards this throws.
    for (std::string field; io >> field;) {
        long value = 0;
        io >> value;
        if (field == "syscw:")
            return value;
    }
    throw std::runtime_error("no count of write calls in /proc/" + std::to_string(pid) + "/io");
}

// The window carries no process id: this client's is the one that was not there before.
Client::Client(const std::string& host, Output output, Placement placement)
    : Client(host, output, placement, client_windows())
{
}

// `others` was collected by the delegating constructor before `process` starts, so the new window
// cannot be among them.
Client::Client(const std::string& host, Output output, Placement placement, const Lines& others)
    : process({TARNHOLT_CLIENT, "--hostname", host}, client_environment(), output)
{
    const bool found = eventually([&] {
        // Throwing from inside the poll reports a crash at once, with the client's output, instead
        // of after the full wait.
        if (process.ended())
            throw std::runtime_error("the client ended before its window appeared:\n" + transcript());
        for (const std::string& id : client_windows())
            if (std::find(others.begin(), others.end(), id) == others.end())
                window = id;
        return !window.empty();
    });
    // The exception destroys the finished `process` member, which kills the client.
    if (!found)
        throw std::runtime_error("the client's window did not appear");
    // At the origin, window and screen coordinates coincide, so a full-sized window can be
    // compared with a screenshot directly.
    if (placement == Placement::top_left)
        must_run({"xdotool", "windowmove", window, "0", "0"});
}

void Client::focus()
{
    must_run({"xdotool", "windowfocus", window});
    // The focus changes some time after the request. Keys sent too early would reach another
    // window, so this waits until the id reported, which ends in a newline, is ours.
    if (!eventually([&] { return run({"xdotool", "getwindowfocus"}).out == window + "\n"; }))
        throw std::runtime_error("the client's window did not get the focus");
}

void Client::type(const std::string& text)
{
    must_run({"xdotool", "type", text});
}

void Client::press(const std::string& key)
{
    must_run({"xdotool", "key", key});
}

void Client::close_window()
{
    // The window is addressed by its id, so this works without the focus.
    must_run({CLOSE_WINDOW, window});
}

void Client::log_in(const std::string& name)
{
    focus();
    type(name);
    press("Return");
}

sf::IntRect Client::geometry()
{
    // Lines such as "X=3", "WIDTH=1360".
    std::map<std::string, int> values;
    // "WIDTH=1360" is split at position 5 into WIDTH and 1360. The tool's exit status is not
    // checked: without output all four values are 0, so a caller can simply poll again.
    for (const std::string& line : lines_of(run({"xdotool", "getwindowgeometry", "--shell", window}).out))
        if (const std::size_t equals = line.find('='); equals != std::string::npos)
            values[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
    return {values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

Lines Client::out() const
{
    Lines lines = lines_of(process.out());
    // The number differs between runs, so "0x7f3a" becomes "0x..." to allow exact comparison. A
    // bare "0x" or any other text in that place is left alone and shows up as a difference.
    if (lines.size() > 1 && lines[1].starts_with("0x") && lines[1].size() > 2
        && lines[1].find_first_not_of("0123456789abcdef", 2) == std::string::npos)
        lines[1] = "0x...";
    return lines;
}

std::string Client::transcript() const
{
    // The two streams are joined one after the other, not interleaved in time.
    return process.out() + process.err();
}

Finished Client::wait_for_exit()
{
    // The output is read only after the end, so it is complete.
    const std::optional<int> status = process.wait();
    if (!status)
        throw std::runtime_error("the client did not end; its output so far:\n" + transcript());
    Lines err = lines_of(process.err());
    // Whether the notice appears depends on the display's driver, not on the client's behaviour;
    // only lines equal to it are removed.
    std::erase(err, vsync_notice);
    return {*status, out(), err};
}

HeldKeys::HeldKeys(std::vector<std::string> keys_) : keys(std::move(keys_))
{
    for (const std::string& key : keys)
        must_run({"xdotool", "keydown", key});
}

HeldKeys::~HeldKeys()
{
    // An exception leaving a destructor would terminate the whole test program.
    try {
        release();
    } catch (...) {
        // The display is going away with the test; nothing is left to release.
    }
}

void HeldKeys::release()
{
    for (const std::string& key : keys)
        must_run({"xdotool", "keyup", key});
    // With the list empty, the destructor does nothing after an explicit release. If a keyup
    // throws, the list stays whole and the destructor tries every key again.
    keys.clear();
}

void set_work_area(sf::IntRect area)
{
    // The property holds four 32-bit cardinals, left, top, width and height, as in "0,0,1366,728".
    // It sits on the root window, so it outlasts this call and must be set before the client that
    // should see it starts.
    must_run({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
              std::to_string(area.left) + "," + std::to_string(area.top) + "," + std::to_string(area.width) + ","
                  + std::to_string(area.height)});
}

sf::Image screenshot()
{
    char name_template[] = "/tmp/tarnholt-ui-screen.XXXXXX.png";
    // The 4 is the length of ".png", which has to follow the X's so that import picks the format
    // from the name.
    const int file = mkstemps(name_template, 4);
    close(file);
    must_run({"import", "-window", "root", name_template});
    sf::Image picture;
    const bool loaded = picture.loadFromFile(name_template);
    // The file is deleted before the result is checked, so an unreadable picture leaves nothing
    // behind.
    std::filesystem::remove(name_template);
    if (!loaded)
        throw std::runtime_error("cannot read the screenshot");
    return picture;
}

std::string screen_eventually(const std::string& name, const std::function<std::string(const sf::Image&)>& check)
{
    // Both live outside the poll so that the last attempt survives it: its picture is saved
    // whether or not the check passed, and its complaint is returned, empty on success.
    sf::Image picture;
    std::string complaint;
    eventually([&] {
        picture = screenshot();
        complaint = check(picture);
        return complaint.empty();
    });
    picture.saveToFile(name + ".png");
    return complaint;
}

} // namespace tarnholt::ui_test
