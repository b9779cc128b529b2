// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "admin/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(Progress, TheLineSaysHowFarHowFastAndHowLongLeft)
{
    // line() does not look at `shown`, so the text can be tested with drawing off and nothing
    // reaches std::cerr.
    const progress known("provision", "units", 10000, false, std::cerr);
    const progress open("listing", "units", 0, false, std::cerr);
    // The time left comes from the unrounded rate: 8,800 units at 60/s are 146.7 s, shown as
    // 2m27s. At 10,000 of 10,000 the rate stays, 58.8 rounded to 59, but no time is left to show.
    const struct {
        const progress& p;
        uint64_t done;
        double seconds;
        const char* line;
    } rows[] = {
        {known, 0, 0, "provision: 0 of 10,000 units"},
        {known, 1200, 0.5, "provision: 1,200 of 10,000 units"},  // no rate before a second
        {known, 1200, 20, "provision: 1,200 of 10,000 units, 60/s, 2m27s left"},
        {known, 100, 100, "provision: 100 of 10,000 units, 1/s, 2h45m left"},
        {known, 10000, 170, "provision: 10,000 of 10,000 units, 59/s"},
        {open, 2500000, 5, "listing: 2,500,000 units, 500,000/s"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.p.line(r.done, std::chrono::duration<double>(r.seconds)), r.line);
    }
}

TEST(Progress, DrawnInPlaceAndWipedOnATerminalNothingElsewhere)
{
    std::ostringstream terminal;
    {
        // The inner scope ends before the text is compared, so the destructor's wipe is part of
        // it.
        progress p("provision", "units", 3, true, terminal);
        p.step();
        p.step();  // within 200 ms of the first: not drawn
    }
    // "provision: 1 of 3 units" has 23 characters, hence 23 blanks.
    EXPECT_EQ(terminal.str(), "\rprovision: 1 of 3 units" + std::string("\r") + std::string(23, ' ') + "\r");

    // Wiped for the work's own lines, it is drawn again at the next step,
    // however soon.
    std::ostringstream again;
    {
        progress p("provision", "units", 3, true, again);
        p.step();
        p.clear();
        p.step();
    }
    // Of the two adjacent returns, one ends the wipe and the other begins the next draw.
    EXPECT_EQ(again.str(), "\rprovision: 1 of 3 units\r" + std::string(23, ' ') + "\r\rprovision: 2 of 3 units\r" +
                               std::string(23, ' ') + "\r");

    std::ostringstream pipe;
    {
        progress p("provision", "units", 3, false, pipe);
        p.step(3);
    }
    EXPECT_EQ(pipe.str(), "");
}

}  // namespace
