// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "files/files.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bytes/error.h"

namespace {

// Reads files whole up to a bound, puts new ones under their final name in a single step, and
// turns a failed open into advice. Reader and writer hand the errno of that failure to cannot_use,
// which inspects the folders, owner and mode around the path. Failures leave through input_error,
// so a caller that gets control back has its whole result.
std::string exists_message(const std::string& path)
{
    return path + ": exists (use --force to replace it)";
}

std::string user_name(uid_t uid)
{
    const passwd* p = getpwuid(uid);
    return p != nullptr ? p->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid)
{
    const group* g = getgrgid(gid);
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", so the result can be passed to stat
// as it is.
std::string folder_of(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Who owns `path` and may do what: "root:root, mode 0640".
std::string owner_and_mode(const std::string& path, const struct stat& st)
{
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " is " + user_name(st.st_uid) + ":" + group_name(st.st_gid) + ", mode " + mode;
}

}  // namespace

std::string running_as()
{
    std::string out = user_name(geteuid()) + " (groups " + group_name(getegid());
    gid_t groups[64];
    // On failure n is -1, the loop does not run, and only the effective group is listed.
    const int n = getgroups(64, groups);
    for (int i = 0; i < n; i++) {
        if (groups[i] != getegid()) {
            out += ',';
            out += group_name(groups[i]);
        }
    }
    return out + ")";
}

std::string cannot_use(const std::string& path, int error, bool write)
{
    const std::string why = path + ": " + std::strerror(error);
    if (error == ENOENT) {
        const std::string folder = folder_of(path);
        struct stat st{};
        if (stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
            return path + ": the folder " + folder + " does not exist (make it first: install -d -m 0700 " + folder +
                   ")";
        }
        return why;
    }
    if (error != EACCES && error != EPERM && error != EROFS) {
        return why;
    }
    if (error == EROFS) {
        return why + " (the file system is mounted read-only)";
    }
    // The first folder on the way that this user may not enter, else the
    // file itself (or, for a file to be made, its folder).
    std::string culprit;
    // For "/a/b/c" this tries "/a", then "/a/b", and never the file itself. Starting at 1 skips
    // the root's slash, which would give an empty name.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        if (access(path.substr(0, at).c_str(), X_OK) != 0) {
            culprit = path.substr(0, at);
            break;
        }
    }
    struct stat st{};
    if (culprit.empty()) {
        culprit = stat(path.c_str(), &st) == 0 ? path : folder_of(path);
    }
    if (stat(culprit.c_str(), &st) != 0) {
        return why;
    }
    return why + ": " + owner_and_mode(culprit, st) + ", and this process runs as " + running_as() +
           (write ? ": the user that writes it must own it, or be of a group that may write it and its folder"
                  : ": let this user read it (chgrp GROUP " + culprit + ", chmod g+r " + culprit +
                        ", with the user in GROUP), or run as one who may");
}

byte_string read_file(const std::string& path, size_t limit)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        input_error(cannot_use(path, errno, false));
    }
    byte_string content;
    char buf[65536];
    // The last, short read sets the fail state but still delivers bytes; gcount() keeps that tail
    // from being lost.
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
        content.insert(content.end(), buf, buf + f.gcount());
        // Checked after each block, so a huge file costs at most one buffer beyond the limit.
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
    // Only spares the work of writing when the name is already taken; the link below is what
    // decides.
    if (!force) {
        refuse_existing(path);
    }
    // In the same folder as the target, because neither rename nor link can cross file systems.
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        input_error(cannot_use(path, errno, true));
    }
    size_t done = 0;
    bool ok = fchmod(fd, 0600) == 0;
    while (ok && done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        // A short write is no failure: after 4096 of 10000 bytes, the next round starts at offset
        // 4096.
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && fsync(fd) == 0;
    // Taken before close and unlink, which may change errno.
    const std::string why = std::strerror(errno);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(temp.c_str());
        input_error(path + ": " + why);
    }
    // Both calls are atomic, but rename replaces an existing name while link fails with EEXIST,
    // even for a file made since the first check.
    const bool placed = force ? rename(temp.c_str(), path.c_str()) == 0 : link(temp.c_str(), path.c_str()) == 0;
    const int err = errno;
    // After a link this drops the second name of the same file; after a rename the name is already
    // gone and the call does nothing.
    unlink(temp.c_str());
    if (!placed) {
        input_error(err == EEXIST ? exists_message(path) : path + ": " + std::strerror(err));
    }
}
