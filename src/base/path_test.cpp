/*
 * Checks the path functions against tables of Go-style cases, covering root, empty, trailing-slash
 * and unresolvable ".." inputs, and checks Abs against the process's real working directory.
 */
#include "base/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tarvinex::base {
namespace {

TEST(PathTest, CleanGoCases) {
  struct Case {
    std::string in, want;
  };
  // "b:" is an ordinary element, and names such as "..a" or "..." are not dot elements, since only
  // exact "." and ".." are special.
  const Case cases[] = {
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"", "."},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"a/../b:/../../c", "../c"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"..a/.b./...", "..a/.b./..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    // Cleaning an already cleaned path must return it unchanged.
    EXPECT_EQ(Clean(c.want), c.want) << c.want;
  }
}

TEST(PathTest, JoinGoCases) {
  struct Case {
    std::string got, want;
  };
  // Each Join runs while the array is built. An empty element adds no slash, and Clean turns "a"
  // and "/b", joined as "a//b", into "a/b".
  const Case cases[] = {
      {Join({}), ""},
      {Join({""}), ""},
      {Join({"/"}), "/"},
      {Join({"a"}), "a"},
      {Join({"a", "b"}), "a/b"},
      {Join({"a", ""}), "a"},
      {Join({"", "b"}), "b"},
      {Join({"/", "a"}), "/a"},
      {Join({"/", "a/b"}), "/a/b"},
      {Join({"/", ""}), "/"},
      {Join({"/a", "b"}), "/a/b"},
      {Join({"a", "/b"}), "a/b"},
      {Join({"//", "a"}), "/a"},
      {Join({"", ""}), ""},
      {Join({"a", "", "../b", "c/"}), "b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PathTest, DirBaseExt) {
  struct Case {
    std::string in, dir, base, ext;
  };
  // Dir("x/") is "x" because Dir keeps the slash before cleaning; Ext(".") is "." since the last
  // dot counts even when it is the whole element.
  const Case cases[] = {
      {"", ".", ".", ""},
      {".", ".", ".", "."},
      {"/.", "/", ".", "."},
      {"/", "/", "/", ""},
      {"////", "/", "/", ""},
      {"/foo", "/", "foo", ""},
      {"x/", "x", "x", ""},
      {"abc", ".", "abc", ""},
      {"abc/def", "abc", "def", ""},
      {"a/b/.x", "a/b", ".x", ".x"},
      {"a/b/c.", "a/b", "c.", "."},
      {"a/b/c.x", "a/b", "c.x", ".x"},
      {"path.pb.go", ".", "path.pb.go", ".go"},
      {"a.dir/b", "a.dir", "b", ""},
      {"a.dir/", "a.dir", "a.dir", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
}

TEST(PathTest, AbsJoinsWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // "x/../y/" joined to the working directory cleans to its "y" child.
  EXPECT_EQ(Abs("x/../y/").value(), Join({cwd, "y"}));
  // Join skips the empty path, leaving the cleaned working directory.
  EXPECT_EQ(Abs("").value(), Clean(cwd));
  EXPECT_EQ(Abs("/a/../b").value(), "/b");
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/y"));
  EXPECT_FALSE(IsAbs(""));
}

}  // namespace
}  // namespace tarvinex::base
