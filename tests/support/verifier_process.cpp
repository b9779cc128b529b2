// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "support/verifier_process.h"

#include "support/fixtures.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// `words` is a copy, so the caller's vector stays as it was; `more` goes behind it in order.
std::vector<std::string> joined(std::vector<std::string> words, const std::vector<std::string>& more)
{
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

}  // namespace

std::string verifier_path()
{
    return KEYRESP_VERIFIER_BIN;
}

// The order matters: the keys must exist before the unit is provisioned from them, and the token
// is made last in the same store. A failed step is recorded without stopping the ones after it.
one_unit_fleet provision_one_unit(const std::string& store_url, const temp_dir& dir, unsigned records,
                                  const std::string& token_uri)
{
    one_unit_fleet f{dir.file("fleet.key"), dir.file("sn1.bin"), ""};
    const auto admin = [](const std::vector<std::string>& words) {
        const program_result r = run_admin(words);
        if (r.exit_code != 0) {
            ADD_FAILURE() << "keyresp-admin " << words[0] << ": " << r.err;
        }
        return r;
    };
    if (token_uri.empty()) {
        admin({"fleet-key", f.key});
    } else {
        admin({"fleet-key", "--pkcs11", token_uri, f.key});
        // From here on the key is named by its URI, so provisioning below takes it from the token
        // rather than from the file.
        f.key = token_uri;
    }
    admin({"provision", "--store", store_url, "--fleet-key", f.key, "--serial", "SN-1", "--count",
           std::to_string(records), f.file});
    f.check_token = without_line_end(admin({"token", "--store", store_url, "--name", "backend", "--role", "check"}).out);
    return f;
}

verifier_process::verifier_process(const std::string& store_url, const std::string& fleet_key, const std::string& log,
                                   const std::vector<std::string>& more_words)
    : verifier_process(joined({"--store", store_url, "--fleet-key", fleet_key}, more_words), log)
{
}

// The port is chosen once and kept, which lets restart() come back on the same one.
verifier_process::verifier_process(const std::vector<std::string>& words, const std::string& log,
                                   const process_options& how)
    : port_(free_loopback_port()), log_(log)
{
    start(words, how);
}

void verifier_process::restart(const std::vector<std::string>& words, const process_options& how)
{
    // stop() returns only once the old process has ended, so it no longer holds the port when the
    // new one binds it. After a kill, pid_ is 0 and there is nothing to stop.
    if (pid_ > 0) {
        stop();
    }
    start(words, how);
}

void verifier_process::start(const std::vector<std::string>& words, const process_options& how)
{
    const std::string& log = log_;
    const std::vector<std::string> argv = joined(joined({how.program.empty() ? verifier_path() : how.program}, words),
                                                 {"--listen", how.host + ":" + std::to_string(port_)});
    pid_ = fork();
    if (pid_ == 0) {
        // Appending keeps the output of earlier runs across a restart. The file is opened before
        // the change of user, with the test's own rights.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 2);
        if (how.core_unlimited) {
            rlimit core{};
            getrlimit(RLIMIT_CORE, &core);
            core.rlim_cur = core.rlim_max;
            setrlimit(RLIMIT_CORE, &core);
        }
        // The mounts are made private first, so that the bind over /etc/hosts does not spread to
        // the rest of the machine. This needs root and so comes before setuid.
        if (!how.hosts.empty() &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount(how.hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)) {
            // _exit skips the exit handlers and stdio buffers the child inherited from the test.
            // 126 marks a failed preparation, 127 a failed exec.
            _exit(126);
        }
        for (const std::string& setting : how.env) {
            // putenv keeps the pointer instead of copying; the strings in `how` live until execv
            // replaces the process.
            putenv(const_cast<char*>(setting.c_str()));
        }
        if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) {
            _exit(126);
        }
        // Groups go before the user: once root is given up by setuid, the process may no longer
        // change them.
        if (how.gid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(how.gid)) != 0)) {
            _exit(126);
        }
        if (how.uid >= 0 && setuid(static_cast<uid_t>(how.uid)) != 0) {
            _exit(126);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // Up to 400 tries with 25 ms between them, about 10 s of pauses plus the time of the requests.
    // On failure pid_ stays set, so the destructor still ends and reaps the child.
    for (int i = 0; i < 400; i++) {
        if (auto r = client().Get("/healthz"); r && r->status == 200) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::ifstream why(log);
    ADD_FAILURE() << "the verifier did not come up; its log:\n" << std::string(std::istreambuf_iterator<char>(why), {});
}

verifier_process::~verifier_process()
{
    // stop() and both kills set pid_ to 0 after reaping. The test matters because kill() with 0
    // would signal the test's own process group, and with -1 every process it may signal.
    if (pid_ > 0) {
        stop();
    }
}

int verifier_process::stop()
{
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    // -1 when a signal ended the process instead of an exit of its own.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int verifier_process::kill_with(int signal)
{
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    // The raw status, so that the caller can apply WIFSIGNALED, WTERMSIG or WCOREDUMP.
    return status;
}

void verifier_process::kill_now()
{
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
}

httplib::Client verifier_process::client() const
{
    // The address is fixed whatever process_options::host says, and start() polls through this
    // client, so the host chosen must also accept connections to 127.0.0.1.
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
}
