#include "platform/process.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <thread>

#include "platform/machine.h"
#include "platform/text.h"

namespace {

TEST(ProcessFacts, IdsPathsAndCommandLine) {
  EXPECT_EQ(platform::CurrentProcessId(), static_cast<uint32_t>(getpid()));
  uint32_t other = 0;
  std::thread([&] { other = platform::CurrentThreadId(); }).join();
  EXPECT_NE(other, platform::CurrentThreadId());
  EXPECT_EQ(platform::ExecutableFileName(), L"platform_test");
  const std::wstring exe = platform::ExecutablePath();
  EXPECT_EQ(platform::ToHostPath(platform::Machine::Current(), exe), platform::ExecutableHostPath());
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

namespace {

// Another process's image by its id: a child's, ours, and none for a process that is gone.
TEST(ProcessFacts, ProcessImagePathNamesTheRunningImage) {
  EXPECT_EQ(platform::ProcessImagePath(platform::CurrentProcessId()), platform::ExecutablePath());
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  std::wstring image;
  for (int i = 0; i < 500 && !image.ends_with(L"\\sleep"); ++i) {
    ::usleep(10000);
    image = platform::ProcessImagePath(static_cast<uint32_t>(child));
  }
  EXPECT_EQ(image.rfind(L"Z:\\", 0), 0u);
  EXPECT_TRUE(image.ends_with(L"\\sleep")) << platform::WideToUtf8(image);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(platform::ProcessImagePath(static_cast<uint32_t>(child)), L"");
}

}  // namespace
