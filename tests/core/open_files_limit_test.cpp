/*
 * Lowers the process's soft limit on open files, lets RaiseOpenFilesLimit raise it and compares
 * the result with the hard limit.
 */
#include "tools/core/open_files_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace tools {
namespace {

TEST(OpenFilesLimitTest, RaisesTheSoftLimitToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // With a hard limit of 64 or less, lowering would leave nothing to raise.
  ASSERT_GT(before.rlim_max, 64u);
  rlimit lowered{64, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = RaiseOpenFilesLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ASSERT_TRUE(raised.ok()) << raised.error().Text();
  EXPECT_EQ(*raised, before.rlim_max);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // The limit belongs to the whole process, so later tests would inherit a change.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace tools
