#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/machine.h"

namespace {

TEST(ProcessFacts, IdsPathsAndCommandLine) {
  EXPECT_EQ(platform::CurrentProcessId(), static_cast<uint32_t>(getpid()));
  uint32_t other = 0;
  std::thread([&] { other = platform::CurrentThreadId(); }).join();
  EXPECT_NE(other, platform::CurrentThreadId());
  EXPECT_EQ(platform::ExecutableFileName(), L"platform_test");
  const std::wstring exe = platform::ExecutablePath();
  EXPECT_EQ(platform::Machine::Current().ToHostPath(exe), platform::ExecutableHostPath());
  // The command line starts with the executable's Windows path and splits back into argv.
  const auto args = platform::SplitCommandLine(platform::CommandLineW());
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[0], exe);
}

TEST(ProcessFacts, ElevationCanBeOverridden) {
  platform::SetElevatedOverride(true);
  EXPECT_TRUE(platform::IsElevated());
  platform::SetElevatedOverride(false);
  EXPECT_FALSE(platform::IsElevated());
  platform::SetElevatedOverride(std::nullopt);
  EXPECT_EQ(platform::IsElevated(), geteuid() == 0);
}

}  // namespace
