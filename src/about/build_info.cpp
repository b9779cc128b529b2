// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "about/build_info.h"

#include <CLI/Version.hpp>
#include <boost/version.hpp>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include "build_commit.h"

const char* keyresp_version()
{
    return KEYRESP_PROJECT_VERSION;
}

const char* keyresp_commit()
{
    return KEYRESP_COMMIT;
}

std::vector<library_version> libraries()
{
    // libpq gives major * 10000 + minor from version 10 on.
    const int pq = PQlibVersion();
    return {
        {"openssl", OpenSSL_version(OPENSSL_VERSION_STRING)},
        {"sqlite", sqlite3_libversion()},
        {"libpq", std::to_string(pq / 10000) + "." + std::to_string(pq % 10000)},
        {"boost", std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                      std::to_string(BOOST_VERSION % 100)},
        {"cli11", CLI11_VERSION},
        {"nlohmann_json", std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." +
                              std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." +
                              std::to_string(NLOHMANN_JSON_VERSION_PATCH)},
    };
}

namespace {

std::string library_list()
{
    std::string out;
    for (const library_version& l : libraries()) {
        out += (out.empty() ? "" : ", ") + std::string(l.name) + " " + l.version;
    }
    return out;
}

}  // namespace

std::string version_text(const std::string& program)
{
    return program + " " + keyresp_version() + " (commit " + keyresp_commit() + ")\nbuilt with " + library_list();
}

std::string version_line(const std::string& program)
{
    return program + " " + keyresp_version() + " commit " + keyresp_commit() + ", built with " + library_list();
}
