// deploy/agones/ agrees with the server: what the fleet declares is what the server speaks.

#include "agones_plan.hpp"
#include "shared_state.hpp"
#include "table.hpp"
#include "tarnholt/protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace agones = tarnholt::server::agones;
using namespace std::chrono_literals;

// The manifest as "path: value" pairs, "spec.template.spec.ports[0].hostPort" -> "50000": block
// mappings, block sequences and flow sequences of plain or quoted scalars, which is all that
// deploy/agones/ uses.
std::map<std::string, std::string> flatten(const std::string& file)
{
    // A file that does not open is only recorded as a failure here; the map comes back empty and
    // the caller's lookups fail next.
    std::ifstream in(std::string(TARNHOLT_DEPLOY) + "/" + file);
    EXPECT_TRUE(in) << file;
    // Without the spaces around it and the quotes.
    auto unquote = [](std::string text) {
        text.erase(0, std::min(text.size(), text.find_first_not_of(' ')));
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        // The size test keeps a lone quote from counting as both ends of a pair.
        if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
            return text.substr(1, text.size() - 2);
        return text;
    };
    // A key or sequence item whose children may follow on deeper lines, with its full path.
    struct Level {
        std::size_t indent;
        std::string path;
    };
    // Innermost level last, so the back is the parent of the line being read.
    std::vector<Level> open;
    // The next index for each sequence, by the sequence's path, so that it survives the closing of
    // the levels between two items.
    std::map<std::string, std::size_t> items;
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
        // Only a # after a space starts a comment, so one inside a word is kept.
        if (const std::size_t comment = line.find(" #"); comment != std::string::npos)
            line.erase(comment);
        const std::size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos || line[first] == '#' || line == "---")
            continue;
        std::size_t indent = first;
        std::string text = line.substr(first);
        // A line closes every level at its own indent or deeper: after "ports:" at 4 with children
        // at 6, a key at 4 becomes a sibling of ports, not its child.
        while (!open.empty() && open.back().indent >= indent)
            open.pop_back();
        std::string parent = open.empty() ? "" : open.back().path;
        if (text.starts_with("- ")) {
            const std::string item = parent + "[" + std::to_string(items[parent]++) + "]";
            text.erase(0, 2);
            indent += 2;
            // With a dash at column 6 the item's keys stand at 8 and the level is stored as 7: the
            // keys at 8 stay inside it, and the next dash at 6 closes it. The dash must be
            // indented deeper than the sequence's key, since an equal indent would already have
            // closed that key.
            open.push_back({indent - 1, item});
            parent = item;
            if (text.find(':') == std::string::npos) {
                values[item] = unquote(text);
                continue;
            }
        }
        // The first colon splits the line, so a value may hold further colons but a key may not.
        const std::size_t colon = text.find(':');
        const std::string path = (parent.empty() ? "" : parent + ".") + text.substr(0, colon);
        const std::string value = unquote(text.substr(colon + 1));
        if (value.empty()) {
            open.push_back({indent, path});
        } else if (value.front() == '[' && value.back() == ']') {
            const std::string list = value.substr(1, value.size() - 2);
            std::size_t index = 0;
            // The last piece has no comma and ends at the list's size, which puts `at` one past it
            // and ends the loop. "[a, b]" under path p gives p[0] = a and p[1] = b.
            for (std::size_t at = 0; at < list.size();) {
                const std::size_t end = std::min(list.find(',', at), list.size());
                values[path + "[" + std::to_string(index++) + "]"] = unquote(list.substr(at, end - at));
                at = end + 1;
            }
        } else {
            values[path] = value;
        }
    }
    return values;
}

// A missing path is recorded as a failure and read as 0, so the test goes on to its other checks;
// a value that does not start with a number makes stol throw.
long number(const std::map<std::string, std::string>& manifest, const std::string& path)
{
    const auto found = manifest.find(path);
    EXPECT_NE(found, manifest.end()) << path;
    return found == manifest.end() ? 0 : std::stol(found->second);
}

// A Fleet's template holds a GameServer, whose own template holds the pod, hence the two nested
// specs.
const std::string pod = "spec.template.spec.template.spec.";

TEST(AgonesManifests, TheFleetServesThePortTheClientJoins)
{
    const auto fleet = flatten("fleet.yaml");
    const std::string port = "spec.template.spec.ports[0].";
    // at() throws on a missing path, which ends this test as failed.
    EXPECT_EQ(fleet.at(port + "portPolicy"), "Static");
    EXPECT_EQ(number(fleet, port + "containerPort"), tarnholt::protocol::port);
    EXPECT_EQ(number(fleet, port + "hostPort"), tarnholt::protocol::port);
    EXPECT_EQ(fleet.at(port + "protocol"), "TCP");
    EXPECT_FALSE(fleet.contains("spec.template.spec.ports[1].name")) << "one port only";
}

