// A new machine root's seed cut short by kill -9 at each of its steps, and runs that start
// together on a new root. The next run ends as a first run on an empty root does, a root
// that holds a machine without its description stays refused, and a new root is seeded once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_path.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "tests/support/child_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_listing.h"

namespace fs = std::filesystem;
using platform::Machine;
using platform::SeedStep;
using testing_support::ShellQuote;

namespace {

// A hang bound only: a seed takes well under a second even on a loaded sanitizer build.
constexpr auto kHangBound = std::chrono::seconds(60);

// What a forked run does at the steps of its seed; set before it opens its machine.
struct Plan {
  int kill_at = -1;   // a SeedStep: the run kills itself there, as kill -9 from outside would
  int hold_at = -1;   // a SeedStep: the run writes a byte to held_fd there and stops for good
  int held_fd = -1;
  int seeds_fd = -1;  // every seed the run begins writes a byte here
  int go_fd = -1;     // when set, the run starts once this reads its end of file
  int go_write_fd = -1;
};
Plan g_plan;

void FollowPlan(SeedStep step) {
  const int at = static_cast<int>(step);
  if (step == SeedStep::kLocked && g_plan.seeds_fd >= 0) (void)!::write(g_plan.seeds_fd, "s", 1);
  if (at == g_plan.kill_at) ::raise(SIGKILL);
  if (at == g_plan.hold_at) {
    (void)!::write(g_plan.held_fd, "h", 1);
    for (;;) ::pause();
  }
}

// A run that opens the machine at `root` in a process of its own, as `plan` says. It ends 0 with a machine whose registry holds the Windows facts and whose
// description names drive C:, 2 with another machine, 3 when the machine is refused.
pid_t StartRun(const fs::path& root, const Plan& plan) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  g_plan = plan;
  if (plan.go_write_fd >= 0) ::close(plan.go_write_fd);
  char go;
  if (plan.go_fd >= 0) (void)!::read(plan.go_fd, &go, 1);
  Machine::SetSeedStepHookForTesting(&FollowPlan);
  try {
    Machine m(root);
    platform::reg::Value v;
    const bool whole =
        m.registry().QueryValue(platform::reg::Hive::kLocalMachine, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                L"ProductName", &v) == platform::reg::kSuccess &&
        v.data == platform::reg::SzData(L"Windows 10 Pro") && m.drives().size() == 1 && m.drives()[0].letter == L'C';
    ::_exit(whole ? 0 : 2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    ::_exit(3);
  }
}

int WaitRun(pid_t pid) { return testing_support::WaitExitWithin(pid, kHangBound).value_or(-1); }

// The registry's rows as the sqlite3 tool prints them.
std::string RegistryDump(const fs::path& root) {
  return testing_support::CommandOutput("sqlite3 " + ShellQuote((root / "registry.db").string()) + " .dump 2>&1");
}

// Everything in the root but the registry's files, which RegistryDump compares by content.
std::map<std::string, std::string> RootListing(const fs::path& root) {
  auto listing = testing_support::Listing(root);
  for (auto it = listing.begin(); it != listing.end();)
    it = it->first.rfind("registry.db", 0) == 0 ? listing.erase(it) : std::next(it);
  return listing;
}

std::string Names(const fs::path& root) {
  std::string out;
  for (const auto& entry : fs::directory_iterator(root)) out += (out.empty() ? "" : " ") + entry.path().filename().string();
  return out;
}

struct ToolRun {
  int exit_code;
  std::string out;
};

ToolRun Reg(const fs::path& root, const std::string& args) {
  const std::string out = testing_support::CommandOutput(
      ShellQuote((testing_support::BuildDir() / "velmoro-reg").string()) + " --root " + ShellQuote(root.string()) + " " +
      args + " 2>&1; echo \"exit $?\"");
  const size_t tail = out.rfind("exit ");
  if (tail == std::string::npos) return {-1, out};
  return {std::stoi(out.substr(tail + 5)), out.substr(0, tail)};
}

class MachineSeed : public ::testing::Test {
 protected:
  // A first run on an empty root, in this process, as every run below should end.
  void SetUp() override { Machine{fresh_}; }

  // `root` holds what the first run on an empty root made, with the same registry rows.
  void ExpectSeededAsNew(const fs::path& root) {
    EXPECT_EQ(testing_support::ListingDifference(RootListing(fresh_), RootListing(root)), "");
    const std::string dump = RegistryDump(root);
    EXPECT_NE(dump.find("COMMIT;"), std::string::npos) << dump;
    EXPECT_EQ(dump, RegistryDump(fresh_));
  }

