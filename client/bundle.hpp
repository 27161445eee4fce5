// Where the client's files live. A desktop platform with application bundles answers this with its
// bundle services; on Linux this small layer answers it instead. The "bundle" is the running program,
// found through /proc/self/exe and never through the working directory, and its resources directory
// is `resources/` beside the executable (a build tree), else `../share/tarnholt/resources` relative to
// it (an installed tree).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace tarnholt::bundle {

struct Bundle {
    std::filesystem::path executable_directory;
};

// A located directory: an absolute path.
struct Url {
    std::filesystem::path path;
};

// The running program's bundle, or null when its executable cannot be found. Not owned by the caller.
const Bundle* main_bundle();

// The bundle's resources directory, or null when neither place holds one. Owned by the caller.
std::unique_ptr<Url> copy_resources_directory_url(const Bundle* bundle);

// Writes the URL's path into `buffer` with a terminating NUL. False, with `buffer` left alone, when
// there is no URL or the path does not fit in `size` bytes.
bool file_system_representation(const Url* url, char* buffer, std::size_t size);

} // namespace tarnholt::bundle
