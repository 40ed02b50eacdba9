/*
 * Tables for joining path pieces and for splitting a path into its last element and its parent,
 * all done on text without files.
 */
#include "tools/core/path.hpp"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(JoinPath, Table) {
  struct Case {
    std::initializer_list<std::string_view> pieces;
    std::string want;
  };
  // The joined text is normalized as a whole, so ".." in one piece can remove an earlier piece:
  // "a" and "../b.txt" give "b.txt". Above the root it is dropped, at the start of a relative path
  // it stays.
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

TEST(PathElements, Table) {
  struct Case {
    std::string_view path;
    std::string_view last;
    std::string_view parent;
  };
  // The split is at the last slash and nothing is normalized: "a//b" keeps the parent "a/".
  const Case cases[] = {
      {"bucket/dir/file.txt", "file.txt", "bucket/dir"},
      {"file.txt", "file.txt", ""},
      {"", "", ""},
      {"/file.txt", "file.txt", ""},
      {"/root/bucket", "bucket", "/root"},
      {"dir/", "", "dir"},
      {"a//b", "b", "a/"},
      {"a/..", "..", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LastPathElement(c.path), c.last) << c.path;
    EXPECT_EQ(ParentPath(c.path), c.parent) << c.path;
  }
}

}  // namespace
}  // namespace tools
