// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
// The whole database lost under a verifier's checks, restored from a base
// backup and the archive of its WAL: nothing that the verifier called
// valid is taken again. The archive is kept two ways, as docs/operating.md
// says: archive_command copies each finished WAL segment, and
// pg_receivewal streams the rest as a synchronous standby, so that a
// commit (a verdict) returns only once the archive has it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/background_process.h"
#include "support/checking_clients.h"
#include "support/fixtures.h"
#include "support/postgres_server.h"
#include "support/run_program.h"
#include "support/verifier_process.h"

namespace {

constexpr size_t VALID_BEFORE_THE_BACKUP = 50;
constexpr size_t VALID_AFTER_THE_BACKUP = 300;

void give_to_postgres(const std::string& path)
{
    if (const passwd* pg = getpwnam("postgres"); geteuid() == 0 && pg != nullptr) {
        ASSERT_EQ(chown(path.c_str(), pg->pw_uid, pg->pw_gid), 0) << path;
    }
}

TEST(ArchiveRestore, TheWholeDatabaseLostAndRestoredKeepsEveryValidAnswerSpent)
{
    temp_dir dir;
    const std::string archive = dir.file("archive");  // what archive_command copies
    const std::string stream = dir.file("stream");    // what pg_receivewal writes
    for (const std::string& d : {archive, stream}) {
        std::filesystem::create_directory(d);
        give_to_postgres(d);
    }
    give_to_postgres(dir.path());
    // The segment being written when the server was lost exists only as
    // pg_receivewal's .partial file; recovery takes it under its name.
    const std::string restore = dir.file("restore.sh");
    std::ofstream(restore) << "#!/bin/sh\nfor f in \"" << archive << "/$1\" \"" << stream << "/$1\" \"" << stream
                           << "/$1.partial\"; do\n  if [ -f \"$f\" ]; then exec cp \"$f\" \"$2\"; fi\ndone\nexit 1\n";
    std::filesystem::permissions(restore, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                              std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                              std::filesystem::perms::others_exec);

    auto primary = std::make_unique<postgres_server>(postgres_options{
        .tcp = true,
        .standby_of = 0,
        .settings = {"archive_mode=on", "archive_command='test ! -f " + archive + "/%f && cp %p " + archive + "/%f'",
                     "synchronous_standby_names=keyresp_archive"},
        .base_backup = "",
        .restore_command = ""});
    const std::string pg_bin = postgres_bindir();
    const std::string port = std::to_string(primary->port());
    ASSERT_EQ(run_program(pg_bin + "/pg_receivewal",
                          {pg_bin + "/pg_receivewal", "-h", "127.0.0.1", "-p", port, "-U", "postgres", "--slot",
                           "keyresp_archive", "--create-slot"})
                  .exit_code,
              0);
    pid_t receiver = start_background({pg_bin + "/pg_receivewal", "-d",
                                       "host=127.0.0.1 port=" + port + " user=postgres application_name=keyresp_archive",
                                       "-D", stream, "--slot", "keyresp_archive", "--synchronous"},
                                      dir.file("receivewal.log"), true);

    const std::string database = "fleet";
    const std::string url = primary->new_database(database);
    const one_unit_fleet fleet = provision_one_unit(url, dir, 4096);
    const bytes records = read_file(fleet.file);
    std::vector<seen_check> seen;
    {
        verifier_process service(url, fleet.key, dir.file("log"), {"--unit-challenges-per-minute", "100000"});
        checking_clients clients({&service}, 4, fleet.check_token, records);
        ASSERT_TRUE(clients.wait_for_valid(VALID_BEFORE_THE_BACKUP, std::chrono::seconds(60)));
        primary->base_backup(dir.file("base"));
        EXPECT_TRUE(clients.wait_for_valid(clients.valid() + VALID_AFTER_THE_BACKUP, std::chrono::seconds(60)));
        // The machine and its disk lost, the clients still checking.
        primary->kill_now();
        seen = clients.stop();
    }
    end_background(receiver, SIGTERM);
    primary.reset();

    postgres_server restored(postgres_options{.tcp = true,
                                              .standby_of = 0,
                                              .settings = {"synchronous_standby_names=''"},
                                              .base_backup = dir.file("base"),
                                              .restore_command = restore + " %f %p"});
    // Replayed to the end of the archive, it takes writes on a new timeline.
    const std::string restored_url = restored.database_url(database);
    bool writable = false;
    for (int i = 0; i < 600 && !writable; i++) {
        const program_result r = run_program(pg_bin + "/psql", {pg_bin + "/psql", restored_url, "-Atc",
                                                                "SELECT NOT pg_is_in_recovery()"});
        writable = r.exit_code == 0 && r.out.rfind("t", 0) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(writable) << "the restored server did not finish its recovery";
    const size_t accepted = expect_each_record_taken_once(restored_url, fleet.key, records, seen);
    EXPECT_GE(accepted, VALID_BEFORE_THE_BACKUP + VALID_AFTER_THE_BACKUP);
    std::cerr << accepted << " valid answers, all still spent after the restore\n";
}

}  // namespace
