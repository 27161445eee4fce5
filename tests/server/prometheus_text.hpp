// A reader of the Prometheus text exposition format, strict enough to catch what a scraper would
// reject: every sample belongs to a family announced by # HELP and # TYPE, labels are quoted, values
// are numbers, and a histogram's buckets rise to a last "+Inf" that _count repeats, with a _sum.
#pragma once

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tarnholt::test {

struct PrometheusText {
    // Every sample by its name and labels as written: "tarnholt_refusals_total{reason=\"game_full\"}".
    std::map<std::string, double> samples;
    // What breaks the format; empty when it is all well formed.
    std::vector<std::string> errors;
};

inline PrometheusText read_prometheus_text(const std::string& text)
{
    PrometheusText result;
    auto error = [&result](const std::string& line, const std::string& why) { result.errors.push_back(why + ": " + line); };
    if (text.empty() || text.back() != '\n')
        result.errors.push_back("the text does not end with a line feed");

    const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
    const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
    const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\]|\\.)*")*\})? (\S+))");
    const std::regex le(R"(\{le="([^"]*)"\})");

    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    // Per histogram: the last bucket's bound and count, and whether +Inf, _sum and _count came.
    struct Histogram {
        double last_le = -1e300;
        double last_count = 0;
        bool inf = false;
        bool sum = false;
        bool count = false;
    };
    std::map<std::string, Histogram> histograms;

    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (line.empty())
            continue;
        if (std::regex_match(line, match, help)) {
            if (!helped.insert(match[1]).second)
                error(line, "a second HELP");
            continue;
        }
        if (std::regex_match(line, match, type)) {
            if (!types.emplace(match[1], match[2]).second)
                error(line, "a second TYPE");
            if (match[2] == "histogram")
                histograms[match[1]];
            continue;
        }
        if (line[0] == '#') {
            error(line, "a comment that is neither HELP nor TYPE");
            continue;
        }
        if (!std::regex_match(line, match, sample)) {
            error(line, "not a sample");
            continue;
        }
        const std::string name = match[1];
        const std::string labels = match[2];
        const std::string value_text = match[3];
        char* end = nullptr;
        const double value = std::strtod(value_text.c_str(), &end);
        if (end != value_text.c_str() + value_text.size())
            error(line, "a value that is no number");
        if (!result.samples.emplace(name + labels, value).second)
            error(line, "a sample written twice");

        // A histogram's samples carry a suffix after the family's name.
        std::string family = name;
        std::string suffix;
        for (const std::string candidate : {"_bucket", "_sum", "_count"})
            if (name.size() > candidate.size() && name.ends_with(candidate)
                && histograms.contains(name.substr(0, name.size() - candidate.size()))) {
                family = name.substr(0, name.size() - candidate.size());
                suffix = candidate;
            }
        if (!types.contains(family) || !helped.contains(family)) {
            error(line, "a sample before its family's HELP and TYPE");
            continue;
        }
        if (!histograms.contains(family))
            continue;
        Histogram& histogram = histograms[family];
        if (suffix == "_bucket") {
            std::smatch bound;
            if (!std::regex_match(labels, bound, le)) {
                error(line, "a bucket without le");
                continue;
            }
            const double upper = bound[1] == "+Inf" ? 1e308 : std::strtod(bound[1].str().c_str(), nullptr);
            if (histogram.inf || upper <= histogram.last_le)
                error(line, "a bucket out of order");
            if (value < histogram.last_count)
                error(line, "a bucket below the one before: buckets are cumulative");
            histogram.last_le = upper;
            histogram.last_count = value;
            histogram.inf = bound[1] == "+Inf";
        } else if (suffix == "_sum") {
            histogram.sum = true;
        } else if (suffix == "_count") {
            histogram.count = true;
            if (!histogram.inf || value != histogram.last_count)
                error(line, "a count that is not the +Inf bucket");
        }
    }
    for (const auto& [family, histogram] : histograms)
        if (!histogram.inf || !histogram.sum || !histogram.count)
            result.errors.push_back("histogram " + family + " lacks its +Inf bucket, _sum or _count");
    return result;
}

} // namespace tarnholt::test
