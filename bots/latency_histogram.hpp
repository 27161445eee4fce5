// Round trips in microseconds, kept in buckets whose width grows with the value: exact up to 2 ms,
// then within a thousandth of the value, however long a run lasts and whatever its slowest reply.
#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnholt::bots {

class LatencyHistogram {
public:
    void add(std::chrono::steady_clock::duration round_trip)
    {
        const auto microseconds = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(round_trip).count()));
        ++counts_[bucket(microseconds)];
        ++total_;
        max_ = std::max(max_, microseconds);
    }

    void merge(const LatencyHistogram& other)
    {
        for (std::size_t i = 0; i < counts_.size(); ++i)
            counts_[i] += other.counts_[i];
        total_ += other.total_;
        max_ = std::max(max_, other.max_);
    }

    std::uint64_t total() const { return total_; }
    std::uint64_t max_microseconds() const { return max_; }

    // The round trip in microseconds that this fraction of all exchanges stayed within (the least
    // value of its bucket, and never above the largest seen).
    std::uint64_t percentile(double fraction) const
    {
        const auto wanted = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total_))));
        std::uint64_t seen = 0;
        for (std::size_t index = 0; index < counts_.size(); ++index)
            if ((seen += counts_[index]) >= wanted)
                return std::min(least_of(index), max_);
        return max_;
    }

private:
    // Values below 2^exact_bits have a bucket each; above, each doubling has 2^(exact_bits - 1).
    static constexpr int exact_bits = 11;
    static constexpr std::uint64_t exact = std::uint64_t{1} << exact_bits;
    static constexpr std::uint64_t per_doubling = exact / 2;

    static std::size_t bucket(std::uint64_t value)
    {
        if (value < exact)
            return static_cast<std::size_t>(value);
        const int shift = static_cast<int>(std::bit_width(value)) - exact_bits;
        return static_cast<std::size_t>(exact + static_cast<std::uint64_t>(shift - 1) * per_doubling + ((value >> shift) - per_doubling));
    }

    static std::uint64_t least_of(std::size_t index)
    {
        if (index < exact)
            return index;
        const std::uint64_t above = index - exact;
        const auto shift = static_cast<int>(above / per_doubling + 1);
        return (above % per_doubling + per_doubling) << shift;
    }

    std::vector<std::uint64_t> counts_ = std::vector<std::uint64_t>(bucket(~std::uint64_t{0}) + 1);
    std::uint64_t total_ = 0;
    std::uint64_t max_ = 0;
};

} // namespace tarnholt::bots
