/*
 * Checks that testenv::run_args with no arguments yields code 1.
 */
#include <gtest/gtest.h>

#include "support/testenv.h"

TEST(Spine, Placeholder) { EXPECT_EQ(testenv::run_args({}).code, 1); }
