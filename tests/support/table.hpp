// Table tests: one checker lambda, one line per case. The checker takes a last parameter
// `std::source_location where = std::source_location::current()` and opens with
// `const tarnholt::test::Row row(where);`, so that a failure inside it names the line of the case
// that called it, not a line inside the checker.
#pragma once

#include <gtest/gtest.h>

#include <source_location>

namespace tarnholt::test {

// Adds "file:line: this case" to every failure reported while it lives.
class Row {
public:
    explicit Row(std::source_location where)
        : trace_(where.file_name(), static_cast<int>(where.line()), "this case")
    {
    }

private:
    testing::ScopedTrace trace_;
};

} // namespace tarnholt::test
