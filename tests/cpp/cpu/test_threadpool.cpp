#include <gtest/gtest.h>
#include "core/threadpool.h"
TEST(ThreadPool, Placeholder) { EXPECT_GE(orvane::max_parallelism(), 1); }
