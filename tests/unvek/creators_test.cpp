// The file makers: a job whose failure may be the threads' doing (here,
// descriptors run out) is left to the caller untried, with its bytes, and so
// is every job after it; a job whose path meets one in flight waits until
// the caller has taken every job back.
#include "unvek/creators.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/scratch.h"

namespace vek {
namespace {

Creators::Job jobFor(std::vector<std::string> components, std::string bytes) {
  Creators::Job job;
  job.components = std::move(components);
  job.data.assign(bytes.begin(), bytes.end());
  return job;
}

// Submits `job` and takes it back, done.
Creators::Taken madeBy(Creators& creators, Creators::Job job) {
  EXPECT_TRUE(creators.submit(job));
  return creators.take();
}

TEST(CreatorsTest, LeavesJobsToTheCallerOnceDescriptorsRunOut) {
  if (check::sanitized) {
    GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own to check a throw";
  }
  check::Scratch scratch;
  Target target(scratch.root().string(), Existing::refuse);
  Creators creators(target, 2);
  ASSERT_GT(creators.workers(), 0u);

  const Creators::Taken made = madeBy(creators, jobFor({"made"}, "1"));
  EXPECT_FALSE(made.result.deferred);
  EXPECT_FALSE(made.result.failure);
  EXPECT_TRUE(made.task.data.empty()) << "the bytes go once the file is made";
  EXPECT_EQ(scratch.readFile("made"), "1");

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A limit at the lowest free number leaves no descriptor to open.
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const Creators::Taken starved = madeBy(creators, jobFor({"d", "starved"}, "22"));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(starved.result.deferred);
  EXPECT_FALSE(starved.result.failure);
  EXPECT_EQ(std::string(starved.task.data.begin(), starved.task.data.end()), "22");

  // Descriptors are back, but the order is the caller's from now on.
  const Creators::Taken later = madeBy(creators, jobFor({"later"}, "3"));
  EXPECT_TRUE(later.result.deferred);
  EXPECT_FALSE(std::filesystem::exists(scratch.path("d/starved")));
  EXPECT_FALSE(std::filesystem::exists(scratch.path("later")));
  EXPECT_TRUE(Creators::leftToTheCaller(ENOSPC));
  EXPECT_FALSE(Creators::leftToTheCaller(EACCES));
}

TEST(CreatorsTest, HoldsBackAPathThatMeetsOneInFlight) {
  check::Scratch scratch;
  Target target(scratch.root().string(), Existing::refuse);
  Creators creators(target, 2);
  ASSERT_GT(creators.workers(), 0u);
  struct Case {
    std::vector<std::string> inFlight, next;
    bool meets;
  };
  const Case cases[] = {
      {{"a", "b"}, {"a", "b"}, true},   // the same file
      {{"a", "b"}, {"A", "B"}, true},   // as a case-insensitive file system sees it
      {{"a"}, {"a", "b"}, true},        // a directory where a file is made
      {{"a", "b"}, {"a"}, true},        // a file where a directory is made
      {{"a", "b"}, {"a", "c"}, false},  // two files of one directory
      {{"a", "b"}, {"ab"}, false},     {{"x", "y", "z"}, {"x", "y2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.inFlight) + " then " +
                 ::testing::PrintToString(c.next));
    Creators::Job first = jobFor(c.inFlight, "");
    ASSERT_TRUE(creators.submit(first));
    Creators::Job next = jobFor(c.next, "");
    EXPECT_EQ(creators.submit(next), !c.meets);
    if (c.meets) {
      EXPECT_EQ(next.components, c.next) << "a job held back is left as it was";
    }
    while (creators.inFlight() > 0) creators.take();
    Creators::Job again = jobFor(c.next, "");
    EXPECT_TRUE(creators.submit(again)) << "nothing is in flight";
    creators.take();
    for (const auto& made : std::filesystem::directory_iterator(scratch.root())) {
      std::filesystem::remove_all(made.path());
    }
  }
  EXPECT_FALSE(creators.full(Creators::windowBytes));
  Creators::Job big = jobFor({"big"}, std::string(1000, 'x'));
  ASSERT_TRUE(creators.submit(big));
  EXPECT_TRUE(creators.full(Creators::windowBytes)) << "bytes in flight count";
  creators.take();
  Creators::Job small = jobFor({"small"}, "s");
  ASSERT_TRUE(creators.submit(small));
  EXPECT_FALSE(creators.full(Creators::windowBytes - 1)) << "bytes taken back count no more";
  creators.take();
}

}  // namespace
}  // namespace vek
