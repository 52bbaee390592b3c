// Two installers of one user collecting a diagnosis at once: separate processes on one
// machine root, each packing its own archive from the shared product temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include "common/http_transport.h"
#include "common/product_paths.h"
#include "env/diagnosis_collect.h"
#include "env/diagnosis_log.h"
#include "platform/child_process.h"
#include "platform/named_objects.h"
#include "platform/text.h"
#include "platform/win.h"
#include "tests/diagnosis/diag_util.h"
#include "tests/support/isolated_machine.h"
#include "platform/host_path.h"

namespace {

using namespace diag_test;

constexpr int kLogFiles = 300;

void FixSources() {
  DiagnosisSources fixed;
  fixed.cpu_brand = [] { return std::string("Test CPU"); };
  fixed.windows_version = [] { return std::string("10.0.19045"); };
  fixed.display_devices = [] { return std::vector<std::string>{"Adapter A"}; };
  SetDiagnosisSources(std::move(fixed));
}

bool WaitForFile(const fs::path& file) {
  for (int i = 0; i < 1200; ++i) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::wstring ArchivePath(const std::string& name) {
  return GetProductTempDir(kTempDirProduct) + platform::Utf8ToWide("\\" + name);
}

std::wstring ExtraPath(const std::string& archive) {
  return GetProductTempDir(kTempDirInstallResources) + platform::Utf8ToWide("\\own_" + archive + ".txt");
}

// Starts this test binary's disabled test `test` in a process of its own, with `env` set
// for it alone (the variables are put back as they were); null, with a failure added,
// when it cannot start.
std::unique_ptr<platform::ChildProcess> StartSelf(const std::string& test,
                                                  const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : env) {
    const char* was = std::getenv(name.c_str());
    saved.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  platform::StartOptions options;
  options.capture_output = true;
  uint32_t error = 0;
  auto child = platform::ChildProcess::StartHost(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"},
      options, &error);
  for (const auto& [name, was] : saved) was ? ::setenv(name.c_str(), was->c_str(), 1) : ::unsetenv(name.c_str());
  if (!child) ADD_FAILURE() << test << " did not start: error " << error;
  return child;
}

TEST(CollectProcesses, TwoAtOnceBothArchivesArriveWhole) {
  testing_support::IsolatedMachine machine;
  const std::string tag = "cp" + std::to_string(::getpid());
  platform::kobj::SetNamespaceTagForTesting(tag);
  ProductPaths::GetInstance().Init(L"Velmoro");
  const auto lib = platform::FindResourceData(L"CUSTOM", 103);
  ASSERT_FALSE(lib.empty());
  WriteBytes(platform::ToHostPath(machine.machine(), GetProductTempDir(kTempDirInstallResources)) / "7za.dll",
             std::string(lib.begin(), lib.end()));
  // Enough to copy that the two collections overlap.
  const fs::path logs = platform::ToHostPath(machine.machine(), ProductPaths::GetInstance().GetDataAppDir()) / "logs";
  for (int i = 0; i < kLogFiles; ++i) WriteBytes(logs / ("f" + std::to_string(i) + ".log"), RandomBytes(32768, i));
  // Each collection also takes a file of its own, which only its archive may hold.
  for (const char* name : {"a.7z", "b.7z"})
    WriteBytes(platform::ToHostPath(machine.machine(), ExtraPath(name)), RandomBytes(4096, name[0]));

  std::vector<std::unique_ptr<platform::ChildProcess>> children;
  for (const char* name : {"a.7z", "b.7z"}) {
    children.push_back(StartSelf("CollectChild.DISABLED_Run", {{"COLLECT_CHILD_ARCHIVE", name},
                                                               {"COLLECT_CHILD_TAG", tag},
                                                               {"VELMORO_MACHINE_ROOT", machine.root().string()}}));
    ASSERT_NE(children.back(), nullptr);
  }
  for (const char* name : {"a.7z", "b.7z"})
    ASSERT_TRUE(WaitForFile(machine.root() / (std::string("ready_") + name))) << name << " never got ready";
  WriteBytes(machine.root() / "go", "1");
  for (auto& child : children) {
    ASSERT_EQ(child->Wait(300000), platform::ProcessWait::kExited);
    EXPECT_EQ(child->exit_code(), 0u) << child->output();
  }
  for (const char* name : {"a.7z", "b.7z"}) {
    SCOPED_TRACE(name);
    const fs::path archive = platform::ToHostPath(machine.machine(), ArchivePath(name));
    ASSERT_TRUE(fs::exists(archive)) << "the archive never arrived";
    std::string out;
    EXPECT_EQ(diag_test::Run("7z t " + Quote(archive), &out), 0) << out;
    const auto names = ArchiveNames(archive);
    EXPECT_EQ(names.count("diagnosis.log"), 1u);
    const std::string other = name[0] == 'a' ? "b.7z" : "a.7z";
    EXPECT_EQ(names.count(std::string("own_") + name + ".txt"), 1u) << "its own file is missing";
    EXPECT_EQ(names.count("own_" + other + ".txt"), 0u) << "it holds the other collection's file";
    for (int i = 0; i < kLogFiles; ++i) EXPECT_EQ(names.count("[vorn]f" + std::to_string(i) + ".log"), 1u) << i;
  }
  platform::kobj::RemoveNamespaceForTesting();
}

// Another process holds the collection lock for good; this one's stop (shutdown's) ends
// its wait within the bound: no collection, no archive.
TEST(CollectProcesses, AStopEndsTheWaitForAnotherProcesssCollection) {
  testing_support::IsolatedMachine machine;
  const std::string tag = "cl" + std::to_string(::getpid());
  platform::kobj::SetNamespaceTagForTesting(tag);
  ProductPaths::GetInstance().Init(L"Velmoro");
  FixSources();
  auto holder = StartSelf("CollectHolder.DISABLED_Hold", {{"COLLECT_HOLDER_TAG", tag},
                                                           {"COLLECT_HOLDER_DIR", machine.root().string()},
                                                           {"VELMORO_MACHINE_ROOT", machine.root().string()}});
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(WaitForFile(machine.root() / "holding")) << "the other process never took the lock";

  std::atomic<bool> stop{false};
  auto collected = std::async(std::launch::async, [&] {
    const HttpStopScope scope([&] { return stop.load(); });
    return Collect(ArchivePath("held.7z"), {});
  });
  // Waiting, as it must while the other collects.
  EXPECT_EQ(collected.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
  stop.store(true);
  const bool ended = collected.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop did not end the wait for the lock";
  // Let the other go, so a wait that ignored the stop still ends (and the test with it).
  WriteBytes(machine.root() / "release", "1");
  EXPECT_EQ(holder->Wait(30000), platform::ProcessWait::kExited) << holder->output();
  ASSERT_EQ(collected.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  if (ended) EXPECT_FALSE(collected.get()) << "a stopped collection reported an archive";
  EXPECT_FALSE(fs::exists(platform::ToHostPath(machine.machine(), ArchivePath("held.7z"))));
  platform::kobj::RemoveNamespaceForTesting();
}

// A stopped diagnosis left its working folder; another installer of the user has since
// started a collection into that folder. A run's start-up clean-up of left folders leaves
// it to that collection, and removes it once no one collects.
TEST(CollectProcesses, TheLeftFolderCleanUpLeavesAFolderAnotherProcessCollectsInto) {
  testing_support::IsolatedMachine machine;
  const std::string tag = "cw" + std::to_string(::getpid());
  platform::kobj::SetNamespaceTagForTesting(tag);
  ProductPaths::GetInstance().Init(L"Velmoro");
  const std::wstring temp = GetProductTempDir(kTempDirProduct);
  const fs::path working = platform::ToHostPath(machine.machine(), temp + L"VelmoroDiagnosis");
  for (int i = 0; i < 100; ++i) WriteBytes(working / ("[render]r" + std::to_string(i) + ".log"), "x");
  auto holder = StartSelf("CollectHolder.DISABLED_Hold", {{"COLLECT_HOLDER_TAG", tag},
                                                           {"COLLECT_HOLDER_DIR", machine.root().string()},
                                                           {"COLLECT_HOLDER_WORKING", working.string()}});
  ASSERT_NE(holder, nullptr);
  struct Release {
    fs::path file;
    ~Release() { WriteBytes(file, "1"); }
  } release{machine.root() / "release"};
  ASSERT_TRUE(WaitForFile(machine.root() / "holding")) << "the other process never took the lock";

  RemoveLeftDiagnosisFolder(temp);
  EXPECT_TRUE(fs::exists(working / "[vorn]held.log"))
      << "the clean-up removed the working folder of another process's collection";
  EXPECT_TRUE(fs::exists(working / "[render]r99.log"))
      << "the clean-up removed the working folder of another process's collection";

  WriteBytes(machine.root() / "release", "1");
  EXPECT_EQ(holder->Wait(30000), platform::ProcessWait::kExited) << holder->output();
  EXPECT_EQ(holder->exit_code(), 0u) << holder->output();
  RemoveLeftDiagnosisFolder(temp);
  EXPECT_FALSE(fs::exists(working)) << "a folder no one collects into was left";
  platform::kobj::RemoveNamespaceForTesting();
}

// The holder side: takes the collection lock and keeps it until the test releases it; with
// COLLECT_HOLDER_WORKING it copies a log into that working folder meanwhile.
TEST(CollectHolder, DISABLED_Hold) {
  const char* tag = std::getenv("COLLECT_HOLDER_TAG");
  if (!tag) GTEST_SKIP();
  platform::kobj::SetNamespaceTagForTesting(tag);
  const fs::path dir = std::getenv("COLLECT_HOLDER_DIR");
  platform::kobj::NamedMutex lock;
  ASSERT_TRUE(lock.Open("Global\\VelmoroDiagnosisCollect"));
  ASSERT_EQ(lock.Lock(10000), platform::kobj::WaitResult::kSignaled);
  if (const char* working = std::getenv("COLLECT_HOLDER_WORKING")) WriteBytes(fs::path(working) / "[vorn]held.log", "y");
  WriteBytes(dir / "holding", "1");
  EXPECT_TRUE(WaitForFile(dir / "release"));
  lock.Unlock();
}

// The child side: waits for the test's go, then collects into its own archive.
TEST(CollectChild, DISABLED_Run) {
  const char* archive = std::getenv("COLLECT_CHILD_ARCHIVE");
  if (!archive) GTEST_SKIP();
  platform::kobj::SetNamespaceTagForTesting(std::getenv("COLLECT_CHILD_TAG"));
  ProductPaths::GetInstance().Init(L"Velmoro");
  FixSources();
  const fs::path root = platform::HostRoot(platform::Machine::Current());
  WriteBytes(root / (std::string("ready_") + archive), "1");
  ASSERT_TRUE(WaitForFile(root / "go"));
  EXPECT_TRUE(Collect(ArchivePath(archive), {ExtraPath(archive)}));
}

}  // namespace