  testing_support::TempDir dir_;
  const fs::path fresh_ = dir_.path() / "fresh";
};

const std::map<SeedStep, const char*> kSteps = {
    {SeedStep::kLocked, "after the lock"},
    {SeedStep::kMarked, "after the unfinished mark"},
    {SeedStep::kRegistryMade, "after the registry"},
    {SeedStep::kFoldersMade, "after the drive folders"},
    {SeedStep::kFactsWritten, "after the Windows facts"},
    {SeedStep::kDescriptionWritten, "before the description is renamed in"},
    {SeedStep::kDescribed, "after the description, before the mark goes"},
};

// A first run killed at any step of its seed: the root is no machine yet (velmoro-reg says
// the next run makes it whole, and changes nothing), the next run ends as a first run on an
// empty root does, and once that machine loses its description it is refused, unchanged.
TEST_F(MachineSeed, ASeedKilledAtAnyStepIsSeededAgainByTheNextRun) {
  for (const auto& [step, name] : kSteps) {
    SCOPED_TRACE(name);
    const fs::path root = dir_.path() / ("killed-" + std::to_string(static_cast<int>(step)));
    ASSERT_EQ(WaitRun(StartRun(root, Plan{.kill_at = static_cast<int>(step)})), 128 + SIGKILL);
    const std::string left = Names(root);

    if (step != SeedStep::kDescribed) {
      const auto before = testing_support::Listing(root);
      const ToolRun r = Reg(root, "query 'HKLM\\SOFTWARE'");
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_EQ(r.out, "ERROR: no machine root at " + root.string() +
                           (step == SeedStep::kLocked
                                ? " (no machine.json in it; a run of the installer makes one).\n"
                                : " (a run was stopped while it made this machine; the next run of the installer "
                                  "makes it whole).\n"));
      EXPECT_EQ(testing_support::ListingDifference(before, testing_support::Listing(root)), "") << "velmoro-reg";
    }

    ASSERT_EQ(WaitRun(StartRun(root, Plan{})), 0) << "left by the killed seed: " << left;
    std::printf("[seed] killed %s (left: %s); the next run ended 0 with a whole machine (now: %s)\n", name,
                left.c_str(), Names(root).c_str());
    ExpectSeededAsNew(root);
    const ToolRun q = Reg(root, "query 'HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion' /v ProductName");
    EXPECT_EQ(q.exit_code, 0) << q.out;
    EXPECT_NE(q.out.find("ProductName    REG_SZ    Windows 10 Pro"), std::string::npos) << q.out;

    fs::remove(root / "machine.json");
    const auto before = testing_support::Listing(root);
    EXPECT_EQ(WaitRun(StartRun(root, Plan{})), 3);
    EXPECT_EQ(testing_support::ListingDifference(before, testing_support::Listing(root)), "") << "the refused run";
  }
}

// Runs that start at once on a new root: one seeds it, the others wait for that seed and
// open the machine it made.
TEST_F(MachineSeed, RunsStartingTogetherOnANewRootSeedItOnce) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const fs::path root = dir_.path() / ("together-" + std::to_string(round));
    const fs::path seeds = dir_.path() / ("seeds-" + std::to_string(round));
    const int seeds_fd = ::open(seeds.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(seeds_fd, 0);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> runs;
    for (int i = 0; i < 6; ++i) runs.push_back(StartRun(root, Plan{.seeds_fd = seeds_fd, .go_fd = go[0], .go_write_fd = go[1]}));
    ::close(go[0]);
    ::close(go[1]);  // every run reads its end of file at once
    ::close(seeds_fd);
    for (const pid_t run : runs) EXPECT_EQ(WaitRun(run), 0);
    EXPECT_EQ(testing_support::ReadFile(seeds), "s");
    ExpectSeededAsNew(root);
  }
}

// A run that starts while another seeds waits for it; when the seeding run is killed, the
// waiting run seeds the root itself instead of refusing what the killed one left.
TEST_F(MachineSeed, ARunWaitingForASeedThatIsKilledSeedsTheRootItself) {
  const fs::path root = dir_.path() / "root";
  const fs::path seeds = dir_.path() / "seeds";
  const int seeds_fd = ::open(seeds.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(seeds_fd, 0);
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  const pid_t seeding = StartRun(
      root, Plan{.hold_at = static_cast<int>(SeedStep::kFoldersMade), .held_fd = held[1], .seeds_fd = seeds_fd});
  ::close(held[1]);
  // A failed assertion below must not leave the held run behind.
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } kill_at_end{seeding};
  char h = 0;
  ASSERT_EQ(::read(held[0], &h, 1), 1) << "the seeding run ended before its drive folders";
  ::close(held[0]);

  const pid_t waiting = StartRun(root, Plan{.seeds_fd = seeds_fd});
  ::close(seeds_fd);
  // It cannot end while the seed holds the root's lock: an early end is a refusal.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  ASSERT_EQ(::waitpid(waiting, &status, WNOHANG), 0)
      << "the waiting run ended " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << " during another's seed";
  ASSERT_EQ(::kill(seeding, SIGKILL), 0);
  EXPECT_EQ(WaitRun(seeding), 128 + SIGKILL);
  kill_at_end.pid = 0;
  EXPECT_EQ(WaitRun(waiting), 0);
  EXPECT_EQ(testing_support::ReadFile(seeds), "ss");
  ExpectSeededAsNew(root);
}

}  // namespace
