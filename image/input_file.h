// Whole-file reading for the image tool and the payload step: a missing
// file, a directory or a read error comes back as one line of text, never
// as an exception.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tovak::image {

// The bytes of the file at `path`, or nothing with `error` saying why.
inline std::optional<std::vector<uint8_t>> read_input_file(const std::string& path,
                                                           std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? path + " is a directory, not a file"
                                    : "cannot stat " + path + ": " + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    std::vector<uint8_t> data;
    if (S_ISREG(st.st_mode)) data.reserve(size_t(st.st_size));
    uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        data.insert(data.end(), chunk, chunk + n);
    }
    ::close(fd);
    return data;
}

// Whether `path` names an existing directory (an output path must not).
inline bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace tovak::image
