// The file makers: a job whose failure may be the threads' doing (here,
// descriptors run out) is left to the caller untried, with its bytes, and so
// is every job after it.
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

std::shared_ptr<Creators::Job> jobFor(std::vector<std::string> components, std::string bytes) {
  auto job = std::make_shared<Creators::Job>();
  job->components = std::move(components);
  job->data.assign(bytes.begin(), bytes.end());
  return job;
}

TEST(CreatorsTest, LeavesJobsToTheCallerOnceDescriptorsRunOut) {
  if (check::sanitized) {
    GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own to check a throw";
  }
  check::Scratch scratch;
  Target target(scratch.root().string(), Existing::refuse);
  Creators creators(target, 2);
  ASSERT_GT(creators.workers(), 0u);

  const auto made = jobFor({"made"}, "1");
  creators.submit(made, 0);
  creators.wait(*made);
  EXPECT_FALSE(made->deferred);
  EXPECT_FALSE(made->failure);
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
  const auto starved = jobFor({"d", "starved"}, "22");
  creators.submit(starved, 0);
  creators.wait(*starved);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(starved->deferred);
  EXPECT_FALSE(starved->failure);
  EXPECT_EQ(std::string(starved->data.begin(), starved->data.end()), "22");

  // Descriptors are back, but the order is the caller's from now on.
  const auto later = jobFor({"later"}, "3");
  creators.submit(later, 1);
  creators.wait(*later);
  EXPECT_TRUE(later->deferred);
  EXPECT_FALSE(std::filesystem::exists(scratch.path("d/starved")));
  EXPECT_FALSE(std::filesystem::exists(scratch.path("later")));
  EXPECT_TRUE(Creators::leftToTheCaller(ENOSPC));
  EXPECT_FALSE(Creators::leftToTheCaller(EACCES));
}

}  // namespace
}  // namespace vek
