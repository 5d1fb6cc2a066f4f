// The program as a user runs it: arguments, mask expansion, archive checks and directory loading.
#include <sys/stat.h>

#include <chrono>

#include "e2e/e2e_fixture.h"

namespace unres::test {
namespace {

// Runs the unres binary as a child process and compares its report, error text and exit status
// with exact expected values. Expect covers runs that must end normally, while the cases that set
// limits or expect a failure call Run and check the result themselves. Files are placed relative
// to the scratch directory but masks are resolved from "work" inside it, so data/m1.res is matched
// as ../data/m1.res.
TEST_F(E2ETest, ArgumentCount) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"a", "b"},
        std::vector<std::string>{"*.res", "*.res", "*.res"}}) {
    TRunResult result = Run(arguments);
    EXPECT_EQ(result.out, "Incorrect number of parameters.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
  // One argument with a space in it is one argument.
  Expect("a b*.res", "No matches for \"a b*.res\"\n");
}

TEST_F(E2ETest, NoMatchesQuotesTheMaskAsTyped) {
  // A directory is not a match, whether its name is given exactly or reached by a wildcard.
  std::filesystem::create_directory(work_ / "adir.res");
  for (const std::string& mask :
       {std::string("nodir/*.res"), std::string("\"q\"\\x?*"), std::string("adir.res"),
        std::string("*.res"), std::string(""), std::string("../")}) {
    Expect(mask, "No matches for \"" + mask + "\"\n");
  }
}

TEST_F(E2ETest, EachMatchInOrderWithItsLines) {
  TTestArchive empty;
  Archive("data/m1.res", empty);
  Archive("data/m2.res", empty);
  Bytes("data/m3.res", "not an archive at all");
  // A leading dot is not special to "*": "*m*" lists this file, while "m*" passes it over because
  // the name starts with a dot.
  Archive("data/.m0.res", empty);
  Archive("data/n.res", empty);
  std::filesystem::create_directory(scratch_ / "data/mdir.res");
  Expect("../data/m*.res",
         "../data/m1.res\n../data/m2.res\n../data/m3.res\n  not a valid RES file\n");
  Expect("../data/*m*",
         "../data/.m0.res\n../data/m1.res\n../data/m2.res\n../data/m3.res\n"
         "  not a valid RES file\n");
  Expect((scratch_ / "data/n.res").string(), (scratch_ / "data/n.res").string() + "\n");
}

TEST_F(E2ETest, NotAccessible) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the binary as another user";
  Bytes("work/a.res", Header(0, 90));
  Bytes("work/b.res", Header(0, 90));
  // Mode bits do not stop root, so the run below takes another user id, and the directories are
  // opened to let that user reach the files.
  std::filesystem::permissions(work_ / "a.res", std::filesystem::perms::none);
  std::filesystem::permissions(scratch_.Path(), std::filesystem::perms::all);
  std::filesystem::permissions(work_, std::filesystem::perms::all);
  TRunOptions nobody;
  nobody.userId = 65534;
  Expect("*.res", "a.res\n  not accessible\nb.res\n", nobody);
}

TEST_F(E2ETest, LastResortFailuresEndTheRun) {
  Bytes("work/a.res", Header(0, 90));
  Bytes("work/b.res", Header(-1, 90));
  Bytes("work/c.res", Header(0, 90));
  TRunResult result = Run({"*.res"});
  // The name is printed before the count is rejected, and c.res is never reached: this failure
  // ends the run, not just the archive.
  EXPECT_EQ(result.out, "a.res\nb.res\n");
  EXPECT_EQ(result.err, "unres: negative directory entry count\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(E2ETest, ClosedStandardOutputIsAFailure) {
  Bytes("work/a.res", Header(0, 90));
  TRunOptions closed;
  closed.closedStdout = true;
  TRunResult result = Run({"*.res"}, closed);
  EXPECT_EQ(result.err, "unres: cannot write to standard output\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(E2ETest, HugeEntryCountInATinyFileIsCheap) {
  // 200 million entries fit in memory as reserved, untouched storage; the read fails at once.
  Bytes("work/a.res", Header(200000000, 90) + std::string(100, 'x'));
  Bytes("work/b.res", Header(0, 90));
  TRunOptions bounded;
  bounded.timeout = std::chrono::seconds(20);
  TRunResult result = Run({"*.res"}, bounded);
  EXPECT_FALSE(result.timedOut);
  // Whether the reservation succeeds depends on the host, so both reports pass; either way the run
  // must go on to b.res.
  EXPECT_TRUE(result.out == "a.res\ndirectory read error\nb.res\n" ||
              result.out == "a.res\n  not enough memory to allocate directory\nb.res\n")
      << result.out;
  EXPECT_EQ(result.status, 0);
}

}  // namespace
}  // namespace unres::test
