// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/reload.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bytes/error.h"
#include "verifier/config_check.h"

namespace {

// Applies a changed configuration to a running verifier and carries the outcome to the process
// that asked for it. The serving side builds a complete new configuration, tests it against the
// running one and hands over its settings only when nothing objects. The outcome travels as one
// line in a status file, holding the process, a count of its reloads, a word and the message. The
// asking side notes the count, sends SIGHUP, then polls until the same process shows a higher one.
reload_outcome refused(const std::string& why)
{
    return {false, "reload refused, nothing changed: " + why};
}

std::string listed(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& i : items) {
        out += (out.empty() ? "" : ", ") + i;
    }
    return out;
}

}  // namespace

reload_outcome reload_config(int argc, const char* const* argv, verifier_config& running, api& service)
{
    verifier_config next;
    std::ostringstream out;
    std::ostringstream err;
    if (read_config(argc, argv, next, out, err) >= 0) {
        std::string reason = err.str();
        // Keeps the first line and cuts the program's name at the first ": ". "keyresp-verifier:
        // v.conf:3: ttl is set again" becomes "v.conf:3: ttl is set again".
        reason = reason.substr(0, reason.find('\n'));
        return refused(reason.substr(reason.find(": ") + 2));
    }
    // A key file that went away or lost its mode since the start would
    // stop the next one: the reload says so now, rather than the restart.
    if (const std::vector<std::string> keys = unusable_key_files(next.fleet_keys); !keys.empty()) {
        return refused(keys.front());
    }
    if (const std::vector<std::string> fixed = needs_restart(running, next); !fixed.empty()) {
        return refused(listed(fixed) + " changes only with a restart");
    }
    // Taken before `running` is overwritten below; afterwards the two would no longer differ.
    const std::vector<std::string> changes = reloaded(running.settings, next.settings);
    next.settings.instance = running.settings.instance;
    try {
        service.reload(next.settings);
    } catch (const admin_error& e) {
        return refused("the new limit cannot be recorded in the store: " + e.message);
    }
    // Comes after service.reload, so that when it throws, `running` still describes what is in
    // force and the next reload compares with that.
    running = next;
    return {true, "reloaded: " + (changes.empty() ? std::string("nothing changed") : listed(changes))};
}

std::string reload_status_path()
{
    const char* folders = std::getenv("RUNTIME_DIRECTORY");
    if (folders == nullptr || *folders == '\0') {
        return "";
    }
    const std::string first(folders, std::strcspn(folders, ":"));
    return first + "/reload";
}

void publish_reload(const std::string& path, const reload_status& status)
{
    // Written beside the target, as a rename replaces a file in one step only within one
    // filesystem. The inner block closes the stream before the rename, and a failed write leaves
    // the last outcome in place.
    const std::string next = path + ".new";
    {
        std::ofstream out(next, std::ios::trunc);
        out << status.pid << " " << status.reloads << " " << (status.outcome.taken ? "taken" : "refused") << " "
            << status.outcome.said << "\n";
        if (!out.flush()) {
            return;
        }
    }
    std::rename(next.c_str(), path.c_str());
}

std::optional<reload_status> read_reload(const std::string& path)
{
    std::ifstream in(path);
    reload_status s;
    std::string word;
    if (!(in >> s.pid >> s.reloads >> word) || (word != "taken" && word != "refused")) {
        return std::nullopt;
    }
    s.outcome.taken = word == "taken";
    // Takes the one space after the word, which getline would otherwise put at the front of the
    // message.
    in.get();
    std::getline(in, s.outcome.said);
    return s;
}

int ask_reload(long pid, const std::string& path, std::chrono::milliseconds bound, std::ostream& err)
{
    if (path.empty()) {
        err << "keyresp-verifier: --reload reads the outcome from the service's runtime folder, and "
               "RUNTIME_DIRECTORY names none (the unit's RuntimeDirectory=); send SIGHUP and read the log instead\n";
        return 1;
    }
    const std::optional<reload_status> before = read_reload(path);
    // Must be read before the signal is sent, or a quick answer would count as already seen. A
    // file left by another process counts as 0, so this one's first reload, number 1, is news.
    const uint64_t seen = before && before->pid == pid ? before->reloads : 0;
    if (::kill(static_cast<pid_t>(pid), SIGHUP) != 0) {
        err << "keyresp-verifier: cannot signal process " << pid << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (const auto now = read_reload(path); now && now->pid == pid && now->reloads > seen) {
            err << "keyresp-verifier: " << now->outcome.said << "\n";
            return now->outcome.taken ? 0 : 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    err << "keyresp-verifier: process " << pid << " said nothing of the reload within "
        << std::chrono::duration_cast<std::chrono::seconds>(bound).count() << " s (its log may say why)\n";
    return 1;
}
