#include "tools/core/path.hpp"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(JoinPath, Table) {
  struct Case {
    std::initializer_list<std::string_view> pieces;
    std::string want;
  };
  const Case cases[] = {
      {{"bucket", "file.txt"}, "bucket/file.txt"},
      {{"", "bucket", "", "file.txt"}, "bucket/file.txt"},
      {{"/root/", "bucket/"}, "/root/bucket"},
      {{"a", "../b.txt"}, "b.txt"},
      {{"a", "./b", "."}, "a/b"},
      {{"a//b", "c/"}, "a/b/c"},
      {{"..", "x"}, "../x"},
      {{"/", ".."}, "/"},
      {{"/root", "../../etc/passwd"}, "/etc/passwd"},
      {{"", ""}, ""},
      {{"a", ".."}, "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPath(c.pieces), c.want);
  }
}

}  // namespace
}  // namespace tools
