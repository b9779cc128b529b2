// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "files/files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include "bytes/error.h"
#include "support/fixtures.h"

namespace {

// Exercises reading and writing on real files in a temporary directory: placement, mode,
// replacement, the read bound and the error texts. This helper turns a thrown admin_error into its
// message and gives an empty string when nothing is thrown, so comparing with "" tells failure
// from success.
std::string input_error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const admin_error& e) {
        return e.message;
    }
    return "";
}

// Skips names that begin with a dot, which leaves out "." and "..". A leftover of write_new_file
// would be counted, since its name begins with the target's.
size_t entries(const std::string& dir)
{
    size_t n = 0;
    DIR* d = opendir(dir.c_str());
    while (const dirent* e = readdir(d)) {
        n += e->d_name[0] != '.';
    }
    closedir(d);
    return n;
}

TEST(AdminFiles, NewFilesArePlacedWholeAndPrivate)
{
    temp_dir dir;
    const std::string path = dir.file("out");
    write_new_file(path, {1, 2, 3}, false);
    EXPECT_EQ(read_file(path, 100), (byte_string{1, 2, 3}));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without --force an existing file stays as it was.
    EXPECT_EQ(input_error_of([&] { write_new_file(path, {9}, false); }),
              path + ": exists (use --force to replace it)");
    EXPECT_EQ(read_file(path, 100), (byte_string{1, 2, 3}));
    write_new_file(path, {9}, true);
    EXPECT_EQ(read_file(path, 100), (byte_string{9}));
    EXPECT_EQ(entries(dir.path()), 1u) << "a temporary file was left behind";

    // The temporary file goes beside the target, so a missing directory already fails at mkstemp.
    EXPECT_NE(input_error_of([&] { write_new_file(dir.file("missing/out"), {1}, false); }), "");
}

TEST(AdminFiles, ReadingStopsPastItsBound)
{
    temp_dir dir;
    write_file(dir.file("f"), bytes(1000, 7));
    // The bound is inclusive: 1000 bytes pass a limit of 1000 and fail one of 999.
    EXPECT_EQ(read_file(dir.file("f"), 1000).size(), 1000u);
    EXPECT_EQ(input_error_of([&] { read_file(dir.file("f"), 999); }), dir.file("f") + ": larger than 999 bytes");
    EXPECT_NE(input_error_of([&] { read_file(dir.file("missing"), 10); }).find("No such file"), std::string::npos);
}

}  // namespace