TEST(AgonesManifests, TheFleetDeclaresTheListAndTheCounterTheServerKeeps)
{
    const auto fleet = flatten("fleet.yaml");
    // The paths are built from the server's own constants, so a rename on one side alone fails
    // here.
    const std::string games = "spec.template.spec.lists." + std::string(agones::games_list) + ".capacity";
    const std::string players = "spec.template.spec.counters." + std::string(agones::players_counter) + ".capacity";
    EXPECT_GT(number(fleet, games), 0);
    EXPECT_EQ(number(fleet, players), static_cast<long>(tarnholt::server::ServerOptions{}.max_connections))
        << "as many players as the server takes connections";

    const auto autoscaler = flatten("fleetautoscaler.yaml");
    EXPECT_EQ(autoscaler.at("spec.fleetName"), fleet.at("metadata.name"));
    EXPECT_EQ(autoscaler.at("spec.policy.type"), "List");
    EXPECT_EQ(autoscaler.at("spec.policy.list.key"), agones::games_list);
    const long buffer = number(autoscaler, "spec.policy.list.bufferSize");
    EXPECT_GT(buffer, 0);
    EXPECT_LE(buffer, number(fleet, games)) << "a buffer that one server can hold";
    // Capacity is counted in games, not servers: with 10 games a server, a minimum of 20 means two
    // servers, while 25 would leave a remainder of 5.
    EXPECT_EQ(number(autoscaler, "spec.policy.list.minCapacity") % number(fleet, games), 0) << "whole servers";
    EXPECT_EQ(number(autoscaler, "spec.policy.list.maxCapacity") % number(fleet, games), 0) << "whole servers";
}

TEST(AgonesManifests, HealthSettingsLeaveRoomForLostPings)
{
    const auto fleet = flatten("fleet.yaml");
    const auto period = std::chrono::seconds(number(fleet, "spec.template.spec.health.periodSeconds"));
    const long threshold = number(fleet, "spec.template.spec.health.failureThreshold");
    EXPECT_GT(number(fleet, "spec.template.spec.health.initialDelaySeconds"), 0);
    // Every period sees at least two pings, each ending within its limit before the next.
    EXPECT_GE(period, 2 * agones::ping_period);
    EXPECT_LT(agones::request_limit, agones::ping_period);
    // One failed period alone must not be enough to mark the server unhealthy.
    EXPECT_GE(threshold, 2);
}

TEST(AgonesManifests, TheGracePeriodOutlastsTheDrain)
{
    const auto fleet = flatten("fleet.yaml");
    // On SIGTERM every connection is closed within the close timeout, the stop waits one second
    // more for them, and the log gets one second to be written out.
    const auto drain = tarnholt::server::ServerOptions{}.close_timeout + 2s;
    // Strictly longer, because Kubernetes kills the container when the grace period ends: a close
    // timeout of 5 s would make the drain 7 s and need at least 8.
    EXPECT_GT(std::chrono::seconds(number(fleet, pod + "terminationGracePeriodSeconds")), drain);
}

// Agones tries the selectors in order, so their positions are checked along with their contents:
// the server that already has the game, then one in use with room, then an unused one.
TEST(AgonesManifests, TheAllocationFindsTheGamesServerThenOneWithRoom)
{
    const auto allocation = flatten("allocation.yaml");
    const auto fleet = flatten("fleet.yaml");
    auto check = [&](std::size_t i, const std::string& state, const std::string& key, const std::string& value,
                     std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        const std::string selector = "spec.selectors[" + std::to_string(i) + "].";
        // The label's own dots and slash stay in the path as they are, since flatten only joins
        // keys.
        EXPECT_EQ(allocation.at(selector + "matchLabels.agones.dev/fleet"), fleet.at("metadata.name"));
        EXPECT_EQ(allocation.at(selector + "gameServerState"), state);
        EXPECT_EQ(allocation.at(selector + "lists." + std::string(agones::games_list) + "." + key), value);
    };
    check(0, "Allocated", "containsValue", "GAME_ID");
    check(1, "Allocated", "minAvailable", "1");
    check(2, "Ready", "minAvailable", "1");
    EXPECT_FALSE(allocation.contains("spec.selectors[3].gameServerState"));
    // The allocation adds the id to the chosen server's list, which is what lets the first
    // selector find that server next time.
    EXPECT_EQ(allocation.at("spec.lists." + std::string(agones::games_list) + ".addValues[0]"), "GAME_ID");
}

} // namespace
