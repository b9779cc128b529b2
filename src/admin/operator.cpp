// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/operator.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "store/types.h"

namespace {

// No login set it (a service, a container's shell): (uid_t)-1.
constexpr uid_t NO_LOGIN = static_cast<uid_t>(-1);

std::string user_name(uid_t uid)
{
    const passwd* p = getpwuid(uid);
    return p != nullptr && plain_name(p->pw_name) ? p->pw_name : "uid" + std::to_string(uid);
}

}  // namespace

caller_identity this_process(const std::optional<std::string>& given)
{
    caller_identity who{given, std::nullopt, std::nullopt, geteuid()};
    std::ifstream loginuid("/proc/self/loginuid");
    unsigned long long uid = 0;
    if (loginuid >> uid && uid != NO_LOGIN) {
        who.login_uid = static_cast<uid_t>(uid);
    }
    if (const char* sudo = std::getenv("SUDO_USER"); sudo != nullptr && *sudo != '\0') {
        who.sudo_user = sudo;
    }
    return who;
}

std::string audited_person(const caller_identity& who)
{
    // The kernel's word: the login, kept through sudo, su and runuser;
    // else the user the command runs as.
    const std::string kernel = who.login_uid ? user_name(*who.login_uid) : user_name(who.effective_uid);
    // The operator's word, which anyone can give: shown, beside the
    // kernel's, never instead of it.
    std::optional<std::string> claimed = who.given;
    if (!claimed && who.sudo_user && plain_name(*who.sudo_user)) {
        claimed = who.sudo_user;
    }
    if (!claimed || *claimed == kernel) {
        return "keyresp-admin:" + kernel;
    }
    return "keyresp-admin:" + *claimed + " (" + (who.login_uid ? "login " : "user ") + kernel + ")";
}
