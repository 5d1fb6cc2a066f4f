// Mask expansion on POSIX: the prefix ends at the last '/', wildcards in the last component,
// case-sensitive, dot-files match, regular files only, sorted by name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "support/test_util.h"

namespace unres {
namespace {

// Collects names in the order the search gives them, without sorting, so that the cases below also
// check the order. A mask that matches nothing gives an empty list.
std::vector<std::string> Matches(const std::string& mask) {
  platform::TDirectorySearch search(mask);
  std::vector<std::string> names;
  std::string name;
  while (search.Next(&name)) names.push_back(name);
  return names;
}

using Names = std::vector<std::string>;

TEST(MaskPrefixLength, EndsAtTheLastSlash) {
  EXPECT_EQ(platform::MaskPrefixLength("m*.res"), 0u);
  // The length includes the slash: "data/" is 5. Backslashes and drive colons are ordinary
  // characters here and give 0.
  EXPECT_EQ(platform::MaskPrefixLength("data/m*.res"), 5u);
  EXPECT_EQ(platform::MaskPrefixLength("/a/b/"), 5u);
  EXPECT_EQ(platform::MaskPrefixLength("data\\m*.res"), 0u);
  EXPECT_EQ(platform::MaskPrefixLength("C:m*.res"), 0u);
}

TEST(DirectorySearch, MatchesTheLastComponent) {
  test::TScratchDir scratch;
  for (const char* name : {"m1.res", "m2.res", "M3.res", ".mhidden.res", "mx.RES", "a.res",
                           "m[1].res", "m\\x.res", "m\xC3\xA9.res", "m12.res"}) {
    test::WriteBytes(scratch / name, "x");
  }
  std::filesystem::create_directory(scratch / "mdir.res");
  std::filesystem::create_directory(scratch / "sub");
  test::WriteBytes(scratch / "sub" / "m9.res", "x");
  // Links are judged by their target: the one to a regular file is listed, while those to a
  // directory or to nothing are not, though their names match.
  std::filesystem::create_symlink("m1.res", scratch / "mlink.res");
  std::filesystem::create_symlink("mdir.res", scratch / "mdirlink.res");
  std::filesystem::create_symlink("missing", scratch / "mdangling.res");
  // A fifo matches "m*.res" by name but is no regular file; opening it to find out could block for
  // want of a writer.
  ASSERT_EQ(::mkfifo((scratch / "mfifo.res").c_str(), 0644), 0);
  test::TWorkingDirectory cwd(scratch.Path());

  struct TCase {
    std::string mask;
    Names names;
  } cases[] = {
      {"m*.res",
       {"m1.res", "m12.res", "m2.res", "m[1].res", "m\\x.res", "mlink.res", "m\xC3\xA9.res"}},
      {"*",
       {".mhidden.res", "M3.res", "a.res", "m1.res", "m12.res", "m2.res", "m[1].res", "m\\x.res",
        "mlink.res", "mx.RES", "m\xC3\xA9.res"}},
      {".m*", {".mhidden.res"}},
      {"m?.res", {"m1.res", "m2.res", "m\xC3\xA9.res"}},
      {"m??.res", {"m12.res", "m\\x.res"}},
      {"m[1].res", {"m[1].res"}},
      {"*.RES", {"mx.RES"}},
      {"a.res", {"a.res"}},
      {"sub/m*", {"m9.res"}},
      {scratch.Path().string() + "/a*", {"a.res"}},
      {"mdir.res", {}},
      {"nosuchdir/*", {}},
      {"sub/", {}},
      {"", {}},
      {"*.zip", {}},
  };
  for (const TCase& c : cases) EXPECT_EQ(Matches(c.mask), c.names) << c.mask;
}

TEST(DirectorySearch, StarsNeverExplode) {
  test::TScratchDir scratch;
  test::WriteBytes(scratch / std::string(200, 'a'), "x");
  test::TWorkingDirectory cwd(scratch.Path());
  // The missing 'b' makes every placement of the stars fail, so a matcher that tries them all
  // would practically never finish.
  EXPECT_EQ(Matches("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"), Names{});
  EXPECT_EQ(Matches("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*").size(), 1u);
}

}  // namespace
}  // namespace unres
