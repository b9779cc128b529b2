// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "files/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "bytes/error.h"

namespace {

// Reads files whole under a size bound, and writes new ones through a temporary file that takes
// the final name only after fsync and close succeed. Failures go to input_error with the path in
// the message. Without `force` an existing name is caught twice, early by refuse_existing and at
// the end by link, and both report the text built here.
std::string exists_message(const std::string& path)
{
    return path + ": exists (use --force to replace it)";
}

}  // namespace

byte_string read_file(const std::string& path, size_t limit)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        input_error(path + ": " + std::strerror(errno));
    }
    byte_string content;
    char buf[65536];
    // A short last chunk makes read fail, so gcount keeps it: 70000 bytes arrive as 65536 and then
    // 4464.
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
        content.insert(content.end(), buf, buf + f.gcount());
        if (content.size() > limit) {
            input_error(path + ": larger than " + std::to_string(limit) + " bytes");
        }
    }
    if (f.bad()) {
        input_error(path + ": read error");
    }
    return content;
}

void refuse_existing(const std::string& path)
{
    if (access(path.c_str(), F_OK) == 0) {
        input_error(exists_message(path));
    }
}

void write_new_file(const std::string& path, const byte_string& content, bool force)
{
    if (!force) {
        refuse_existing(path);
    }
    // In the target's own directory, because rename and link do not cross file systems.
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        input_error(path + ": " + std::strerror(errno));
    }
    size_t done = 0;
    bool ok = fchmod(fd, 0600) == 0;
    while (ok && done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && fsync(fd) == 0;
    const std::string why = std::strerror(errno);
    // close stands first so that the descriptor is closed even after a failed write.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(temp.c_str());
        input_error(path + ": " + why);
    }
    const bool placed = force ? rename(temp.c_str(), path.c_str()) == 0 : link(temp.c_str(), path.c_str()) == 0;
    const int err = errno;
    // Drops the second name a link leaves; after a successful rename there is nothing left to
    // remove.
    unlink(temp.c_str());
    if (!placed) {
        input_error(err == EEXIST ? exists_message(path) : path + ": " + std::strerror(err));
    }
}
