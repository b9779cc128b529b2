// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The first and only program of the test guest: it prepares the file
// systems a unit has (devtmpfs, proc, a tmpfs, a read-only mount), runs
// the requests of /plan against the installed keyresp, reports each on the
// console, and powers the machine off.
//
// Built like keyresp (static, musl, soft float, for MIPS32 release 1), so
// it runs on every core the guest boots on. No heap, no stdio formatter:
// the console's line discipline turns "\n" into "\r\n", so every byte that
// must arrive exact travels as base64.
//
// /plan, one request a line, words separated by one blank:
//
//   run ID MODE WORD...          one request: argv[0] is the first word
//   repeat ID COUNT PARALLEL EXPECTED WORD...
//                                the same request COUNT times, PARALLEL at
//                                a time; counts the outputs that differ
//                                from EXPECTED
//   hash ID PATH                 a checksum of a file (FNV-1a, 64 bits)
//   readonly PATH COPY           copies PATH onto a fresh tmpfs at /ro as
//                                /ro/COPY and mounts it read-only
//   newest NUMBER [ALSO]         from here on, every system call numbered
//                                above NUMBER (and the one numbered ALSO)
//                                fails with ENOSYS in the requests (a
//                                seccomp filter), as on a kernel older than
//                                those calls; 0 lifts it
//   network                      brings up lo and eth0 as 10.0.2.15/24, the
//                                guest's address on qemu's user network
//   start WORD...                starts a program in the background (argv[0]
//                                its path), its output on the console
//   wait                         says "WAITING" and waits to be turned off
//   cost ID COUNT PATH WORD...   runs the program at PATH (argv: the
//                                words) once, then COUNT times more, one
//                                after another, its output on /dev/null;
//                                reports how long the COUNT runs took on
//                                the guest's monotonic clock, which counts
//                                instructions under qemu's -icount shift=0,
//                                and the page faults they took
//
// WORD and EXPECTED are base64; MODE is pipe, full (/dev/full), closed
// (descriptor 1 closed) or head1 (a pipe whose reader takes one byte and
// goes). Each request is reported as
//
//   R ID EXIT SIGNAL OUTPUT       (OUTPUT in base64, "-" for none)
//   N ID DIFFERING FAILED          for repeat
//   H ID HEX                       for hash
//   C ID NANOSECONDS FAULTS        for cost (minor and major faults)
//
// and the run ends with "END".
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "codec/base64.h"

