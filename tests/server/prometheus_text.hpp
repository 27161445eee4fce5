// A reader of the Prometheus text exposition format, strict enough to catch what a scraper would
// reject: every sample belongs to a family announced by # HELP and # TYPE, labels are quoted, values
// are numbers, and a histogram's buckets rise to a last "+Inf" that _count repeats, with a _sum.
#pragma once

#include <cstdlib>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tarnholt::test {

// Parses a scrape line by line and gathers its samples along with whatever breaks the format, so a
// test can check both from one result. The reading function drives the work, while small helpers
// consume what they recognise from the front of a string_view passed by reference, so the order of
// their calls is the grammar. A bad line is recorded and reading goes on with the next. What
// earlier HELP, TYPE and bucket lines established is used to judge later samples, and each
// histogram is checked for completeness after the last line.
struct PrometheusText {
    // Every sample by its name and labels as written: "tarnholt_refusals_total{reason=\"game_full\"}".
    std::map<std::string, double> samples;
    // What breaks the format; empty when it is all well formed.
    std::vector<std::string> errors;
};

namespace prometheus_detail {

// The name at the front of `text`, taken off it; nothing when there is none. Label names have no colon.
inline std::optional<std::string> take_name(std::string_view& text, bool colon_allowed = true)
{
    std::size_t length = 0;
    // A digit counts only past the first place: "p99 1" gives "p99", while "99p" gives nothing.
    // The casts matter because isalpha and isdigit are undefined for the negative values a plain
    // char may hold.
    while (length < text.size()
        && (std::isalpha(static_cast<unsigned char>(text[length])) || text[length] == '_'
            || (colon_allowed && text[length] == ':') || (length > 0 && std::isdigit(static_cast<unsigned char>(text[length])))))
        ++length;
    if (length == 0)
        return std::nullopt;
    std::string name(text.substr(0, length));
    text.remove_prefix(length);
    return name;
}

// On a mismatch `text` stays untouched, so a caller can try one prefix after another on the same
// view, as the HELP and TYPE tests do.
inline bool take(std::string_view& text, std::string_view expected)
{
    if (!text.starts_with(expected))
        return false;
    text.remove_prefix(expected.size());
    return true;
}

// `{name="value",...}` at the front of `text`, taken off it with the values unescaped; nothing when
// it is malformed. No braces at all is no labels.
inline std::optional<std::map<std::string, std::string>> take_labels(std::string_view& text)
{
    std::map<std::string, std::string> labels;
    if (!take(text, "{"))
        return labels;
    // The body runs once before any comma is looked for, and a comma must be followed by another
    // name. So "{}" and a trailing comma as in {a="b",} are both malformed.
    do {
        const std::optional<std::string> name = take_name(text, false);
        if (!name || !take(text, "=\""))
            return std::nullopt;
        std::string value;
        for (;;) {
            if (text.empty())
                return std::nullopt;
            const char c = text.front();
            text.remove_prefix(1);
            if (c == '"')
                break;
            if (c == '\\') {
                // Only these three escapes exist. The emptiness test comes first, because a
                // backslash may be the last character and front() needs one to read.
                if (text.empty() || (text.front() != '\\' && text.front() != '"' && text.front() != 'n'))
                    return std::nullopt;
                value += text.front() == 'n' ? '\n' : text.front();
                text.remove_prefix(1);
            } else {
                value += c;
            }
        }
        // emplace refuses a name it already holds, which makes a label given twice malformed.
        if (!labels.emplace(*name, value).second)
            return std::nullopt;
    } while (take(text, ","));
    if (!take(text, "}"))
        return std::nullopt;
    return labels;
}

inline std::optional<double> to_number(std::string_view text)
{
    if (text == "+Inf")
        return std::numeric_limits<double>::infinity();
    if (text == "-Inf")
        return -std::numeric_limits<double>::infinity();
    if (text == "NaN")
        return std::numeric_limits<double>::quiet_NaN();
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    // The whole text must be the number: "5px" stops strtod before the end. An empty text would
    // pass that test, since strtod ends where it began, and leading blanks are skipped by strtod,
    // so both are refused separately.
    if (copy.empty() || end != copy.c_str() + copy.size() || std::isspace(static_cast<unsigned char>(copy[0])))
        return std::nullopt;
    return value;
}

} // namespace prometheus_detail

