// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "store/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <nlohmann/json.hpp>

#include "store/sql.h"

namespace {

using json = nlohmann::json;

// One row ties a change to the word written for it. name_of and change_named search the same rows,
// so a word that line() writes reads back through parse() as the same change.
struct change_name {
    journal_change change;
    const char* name;
};

// A new change needs a row here as well as a case in line(). Without the row name_of gives an
// empty name, which change_named does not find, so the line just written would later stop a read
// or a compaction as no entry.
const change_name CHANGES[] = {
    {journal_change::reserved, "reserved"},           {journal_change::unit, "unit"},
    {journal_change::imported, "imported"},           {journal_change::locked, "locked"},
    {journal_change::unlocked, "unlocked"},           {journal_change::token_added, "token-added"},
    {journal_change::token_revoked, "token-revoked"}, {journal_change::token_expires, "token-expires"},
    {journal_change::retired, "retired"},             {journal_change::returned, "returned"},
    {journal_change::renewal, "renewal"},             {journal_change::renewal_cancelled, "renewal-cancelled"},
    {journal_change::renewed, "renewed"},             {journal_change::generation, "generation"},
    {journal_change::generation_retired, "generation-retired"},
    {journal_change::generation_compromised, "generation-compromised"},
    {journal_change::limits, "limits"},
    {journal_change::fenced, "fenced"},
};

const char* name_of(journal_change c)
{
    for (const change_name& n : CHANGES) {
        if (n.change == c) {
            return n.name;
        }
    }
    return "";
}

// A word that is not in the table gives nullopt, which parse passes on: an unknown change stops
// the reader instead of being passed over.
std::optional<journal_change> change_named(const std::string& name)
{
    for (const change_name& n : CHANGES) {
        if (name == n.name) {
            return n.change;
        }
    }
    return std::nullopt;
}

// The message takes its cause from errno, so a caller that closes a descriptor first puts errno
// back before it calls this.
[[noreturn]] void journal_failure(const std::string& path, const char* what)
{
    changes_file_error e;
    e.fault = store_fault::failed;
    e.message = "the changes file " + path + " " + what + ": " + std::strerror(errno) + " (the change was not made)";
    throw e;
}

// Every whole line of the text read from `path`, with its entry. A last
// line without its line end (a write cut short) is left out; input_error
// for another line that is no entry.
template <class Each>
void for_each_line(const std::string& path, std::istream& in, Each each)
{
    std::string text;
    for (size_t number = 1; std::getline(in, text); number++) {
        // getline sets eof here only when the text runs out before a line end. After a file that
        // ends in one, the next call reads nothing and fails, and the loop ends without coming
        // here.
        if (in.eof()) {
            break;  // no line end: a write cut short, whose change was never committed
        }
        auto e = journal::parse(text);
        // A write cut short by a crash, which others' lines then followed:
        // the torn piece stands before a whole line.
        if (const size_t whole = text.rfind("{\"at\":"); !e && whole != std::string::npos && whole > 0) {
            // The library writes keys in sorted order, so "at" opens each line that line() makes,
            // while the audit object inside opens with "action". Quotes within a string are
            // escaped and cannot match. With a torn piece of 20 characters in front, `whole` is 20
            // and the rest is parsed again.
            text = text.substr(whole);
            e = journal::parse(text);
        }
        if (!e) {
            input_error("the changes file " + path + " has no change on line " + std::to_string(number));
        }
        // The text passed on has already lost its torn piece, so a compaction that copies it also
        // mends the line.
        each(*e, text);
    }
    // The loop ends alike at the end of the file and on a read error; badbit tells them apart, so
    // that a file read halfway is not taken for a whole one.
    if (in.bad()) {
        input_error("the changes file " + path + " cannot be read: " + std::strerror(errno));
    }
}

// Flushing a file does not flush its name in the folder, so a new or renamed file needs this as
// well. On false, errno holds the cause.
bool folder_synced(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // A bare name such as "changes" has an empty parent and stands in the current folder.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir >= 0 && ::fsync(dir) == 0;
    const int saved = errno;
    if (dir >= 0) {
        ::close(dir);
    }
    errno = saved;
    return synced;
}

// The file the path names, open and held (LOCK_SH to append, LOCK_EX to
// compact): one a compaction replaced while this waited is left for the
// new one. `made`: this call made the file. Waits FILE_WAIT_MS at most.
int held(const std::string& path, int flags, int kind, bool& made)
{
    // A steady clock keeps the wait at its length when the system time is set. The deadline is
    // tested after an attempt, so at least one is made.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(journal::FILE_WAIT_MS);
    for (;;) {
        made = false;
        int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        // Only a caller that opens for writing makes the file: a compaction passes O_RDONLY, fails
        // this test and so ends in a failure when the file is missing.
        if (fd < 0 && errno == ENOENT && (flags & O_WRONLY) != 0) {
            // O_EXCL lets one process alone make the file and learn that it did; the loser goes
            // round and opens what the other made.
            fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            made = fd >= 0;
            if (fd < 0 && errno == EEXIST) {
                continue;  // another process made it first
            }
        }
        if (fd < 0) {
            journal_failure(path, "cannot be opened");
        }
        // LOCK_NB returns at once, which leaves the waiting to this loop and its deadline.
        if (::flock(fd, kind | LOCK_NB) == 0) {
            struct stat mine {};
            struct stat named {};
            // A compaction may rename a new file into place between the open and the lock. The
            // hold is then on a file without a name, where appended lines would be lost. The same
            // inode on the same device shows that the path still names the file held.
            if (::fstat(fd, &mine) == 0 && ::stat(path.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
                mine.st_dev == named.st_dev) {
                // The hold lasts as long as this descriptor: the caller owns it and lets go by
                // closing it.
                return fd;
            }
        } else if (errno != EWOULDBLOCK && errno != EINTR) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            journal_failure(path, "cannot be held");
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= until) {
            // Set anew because the stat calls or the close may have changed errno since the lock
            // was refused.
            errno = EWOULDBLOCK;
            journal_failure(path, "is held by another process (a compaction) for too long");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

namespace journal {

// Writes just the fields the change uses, and parse leaves the others at their defaults. Unit 7
// locked at 5 as change 3 gives {"at":5,"change":"locked","seq":3,"unit_number":7}.
std::string line(const journal_entry& e)
{
    json j{{"at", e.at_ms}, {"change", name_of(e.change)}};
    if (e.seq != 0) {
        j["seq"] = e.seq;
    }
    switch (e.change) {
    case journal_change::reserved:
    case journal_change::locked:
        j["unit_number"] = e.unit_number;
        break;
    case journal_change::unit:
    case journal_change::imported:
        j["serial"] = e.serial;
        j["unit_number"] = e.unit_number;
        j["records"] = e.records;
        j["generation"] = e.generation;
        break;
    case journal_change::limits:
        // The verifier travels in `serial` but has a key of its own in the file, as the key id of
        // a generation travels in `reason`. parse maps both keys back to those fields.
        j["verifier"] = e.serial;
        j["per_minute"] = e.per_minute;
        break;
    case journal_change::fenced:
        j["records"] = e.records;
        j["per_minute"] = e.per_minute;
        break;
    case journal_change::renewal_cancelled:
        j["serial"] = e.serial;
        j["unit_number"] = e.unit_number;
        break;
    case journal_change::renewal:
    case journal_change::renewed:
        j["serial"] = e.serial;
        j["unit_number"] = e.unit_number;
        j["records"] = e.records;
        j["index_base"] = e.index_base;
        j["generation"] = e.generation;
        break;
    case journal_change::generation:
        j["key_id"] = e.reason;
        j["generation"] = e.generation;
        break;
    case journal_change::generation_retired:
        j["generation"] = e.generation;
        break;
    case journal_change::generation_compromised:
        j["generation"] = e.generation;
        j["from"] = e.from_ms;
        break;
    case journal_change::unlocked:
    case journal_change::returned:
        j["serial"] = e.serial;
        break;
    case journal_change::retired:
        j["serial"] = e.serial;
        j["reason"] = e.reason;
        break;
    case journal_change::token_added:
        j["id"] = e.token.id;
        j["name"] = e.token.name;
        j["role"] = e.token.role;
        j["secret_hash"] = e.token.secret_hash;
        j["created_at"] = e.token.created_at_ms;
        // A token without an end is written as null, which parse reads back as no expiry.
        j["expires_at"] = e.token.expires_at_ms ? json(*e.token.expires_at_ms) : json(nullptr);
        if (!e.token.serials.empty()) {
            j["serials"] = e.token.serials;
        }
        break;
    case journal_change::token_revoked:
        j["id"] = e.token.id;
        j["name"] = e.token.name;
        break;
    case journal_change::token_expires:
        j["id"] = e.token.id;
        j["name"] = e.token.name;
        j["expires_at"] = e.token.expires_at_ms ? json(*e.token.expires_at_ms) : json(nullptr);
        break;
    }
    if (e.audit) {
        j["audit"] = {{"at", e.audit->at_ms}, {"who", e.audit->who}, {"action", e.audit->action},
                      {"subject", e.audit->subject}};
    }
    // dump escapes control characters, so a line feed inside a reason cannot split the entry over
    // two lines, on which for_each_line depends.
    return j.dump();
}

std::optional<journal_entry> parse(const std::string& text)
{
    // With exceptions off, text that is not JSON gives a discarded value, which is no object and
    // is turned away by the next test.
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("at") || !j["at"].is_number_integer() || !j.contains("change") ||
        !j["change"].is_string()) {
        return std::nullopt;
    }
    const auto change = change_named(j["change"].get<std::string>());
    if (!change) {
        return std::nullopt;
    }
    journal_entry e;
    e.at_ms = j["at"].get<int64_t>();
    e.change = *change;
    // Each field, where the change has it, of the one type it may be.
    const auto text_of = [&](const char* key, std::string& out) {
        if (j.contains(key)) {
            if (!j[key].is_string()) {
                return false;
            }
            out = j[key].get<std::string>();
        }
        return true;
    };
    const auto number_of = [&](const char* key, auto& out) {
        if (j.contains(key)) {
            // A number with a minus sign is stored as signed and refused here, so -1 cannot wrap
            // round to a huge unit number.
            if (!j[key].is_number_unsigned()) {
                return false;
            }
            out = j[key].get<std::remove_reference_t<decltype(out)>>();
        }
        return true;
    };
    // Keys are looked up whatever the change is: a missing one keeps its default, and one of the
    // wrong type makes the whole line no entry. "serial" and "verifier" share a field, as do
    // "reason" and "key_id"; line() writes at most one of each pair.
    bool ok = text_of("serial", e.serial) && number_of("unit_number", e.unit_number) &&
              number_of("records", e.records) && number_of("index_base", e.index_base) && number_of("generation", e.generation) &&
              text_of("key_id", e.reason) && text_of("id", e.token.id) && text_of("name", e.token.name) &&
              text_of("role", e.token.role) && text_of("secret_hash", e.token.secret_hash) &&
              text_of("serials", e.token.serials) && text_of("reason", e.reason) && number_of("seq", e.seq) &&
              number_of("per_minute", e.per_minute) && text_of("verifier", e.serial);
    if (j.contains("from")) {
        ok = ok && j["from"].is_number_integer();
        // get throws on a value of another type, so it is called only while `ok` holds. The 0 goes
        // no further, as the entry is refused below.
        e.from_ms = ok ? j["from"].get<int64_t>() : 0;
    }
    if (j.contains("created_at")) {
        ok = ok && j["created_at"].is_number_integer();
        e.token.created_at_ms = ok ? j["created_at"].get<int64_t>() : 0;
    }
    if (j.contains("expires_at") && !j["expires_at"].is_null()) {
        ok = ok && j["expires_at"].is_number_integer();
        e.token.expires_at_ms = ok ? std::optional(j["expires_at"].get<int64_t>()) : std::nullopt;
    }
    if (j.contains("audit")) {
        const json& a = j["audit"];
        ok = ok && a.is_object() && a.contains("at") && a["at"].is_number_integer() && a.contains("who") &&
             a["who"].is_string() && a.contains("action") && a["action"].is_string() && a.contains("subject") &&
             a["subject"].is_string();
        if (ok) {
            e.audit = audit_entry{a["at"].get<int64_t>(), a["who"].get<std::string>(), a["action"].get<std::string>(),
                                  a["subject"].get<std::string>()};
        }
    }
    if (!ok) {
        return std::nullopt;
    }
    return e;
}

void append(const std::string& path, const std::vector<journal_entry>& entries)
{
    // With nothing to record, the file is neither made nor held.
    if (entries.empty()) {
        return;
    }
    std::string text;
    for (const journal_entry& e : entries) {
        text += line(e) + "\n";
    }
    // One write with O_APPEND: lines of processes writing at once do not
    // interleave.
    bool made = false;
    // The shared hold lets appends run side by side but keeps a compaction out until these lines
    // are down.
    const int fd = held(path, O_WRONLY | O_APPEND, LOCK_SH, made);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // What was written before the failure stays in the file without a line end. The next
        // append follows it on the same line, and for_each_line cuts the piece off.
        if (n <= 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            journal_failure(path, "cannot be written");
        }
        done += static_cast<size_t>(n);
    }
    // This flushes the data and the file size needed to read it back. The caller may commit its
    // change only after this returns.
    if (::fdatasync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        journal_failure(path, "cannot be flushed to disk");
    }
    ::close(fd);
    // A file just made is on disk only once its folder's entry is: without
    // it, a machine that loses power could come back without the file and
    // the first changes it held.
    if (made && !folder_synced(path)) {
        journal_failure(path, "was made but its folder cannot be flushed to disk");
    }
}

compacted compact(const std::string& path, uint64_t through)
{
    bool made = false;
    // The exclusive hold begins once running appends are done, so a last line without its end is a
    // torn one and not one still being written.
    const int fd = held(path, O_RDONLY, LOCK_EX, made);
    // The rest goes to a new file, on disk before it takes the old one's
    // name; the hold on the old one keeps appends waiting until then, and
    // they find the new one after. Held, the path names the file locked.
    std::string temp = path + ".XXXXXX";
    // The template stands beside the old file, so that the rename stays within one file system.
    // mkstemp puts the name it chose into `temp`.
    const int out_fd = ::mkstemp(temp.data());
    bool written = out_fd >= 0 && ::fchmod(out_fd, 0600) == 0;
    const auto flush = [&](std::string& kept) {
        // After one failed write `written` stays false: later flushes write nothing, and the test
        // before the rename keeps the old file in place.
        for (size_t done = 0; written && done < kept.size();) {
            const ssize_t n = ::write(out_fd, kept.data() + done, kept.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            written = n > 0;
            done += written ? static_cast<size_t>(n) : 0;
        }
        kept.clear();
    };
    compacted out;
    try {
        std::ifstream in(path, std::ios::binary);
        std::string kept;
        for_each_line(path, in, [&](const journal_entry& e, const std::string& text) {
            // Unnumbered lines came before the count began: a copy that
            // holds any numbered change holds them, one from before does not.
            if (e.seq == 0 ? through > 0 : e.seq <= through) {
                // With `through` at 100, change 100 goes and 101 stays. With 0 nothing goes, not
                // even the unnumbered lines.
                out.dropped++;
                return;
            }
            out.kept++;
            kept += text + "\n";
            // Emptied whenever it reaches 1 MiB, so that a long file is not held in memory whole.
            if (kept.size() >= (1 << 20)) {
                flush(kept);
            }
        });
        flush(kept);
    } catch (...) {
        if (out_fd >= 0) {
            ::close(out_fd);
            ::unlink(temp.c_str());
        }
        ::close(fd);
        // A line that is no entry ends the compaction here, before the rename, with the old file
        // untouched.
        throw;
    }
    written = written && ::fdatasync(out_fd) == 0;
    const int saved = errno;
    if (out_fd >= 0) {
        ::close(out_fd);
    }
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int failed = written ? errno : saved;
        ::unlink(temp.c_str());
        ::close(fd);
        errno = failed;
        journal_failure(path, "cannot be compacted");
    }
    // Flushed while the hold lasts: an append that then finds the new file did not make it and
    // flushes only its data, so it relies on the new name being on disk already.
    const bool synced = folder_synced(path);
    ::close(fd);
    if (!synced) {
        journal_failure(path, "was compacted but its folder cannot be flushed to disk");
    }
    return out;
}

// Takes no hold. A reader that opened the file before a compaction's rename goes on reading the
// old one, and a line still being written has no end yet and is skipped.
std::vector<journal_entry> read(const std::string& path, const std::function<bool(const journal_entry&)>& keep)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        input_error("the changes file " + path + " cannot be read: " + std::strerror(errno) +
                    " (if it is lost, fence --without-changes)");
    }
    std::vector<journal_entry> out;
    for_each_line(path, in, [&](const journal_entry& e, const std::string&) {
        if (!keep || keep(e)) {
            out.push_back(e);
        }
    });
    return out;
}

}  // namespace journal