namespace {

constexpr const char* KEYRESP = "/usr/bin/keyresp";
constexpr uint32_t MAX_WORDS = 64;
constexpr uint32_t PLAN_MAX = 4u << 20;
constexpr uint32_t OUTPUT_MAX = 2u << 20;

char plan[PLAN_MAX];
char words_store[PLAN_MAX];
char output[OUTPUT_MAX];
char expected[OUTPUT_MAX];
char line_text[4u << 20];

void put(const char* s, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(1, s, n);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void put(const char* s)
{
    put(s, strlen(s));
}

void put_number(long long v)
{
    char buf[24];
    char* p = buf + sizeof buf;
    const bool negative = v < 0;
    unsigned long long u = negative ? 0 - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (negative) {
        *--p = '-';
    }
    put(p, static_cast<size_t>(buf + sizeof buf - p));
}

void put_base64(const char* bytes, uint32_t n)
{
    if (n == 0) {
        put("-");
        return;
    }
    int32_t len = 0;
    base64_encode(reinterpret_cast<const uint8_t*>(bytes), n, line_text, &len);
    put(line_text, static_cast<size_t>(len));
}

// Decodes a base64 word in place; returns its length.
uint32_t decode_word(char* word)
{
    const auto len = static_cast<uint32_t>(strlen(word));
    int32_t n = 0;
    if (base64_decode(word, len, reinterpret_cast<uint8_t*>(words_store), &n) != 0) {
        return 0;
    }
    memcpy(word, words_store, static_cast<size_t>(n));
    word[n] = '\0';
    return static_cast<uint32_t>(n);
}

uint32_t read_all(int fd, char* into, uint32_t cap)
{
    uint32_t got = 0;
    for (;;) {
        const ssize_t n = read(fd, into + got, cap - got);
        if (n > 0) {
            got += static_cast<uint32_t>(n);
            if (got == cap) {
                return got;
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return got;
        }
    }
}

// The system call that the requests' kernel knows last (0: no limit), and
// one more that it does not know.
uint32_t newest_syscall = 0;
uint32_t also_refused = 0;

// A classic BPF program as the kernel takes it for a seccomp filter (the
// C library's headers have no <linux/filter.h>).
struct sock_filter {
    uint16_t code;
    uint8_t jt;
    uint8_t jf;
    uint32_t k;
};
struct sock_fprog {
    unsigned short len;
    sock_filter* filter;
};
constexpr uint16_t BPF_LD_W_ABS = 0x20;
constexpr uint16_t BPF_JMP_JGT_K = 0x25;
constexpr uint16_t BPF_JMP_JEQ_K = 0x15;
constexpr uint16_t BPF_RET_K = 0x06;
constexpr uint32_t SECCOMP_RET_ERRNO = 0x00050000;
constexpr uint32_t SECCOMP_RET_ALLOW = 0x7fff0000;
constexpr unsigned long SECCOMP_MODE_FILTER = 2;

// Every call numbered above `newest`, and the one numbered `also`, fails
// with ENOSYS. The guest runs only o32 programs, so the number alone says
// which call it is (seccomp_data.nr is its first word).
bool refuse_newer_syscalls(uint32_t newest, uint32_t also)
{
    sock_filter filter[] = {
        {BPF_LD_W_ABS, 0, 0, 0},
        {BPF_JMP_JGT_K, 1, 0, newest},
        {BPF_JMP_JEQ_K, 0, 1, also},
        {BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | ENOSYS},
        {BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW},
    };
    sock_fprog program{sizeof filter / sizeof filter[0], filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

struct outcome {
    int exit_code = -1;
    int signal = 0;
    uint32_t out_len = 0;
};

// Runs keyresp once with `argv`, its standard output as `mode` says.
outcome run(char* const* argv, const char* mode, char* out, uint32_t cap)
{
    outcome o;
    int fds[2] = {-1, -1};
    const bool piped = strcmp(mode, "pipe") == 0 || strcmp(mode, "head1") == 0;
    if (piped && pipe2(fds, O_CLOEXEC) != 0) {
        return o;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (piped) {
            dup2(fds[1], 1);
        } else if (strcmp(mode, "full") == 0) {
            const int full = open("/dev/full", O_WRONLY);
            dup2(full, 1);
            close(full);
        } else {
            close(1);
        }
        signal(SIGPIPE, SIG_DFL);
        if (newest_syscall != 0 && !refuse_newer_syscalls(newest_syscall, also_refused)) {
            _exit(126);
        }
        execv(KEYRESP, argv);
        _exit(127);
    }
    if (piped) {
        close(fds[1]);
        if (strcmp(mode, "head1") == 0) {
            o.out_len = read_all(fds[0], out, 1);
        } else {
            o.out_len = read_all(fds[0], out, cap);
        }
        close(fds[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        o.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        o.signal = WTERMSIG(status);
    }
    return o;
}

// Splits `line` at blanks into `words`; returns how many.
uint32_t split(char* line, char** words)
{
    uint32_t n = 0;
    for (char* p = line; *p != '\0' && n < MAX_WORDS;) {
        words[n++] = p;
        while (*p != '\0' && *p != ' ') {
            p++;
        }
        if (*p == ' ') {
            *p++ = '\0';
        }
    }
    return n;
}

void do_run(char** w, uint32_t n)
{
    for (uint32_t i = 3; i < n; i++) {
        decode_word(w[i]);
    }
    char* argv[MAX_WORDS + 1] = {};
    for (uint32_t i = 3; i < n; i++) {
        argv[i - 3] = w[i];
    }
    const outcome o = run(argv, w[2], output, OUTPUT_MAX);
    put("R ");
    put(w[1]);
    put(" ");
    put_number(o.exit_code);
    put(" ");
    put_number(o.signal);
    put(" ");
    put_base64(output, o.out_len);
    put("\n");
}

void do_repeat(char** w, uint32_t n)
{
    const long count = strtol(w[2], nullptr, 10);
    const long parallel = strtol(w[3], nullptr, 10);
    int32_t expected_len = 0;
    base64_decode(w[4], static_cast<uint32_t>(strlen(w[4])), reinterpret_cast<uint8_t*>(expected), &expected_len);
    for (uint32_t i = 5; i < n; i++) {
        decode_word(w[i]);
    }
    char* argv[MAX_WORDS + 1] = {};
    for (uint32_t i = 5; i < n; i++) {
        argv[i - 5] = w[i];
    }
    long differing = 0;
    long failed = 0;
    long started = 0;
    // Each child of a batch runs the request itself and tells by its exit
    // status whether the answer was the expected one.
    while (started < count) {
        long batch = 0;
        for (; batch < parallel && started < count; batch++, started++) {
            const pid_t pid = fork();
            if (pid == 0) {
                const outcome o = run(argv, "pipe", output, OUTPUT_MAX);
                const bool same = o.exit_code == 0 && o.out_len == static_cast<uint32_t>(expected_len) &&
                                  memcmp(output, expected, o.out_len) == 0;
                _exit(same ? 0 : 1);
            }
            if (pid < 0) {
                failed++;
            }
        }
        for (long k = 0; k < batch; k++) {
            int status = 0;
            if (wait(&status) < 0) {
                failed++;
            } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                differing++;
            }
        }
    }
    put("N ");
    put(w[1]);
    put(" ");
    put_number(differing);
    put(" ");
    put_number(failed);
    put("\n");
}

void do_hash(char** w)
{
    uint64_t h = 0xcbf29ce484222325u;
    const int fd = open(w[2], O_RDONLY);
    if (fd >= 0) {
        for (;;) {
            const uint32_t n = read_all(fd, output, OUTPUT_MAX);
            for (uint32_t i = 0; i < n; i++) {
                h = (h ^ static_cast<uint8_t>(output[i])) * 0x100000001b3u;
            }
            if (n < OUTPUT_MAX) {
                break;
            }
        }
        close(fd);
    }
    static const char digits[] = "0123456789abcdef";
    char hex[16];
    for (int i = 0; i < 16; i++) {
        hex[i] = digits[(h >> (60 - 4 * i)) & 15];
    }
    put("H ");
    put(w[1]);
    put(" ");
    put(fd >= 0 ? hex : "missing", fd >= 0 ? 16 : 7);
    put("\n");
}

void do_readonly(char** w)
{
    mkdir("/ro", 0755);
    mount("tmpfs", "/ro", "tmpfs", 0, "size=8m");
    char path[256] = "/ro/";
    strncat(path, w[2], sizeof path - 5);
    const int in = open(w[1], O_RDONLY);
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (;;) {
        const uint32_t n = read_all(in, output, OUTPUT_MAX);
        if (write(out, output, n) != static_cast<ssize_t>(n) || n < OUTPUT_MAX) {
            break;
        }
    }
    close(in);
    close(out);
    mount("tmpfs", "/ro", "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr);
}

bool set_address(int sock, const char* name, int request, const char* address)
{
    ifreq ifr{};
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    memcpy(&ifr.ifr_addr, &in, sizeof in);
    return ioctl(sock, request, &ifr) == 0;
}

bool bring_up(int sock, const char* name)
{
    ifreq ifr{};
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) {
        return false;
    }
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    return ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
}

void do_network()
{
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    const bool ok = sock >= 0 && bring_up(sock, "lo") && set_address(sock, "eth0", SIOCSIFADDR, "10.0.2.15") &&
                    set_address(sock, "eth0", SIOCSIFNETMASK, "255.255.255.0") && bring_up(sock, "eth0");
    if (sock >= 0) {
        close(sock);
    }
    put(ok ? "NETWORK up\n" : "NETWORK failed\n");
}

void do_start(char** w, uint32_t n)
{
    char* argv[MAX_WORDS + 1] = {};
    for (uint32_t i = 1; i < n; i++) {
        decode_word(w[i]);
        argv[i - 1] = w[i];
    }
    if (fork() == 0) {
        execv(argv[0], argv);
        _exit(127);
    }
}

// fork, exec, run, exit and wait: the whole of one request.
void spawn_and_wait(const char* path, char* const* argv)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
        execv(path, argv);
        _exit(127);
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void do_cost(char** w, uint32_t n)
{
    const long count = strtol(w[2], nullptr, 10);
    char* argv[MAX_WORDS + 1] = {};
    for (uint32_t i = 3; i < n; i++) {
        decode_word(w[i]);
        if (i > 3) {
            argv[i - 4] = w[i];
        }
    }
    spawn_and_wait(w[3], argv);
    timespec start{};
    timespec end{};
    rusage before{};
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &before);
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < count; i++) {
        spawn_and_wait(w[3], argv);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    getrusage(RUSAGE_CHILDREN, &after);
    const long long ns = (static_cast<long long>(end.tv_sec) - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    const long faults = (after.ru_minflt - before.ru_minflt) + (after.ru_majflt - before.ru_majflt);
    put("C ");
    put(w[1]);
    put(" ");
    put_number(ns);
    put(" ");
    put_number(faults);
    put("\n");
}

void do_wait()
{
    put("WAITING\n");
    for (;;) {
        // Reaps what the started programs leave behind; init must.
        if (wait(nullptr) < 0 && errno == ECHILD) {
            pause();
        }
    }
}

}  // namespace

int main()
{
    mkdir("/dev", 0755);
    mkdir("/proc", 0755);
    mkdir("/tmp", 01777);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("tmpfs", "/tmp", "tmpfs", 0, nullptr);
    const int console = open("/dev/console", O_RDWR);
    if (console >= 0) {
        dup2(console, 0);
        dup2(console, 1);
        dup2(console, 2);
        if (console > 2) {
            close(console);
        }
    }
    chdir("/");
    put("\nBEGIN\n");

    const int fd = open("/plan", O_RDONLY);
    const uint32_t len = fd >= 0 ? read_all(fd, plan, PLAN_MAX - 1) : 0;
    plan[len] = '\0';
    for (char* line = plan; *line != '\0';) {
        char* end = strchr(line, '\n');
        if (end != nullptr) {
            *end = '\0';
        }
        char* w[MAX_WORDS];
        const uint32_t n = split(line, w);
        if (n >= 4 && strcmp(w[0], "run") == 0) {
            do_run(w, n);
        } else if (n >= 6 && strcmp(w[0], "repeat") == 0) {
            do_repeat(w, n);
        } else if (n == 3 && strcmp(w[0], "hash") == 0) {
            do_hash(w);
        } else if (n == 3 && strcmp(w[0], "readonly") == 0) {
            do_readonly(w);
        } else if (n == 1 && strcmp(w[0], "network") == 0) {
            do_network();
        } else if (n >= 2 && strcmp(w[0], "start") == 0) {
            do_start(w, n);
        } else if (n >= 5 && strcmp(w[0], "cost") == 0) {
            do_cost(w, n);
        } else if (n == 1 && strcmp(w[0], "wait") == 0) {
            do_wait();
        } else if ((n == 2 || n == 3) && strcmp(w[0], "newest") == 0) {
            newest_syscall = static_cast<uint32_t>(strtoul(w[1], nullptr, 10));
            also_refused = n == 3 ? static_cast<uint32_t>(strtoul(w[2], nullptr, 10)) : 0;
        }
        if (end == nullptr) {
            break;
        }
        line = end + 1;
    }
    put("END\n");
    sync();
    reboot(RB_POWER_OFF);
    return 0;
}