inline PrometheusText read_prometheus_text(const std::string& text)
{
    using namespace prometheus_detail;
    PrometheusText result;
    auto error = [&result](const std::string& line, const std::string& why) { result.errors.push_back(why + ": " + line); };
    // A missing last line feed is noted but does not stop the reading, as getline still returns
    // the unfinished line.
    if (text.empty() || text.back() != '\n')
        result.errors.push_back("the text does not end with a line feed");

    const std::set<std::string> types_known = {"counter", "gauge", "histogram", "summary", "untyped"};
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    // Per histogram: the last bucket's bound and count, and whether +Inf, _sum and _count came.
    struct Histogram {
        double last_le = -std::numeric_limits<double>::infinity();
        double last_count = 0;
        bool inf = false;
        bool sum = false;
        bool count = false;
    };
    // The TYPE line makes the entry, so being in this map is what marks a family as a histogram,
    // and one announced without any sample still fails the final check.
    std::map<std::string, Histogram> histograms;

    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty())
            continue;
        std::string_view rest = line;
        if (take(rest, "# HELP ")) {
            const std::optional<std::string> name = take_name(rest);
            if (!name || !take(rest, " ") || rest.empty())
                error(line, "a malformed HELP");
            else if (!helped.insert(*name).second)
                error(line, "a second HELP");
            continue;
        }
        if (take(rest, "# TYPE ")) {
            const std::optional<std::string> name = take_name(rest);
            if (!name || !take(rest, " ") || !types_known.contains(std::string(rest)))
                error(line, "a malformed TYPE");
            else if (!types.emplace(*name, rest).second)
                error(line, "a second TYPE");
            else if (rest == "histogram")
                histograms[*name];
            continue;
        }
        if (line[0] == '#') {
            error(line, "a comment that is neither HELP nor TYPE");
            continue;
        }
        const std::optional<std::string> name = take_name(rest);
        // Without a name there are no labels either, so the one test below covers both, and past
        // it the name can be dereferenced.
        const std::optional<std::map<std::string, std::string>> labels = name ? take_labels(rest) : std::nullopt;
        if (!labels || !take(rest, " ")) {
            error(line, "not a sample");
            continue;
        }
        const std::optional<double> value = to_number(rest);
        if (!value) {
            error(line, "a value that is no number");
            continue;
        }
        // Cuts the labels out as written, between the name and the space before the value. For
        // a{b="c"} 5 that is 10 - 1 - 1 - 1 = 7 characters from position 1: {b="c"}.
        const std::string labels_text = line.substr(name->size(), line.size() - name->size() - rest.size() - 1);
        if (!result.samples.emplace(*name + labels_text, *value).second)
            error(line, "a sample written twice");

        // A histogram's samples carry a suffix after the family's name.
        std::string family = *name;
        std::string suffix;
        // The suffix is cut only when what remains is an announced histogram, so a counter whose
        // own name ends in _count keeps its full name as its family.
        for (const std::string candidate : {"_bucket", "_sum", "_count"})
            if (name->size() > candidate.size() && name->ends_with(candidate)
                && histograms.contains(name->substr(0, name->size() - candidate.size()))) {
                family = name->substr(0, name->size() - candidate.size());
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
            const std::optional<double> upper = labels->contains("le") ? to_number(labels->at("le")) : std::nullopt;
            if (!upper) {
                error(line, "a bucket without le");
                continue;
            }
            // Bounds must rise strictly, and nothing may follow +Inf, not even a second +Inf. The
            // state is one per family, so its buckets are expected as a single rising run.
            if (histogram.inf || *upper <= histogram.last_le)
                error(line, "a bucket out of order");
            if (*value < histogram.last_count)
                error(line, "a bucket below the one before: buckets are cumulative");
            histogram.last_le = *upper;
            histogram.last_count = *value;
            // Compared as text, because strtod also reads "inf" as infinity, and only the spelling
            // "+Inf" may close the buckets.
            histogram.inf = labels->at("le") == "+Inf";
        } else if (suffix == "_sum") {
            histogram.sum = true;
        } else if (suffix == "_count") {
            histogram.count = true;
            // The order of lines counts here: a _count that comes before the +Inf bucket is
            // reported even if the numbers would agree.
            if (!histogram.inf || *value != histogram.last_count)
                error(line, "a count that is not the +Inf bucket");
        }
    }
    for (const auto& [family, histogram] : histograms)
        if (!histogram.inf || !histogram.sum || !histogram.count)
            result.errors.push_back("histogram " + family + " lacks its +Inf bucket, _sum or _count");
    return result;
}

} // namespace tarnholt::test
