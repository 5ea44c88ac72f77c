// The fixture of the table and loop tests: small tables (taken and released only through tables.h,
// whose indexes must agree with them at the end of each test), default options, zeroed counters and
// a fresh fake platform (time 0).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cookies.h"
#include "fake_sys.h"
#include "metrics.h"
#include "outbox.h"
#include "pairs.h"
#include "server_support.h"
#include "source_limits.h"
#include "tables.h"
#include "waiting.h"
#include "replies.h"

class TablesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        sOpt = DEFAULT_OPTIONS;
        sOpt.max_waiting = 8;
        sOpt.max_pairs = 4;
        sOpt.cookies = COOKIES_NEVER;   // the tables' own behaviour; the cookies have tests of their own
        cookies_reset();
        ASSERT_EQ(0, tables_alloc());
        sStatPairs = sStatRelayed = sStatRefused = 0;
        sMetrics = {};
        sReplyBudget = {};   // the server's ERROR budget full again
        fake_reset();        // after the allocation, which draws the hash keys
    }
    void TearDown() override {
        EXPECT_EQ(nullptr, tables_index_fault());
        tables_free();
        sOpt = DEFAULT_OPTIONS;
    }

    // Tables of other sizes, for a test that needs them; call it first.
    static void resize(int32_t max_waiting, int32_t max_pairs) {
        tables_free();
        sOpt.max_waiting = max_waiting;
        sOpt.max_pairs = max_pairs;
        ASSERT_EQ(0, tables_alloc());
    }
    // Releases every taken entry, as the handlers would.
    static void clear_tables() {
        for (int i = 0; i < sOpt.max_waiting; i++) {
            if (sWait[i].in_use) waiter_release(sWait[i]);
        }
        for (int i = 0; i < sOpt.max_pairs; i++) {
            if (sPair[i].in_use) pair_release(sPair[i]);
        }
    }

    static int waiters_in_use() {
        int n = 0;
        for (int i = 0; i < sOpt.max_waiting; i++) n += sWait[i].in_use ? 1 : 0;
        return n;
    }
    static int pairs_in_use() {
        int n = 0;
        for (int i = 0; i < sOpt.max_pairs; i++) n += sPair[i].in_use ? 1 : 0;
        return n;
    }
};
