/*
 * Locates the resources directory in steps that pass null along: no executable path means no
 * bundle, hence no Url, hence false from the final copy, so a caller can chain all three and test
 * only the last result.
 */
#include "bundle.hpp"

#include <cstring>
#include <system_error>

namespace tarnholt::bundle {

namespace {

// The places a resources directory may stand, relative to the executable's directory.
constexpr const char* resource_places[] = {"resources", "../share/tarnholt/resources"};

} // namespace

const Bundle* main_bundle()
{
    static const Bundle bundle = [] {
        std::error_code ec;
        const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
        return Bundle{ec ? std::filesystem::path{} : executable.parent_path()};
    }();
    // An empty path marks a failed lookup, which is kept: later calls return null without trying
    // again.
    return bundle.executable_directory.empty() ? nullptr : &bundle;
}

std::unique_ptr<Url> copy_resources_directory_url(const Bundle* bundle)
{
    if (!bundle)
        return nullptr;
    for (const char* place : resource_places) {
        std::error_code ec;
        // Folds the dots as text: from /opt/bin the second place becomes
        // /opt/share/tarnholt/resources.
        const std::filesystem::path directory = (bundle->executable_directory / place).lexically_normal();
        if (std::filesystem::is_directory(directory, ec))
            return std::make_unique<Url>(Url{directory});
    }
    return nullptr;
}

bool file_system_representation(const Url* url, char* buffer, std::size_t size)
{
    if (!url)
        return false;
    const std::string path = url->path.string();
    // The extra byte is the NUL: 1023 characters fit a 1024-byte buffer, 1024 do not.
    if (path.size() + 1 > size)
        return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

} // namespace tarnholt::bundle
