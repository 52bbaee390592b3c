// A new machine root's seed cut short by kill -9 at each of its steps, and runs that start
// together on a new root. The next run ends as a first run on an empty root does, a root
// that holds a machine without its description stays refused, and a new root is seeded once.
// Roots holding what no run makes (a FIFO where the seed's mark goes, a link as the root's
// lock) and marked roots that hold more than a seed makes are refused at once and kept;
// velmoro-reg names each kind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <algorithm>
#include <map>
#include <optional>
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
// A hang bound for a run that must refuse at once (one that waits on a FIFO never ends).
constexpr auto kRefusalBound = std::chrono::seconds(20);

// What a forked run does at the steps of its seed; set before it opens its machine.
struct Plan {
  int kill_at = -1;   // a SeedStep: the run kills itself there, as kill -9 from outside would
  int hold_at = -1;   // a SeedStep: the run writes a byte to held_fd there and stops for good
  int held_fd = -1;
  int release_fd = -1;  // when set, a held run goes on with its seed once this reads a byte or its end
  int seeds_fd = -1;  // every seed the run begins writes a byte here
  int go_fd = -1;     // when set, the run starts once this reads its end of file
  int go_write_fd = -1;
  int draft_folder_at = -1;  // a SeedStep: a folder is made where the description's draft goes
  int err_fd = -1;           // the refusal's text goes here too
  std::string root = {};
  int plant_at = -1;  // a SeedStep: a FIFO, or a hard link to plant_link_to, is made at plant_name there
  const char* plant_name = nullptr;
  std::string plant_link_to = {};  // empty: a FIFO
  const char* tmpdir = nullptr;    // the run's TMPDIR
  // A RootReadStep: there the run's read of the root finds read_entry changed, as another
  // process's work would change it (removed; with read_link_to, a link to that), once.
  int read_step = -1;
  const char* read_entry = nullptr;
  std::string read_link_to = {};
  int read_changed_fd = -1;  // a byte here once the change is made
};
Plan g_plan;

void FollowPlan(SeedStep step) {
  const int at = static_cast<int>(step);
  if (at == g_plan.draft_folder_at) ::mkdir((g_plan.root + "/machine.json.tmp").c_str(), 0755);
  if (step == SeedStep::kLocked && g_plan.seeds_fd >= 0) (void)!::write(g_plan.seeds_fd, "s", 1);
  if (at == g_plan.plant_at) {
    const std::string where = g_plan.root + "/" + g_plan.plant_name;
    if (g_plan.plant_link_to.empty()) (void)!::mkfifo(where.c_str(), 0600);
    else (void)!::link(g_plan.plant_link_to.c_str(), where.c_str());
  }
  if (at == g_plan.kill_at) ::raise(SIGKILL);
  if (at == g_plan.hold_at) {
    (void)!::write(g_plan.held_fd, "h", 1);
    char go;
    if (g_plan.release_fd >= 0) return (void)!::read(g_plan.release_fd, &go, 1);
    for (;;) ::pause();
  }
}

void ChangeWhatIsRead(platform::RootReadStep step, const std::string& entry) {
  if (static_cast<int>(step) != g_plan.read_step || (!entry.empty() && entry != g_plan.read_entry)) return;
  g_plan.read_step = -1;
  const std::string where = g_plan.root + "/" + g_plan.read_entry;
  (void)!::unlink(where.c_str());
  if (!g_plan.read_link_to.empty()) (void)!::symlink(g_plan.read_link_to.c_str(), where.c_str());
  if (g_plan.read_changed_fd >= 0) (void)!::write(g_plan.read_changed_fd, "c", 1);
}

// A run that opens the machine at `root` in a process of its own, as `plan` says. It ends 0 with a machine whose registry holds the Windows facts and whose
// description names drive C:, 2 with another machine, 3 when the machine is refused.
pid_t StartRun(const fs::path& root, const Plan& plan) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  g_plan = plan;
  g_plan.root = root.string();
  if (plan.go_write_fd >= 0) ::close(plan.go_write_fd);
  if (plan.tmpdir) ::setenv("TMPDIR", plan.tmpdir, 1);
  char go;
  if (plan.go_fd >= 0) (void)!::read(plan.go_fd, &go, 1);
  Machine::SetSeedStepHookForTesting(&FollowPlan);
  Machine::SetRootReadHookForTesting(&ChangeWhatIsRead);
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
    if (plan.err_fd >= 0) (void)!::write(plan.err_fd, (std::string(e.what()) + "\n").data(), std::strlen(e.what()) + 1);
    ::_exit(3);
  }
}

int WaitRun(pid_t pid) { return testing_support::WaitExitWithin(pid, kHangBound).value_or(-1); }

// A run that must end at once: killed past the bound, and -1 then.
int WaitRefusal(pid_t pid) { return testing_support::WaitExitWithin(pid, kRefusalBound).value_or(-1); }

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

ToolRun Reg(const fs::path& root, const std::string& args, const std::string& env = {}) {
  // Bounded: a tool that waits on a FIFO in the root must fail the test, not hang it.
  const std::string out = testing_support::CommandOutput(
      env + "timeout -s KILL 20 " + ShellQuote((testing_support::BuildDir() / "velmoro-reg").string()) + " --root " + ShellQuote(root.string()) + " " +
      args + " 2>&1; echo \"exit $?\"");
  const size_t tail = out.rfind("exit ");
  if (tail == std::string::npos) return {-1, out};
  return {std::stoi(out.substr(tail + 5)), out.substr(0, tail)};
}

struct Refusal {
  int exit_code;
  std::string text;
};

// A run on `root` (as `plan` says) and what it said when it refused.
Refusal RunCapturing(const fs::path& root, Plan plan, bool at_once) {
  const fs::path err = root.parent_path() / (root.filename().string() + ".err");
  plan.err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = StartRun(root, plan);
  ::close(plan.err_fd);
  const int code = at_once ? WaitRefusal(pid) : WaitRun(pid);
  return {code, testing_support::ReadFile(err)};
}

// What tessera-md5, which checks its root as the installer does, says on `root`.
ToolRun Md5(const fs::path& root, const fs::path& file) {
  const std::string out = testing_support::CommandOutput(
      "VELMORO_MACHINE_ROOT=" + ShellQuote(root.string()) + " timeout -s KILL 20 " +
      ShellQuote((testing_support::BuildDir() / "tessera-md5").string()) + " " + ShellQuote(file.string()) +
      " 2>&1; echo \"exit $?\"");
  const size_t tail = out.rfind("exit ");
  if (tail == std::string::npos) return {-1, out};
  return {std::stoi(out.substr(tail + 5)), out.substr(0, tail)};
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// A run a failed assertion must not leave behind (one held at a step waits for good).
struct KilledAtEnd {
  pid_t pid;
  ~KilledAtEnd() {
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  }
};

// Whether `pid` comes to wait for a lock taken with flock (an arrow line of /proc/locks):
// looked at until it does or it has ended (then false, its exit code in `ended`, reaped).
bool WaitsForALock(pid_t pid, int* ended) {
  const auto give_up = std::chrono::steady_clock::now() + kHangBound;
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream words(line);
      std::string number, arrow, kind, advisory, mode, holder;
      words >> number >> arrow >> kind >> advisory >> mode >> holder;
      if (arrow == "->" && kind == "FLOCK" && holder == std::to_string(pid)) return true;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      *ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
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

  // A seeding run held at `hold_at` with its lock; `change` then changes the root; a reading
  // run meets `gone` removed at `read_step` and must wait for the lock, not refuse the root;
  // let go, the seed ends 0 and so does the reader, on a root made as new.
  void ExpectAReaderWaitsForTheSeed(const fs::path& root, SeedStep hold_at, const std::function<void()>& change,
                                    platform::RootReadStep read_step, const char* gone) {
    int held[2], release[2], changed[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    ASSERT_EQ(::pipe2(changed, O_NONBLOCK), 0);
    KilledAtEnd seeding{StartRun(root, Plan{.hold_at = static_cast<int>(hold_at),
                                            .held_fd = held[1],
                                            .release_fd = release[0]})};
    ::close(held[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(held[0], &byte, 1), 1) << "the seeding run ended before its hold";
    ::close(held[0]);
    change();

    KilledAtEnd reading{StartRun(root, Plan{.read_step = static_cast<int>(read_step),
                                            .read_entry = gone,
                                            .read_changed_fd = changed[1]})};
    ::close(changed[1]);
    int ended = -1;
    const bool waits = WaitsForALock(reading.pid, &ended);
    if (ended >= 0) reading.pid = 0;
    EXPECT_TRUE(waits) << "the reading run ended " << ended << " while the seed held the root's lock";
    EXPECT_EQ(::read(changed[0], &byte, 1), 1) << "the reading run never met the removal of " << gone;
    ::close(changed[0]);

    (void)!::write(release[1], "g", 1);
    ::close(release[1]);
    EXPECT_EQ(WaitRun(seeding.pid), 0);
    seeding.pid = 0;
    if (!waits) return;
    EXPECT_EQ(WaitRun(reading.pid), 0);
    reading.pid = 0;
    ExpectSeededAsNew(root);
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

// A run that reads a root while another seeds it can find the registry's files changing
// under it (SQLite makes and removes its logs as the seeding run writes and closes the
// registry): what it read says nothing then, so it waits for the seed's lock and opens the
// machine the seed made. A file gone between its listing and its reading once read as more
// than a seed, and the run refused the root being made, at once, while the seed held the lock.
TEST_F(MachineSeed, ARunThatFindsTheRegistryChangingWhileItReadsASeedWaitsForIt) {
  const struct {
    const char* name;
    platform::RootReadStep step;
  } cases[] = {
      {"gone between its listing and its examination", platform::RootReadStep::kRegistryEntryListed},
      {"gone after the listing, before it is measured", platform::RootReadStep::kRegistryListed},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_.path() / ("changing-" + std::to_string(i++));
    // A rollback journal, as SQLite makes one for a moment beside a registry it writes.
    ExpectAReaderWaitsForTheSeed(
        root, SeedStep::kFactsWritten, [&] { testing_support::WriteFile(root / "registry.db-journal", ""); }, c.step,
        "registry.db-journal");
  }
}

// A registry file listed and gone before it is measured is a run's at work, whatever its
// size, and the run reading the root waits for that run's lock. Measured as missing, a file
// once counted as 2^64 - 1 bytes: a sum with others of some size wrapped back to a small
// one and the run still waited, but beside an empty database (a new registry's first write:
// SQLite's journal holds the header it writes) or alone (a seed begun again removes the
// registry it finds) the sum read as a registry far larger than a seed's, and the run
// refused the root being made, at once, while the seed held its lock.
TEST_F(MachineSeed, ARegistryFileGoneBeforeItIsMeasuredIsWaitedForWhateverItsSize) {
  // What a rollback journal begins with, and the page of the database it keeps.
  std::string journal("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  journal.resize(4096 + 512, '\x01');
  const std::string seed_registry = testing_support::ReadFile(fresh_ / "registry.db");
  ASSERT_GT(seed_registry.size(), 0u);
  const struct {
    const char* name;
    const char* gone;
    std::vector<std::pair<const char*, std::string>> files;  // in the root, beside the seed's mark
  } cases[] = {
      {"the journal of a new registry's first write, beside its empty database", "registry.db-journal",
       {{"registry.db", ""}, {"registry.db-journal", journal}}},
      {"the database, removed by a seed begun again", "registry.db", {{"registry.db", seed_registry}}},
      {"the journal beside a database of some size", "registry.db-journal",
       {{"registry.db", seed_registry}, {"registry.db-journal", journal}}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_.path() / ("gone-" + std::to_string(i++));
    // Held with its lock and mark made, before its registry.
    ExpectAReaderWaitsForTheSeed(
        root, SeedStep::kMarked,
        [&] {
          for (const auto& [name, bytes] : c.files) testing_support::WriteFile(root / name, bytes);
        },
        platform::RootReadStep::kRegistryListed, c.gone);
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

// A seed mark, a description draft or a lock file that no run made (a FIFO, a folder, a link)
// is refused at once in one line naming it, by a run, by velmoro-reg and by a tool that checks its root
// (106), and nothing in the root changes: not even a lock file appears. A FIFO there once held
// every run for good in its open, with the root's lock taken.
TEST_F(MachineSeed, ARootHoldingAMarkNoRunMakesIsRefusedAtOnceAndKept) {
  const fs::path outside = dir_.path() / "outside";
  testing_support::WriteFile(outside, "a file of someone else's\n");
  const fs::path nowhere = dir_.path() / "nowhere";
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> make;
    const char* entry;  // the odd entry
    const char* kind;
  } cases[] = {
      {"a FIFO as the seed's mark in an empty root",
       [](const fs::path& root) { ASSERT_EQ(::mkfifo((root / ".seed-unfinished").c_str(), 0600), 0); },
       ".seed-unfinished", "a FIFO"},
      {"a FIFO as the description's draft in an empty root",
       [](const fs::path& root) { ASSERT_EQ(::mkfifo((root / "machine.json.tmp").c_str(), 0600), 0); },
       "machine.json.tmp", "a FIFO"},
      {"a folder as the seed's mark in an empty root",
       [](const fs::path& root) { fs::create_directory(root / ".seed-unfinished"); }, ".seed-unfinished", "a folder"},
      {"a link as the seed's mark in an empty root",
       [](const fs::path& root) { fs::create_symlink("elsewhere", root / ".seed-unfinished"); }, ".seed-unfinished",
       "a link"},
      {"a FIFO as the seed's mark beside a seed cut short",
       [](const fs::path& root) {
         ASSERT_EQ(WaitRun(StartRun(root, Plan{.kill_at = static_cast<int>(SeedStep::kFactsWritten)})), 128 + SIGKILL);
         fs::remove(root / ".seed-unfinished");
         ASSERT_EQ(::mkfifo((root / ".seed-unfinished").c_str(), 0600), 0);
       },
       ".seed-unfinished", "a FIFO"},
      {"a FIFO as the description's draft beside a whole machine",
       [](const fs::path& root) {
         Machine{root};
         ASSERT_EQ(::mkfifo((root / "machine.json.tmp").c_str(), 0600), 0);
       },
       "machine.json.tmp", "a FIFO"},
      // A write through a second name of a file elsewhere would overwrite that file.
      {"a hard link as the seed's mark in an empty root",
       [&](const fs::path& root) { ASSERT_EQ(::link(outside.c_str(), (root / ".seed-unfinished").c_str()), 0); },
       ".seed-unfinished", "a second name (a hard link) of a file"},
      {"a hard link as the description's draft beside a whole machine",
       [&](const fs::path& root) {
         Machine{root};
         ASSERT_EQ(::link(outside.c_str(), (root / "machine.json.tmp").c_str()), 0);
       },
       "machine.json.tmp", "a second name (a hard link) of a file"},
      // The first run once made a link's target (and locked it), wherever it pointed.
      {"a link to nothing outside as the root's lock in an empty root",
       [&](const fs::path& root) { fs::create_symlink(nowhere, root / ".lock"); }, ".lock", "a link"},
      {"a link to nothing outside as the root's lock beside a seed cut short",
       [&](const fs::path& root) {
         ASSERT_EQ(WaitRun(StartRun(root, Plan{.kill_at = static_cast<int>(SeedStep::kFoldersMade)})), 128 + SIGKILL);
         fs::remove(root / ".lock");
         fs::create_symlink(nowhere, root / ".lock");
       },
       ".lock", "a link"},
      {"a link to a file outside as the root's lock beside a whole machine",
       [&](const fs::path& root) {
         Machine{root};
         fs::remove(root / ".lock");
         fs::create_symlink(outside, root / ".lock");
       },
       ".lock", "a link"},
      {"a FIFO as the root's lock in an empty root",
       [](const fs::path& root) { ASSERT_EQ(::mkfifo((root / ".lock").c_str(), 0600), 0); }, ".lock", "a FIFO"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_.path() / ("odd-" + std::to_string(i++));
    fs::create_directories(root);
    c.make(root);
    if (HasFatalFailure()) return;
    const auto before = testing_support::Listing(root);
    const std::string line = "machine root " + root.string() + " holds something no run makes: " +
                             (root / c.entry).string() + " is " + c.kind +
                             ", not a file a run writes; remove it, or use an empty folder for a new machine\n";

    const Refusal run = RunCapturing(root, Plan{}, /*at_once=*/true);
    ASSERT_NE(run.exit_code, -1) << "the run did not end within 20 s";
    EXPECT_EQ(run.exit_code, 3) << run.text;
    EXPECT_EQ(run.text, line);
    EXPECT_EQ(testing_support::ListingDifference(before, testing_support::Listing(root)), "") << "the run";

    const ToolRun reg = Reg(root, "query 'HKLM\\SOFTWARE'");
    ASSERT_NE(reg.exit_code, 128 + SIGKILL) << "velmoro-reg did not end within 20 s";
    EXPECT_EQ(reg.exit_code, 1) << reg.out;
    EXPECT_EQ(reg.out, "ERROR: " + line);
    EXPECT_EQ(testing_support::ListingDifference(before, testing_support::Listing(root)), "") << "velmoro-reg";

    const ToolRun md5 = Md5(root, dir_.path() / "odd-0.err");
    EXPECT_EQ(md5.exit_code, 106) << md5.out;
    EXPECT_EQ(md5.out, "tessera-md5: " + line);
    EXPECT_EQ(testing_support::ListingDifference(before, testing_support::Listing(root)), "") << "tessera-md5";
  }
  EXPECT_EQ(testing_support::ReadFile(outside), "a file of someone else's\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere))) << "made through a link at a root's lock";
}

// A link put at the root's lock after the root was looked at is not followed either: a run
// that finds it as it takes the lock refuses the root in one line, having made nothing, and a
// setter of an open machine writes without the lock. Neither makes the link's target.
TEST_F(MachineSeed, ALinkPutAtTheLockOnceTheRootWasLookedAtIsNotFollowed) {
  const fs::path nowhere = dir_.path() / "nowhere";
  {
    SCOPED_TRACE("a run about to seed a seed cut short again");
    const fs::path root = dir_.path() / "cut";
    ASSERT_EQ(WaitRun(StartRun(root, Plan{.kill_at = static_cast<int>(SeedStep::kFactsWritten)})), 128 + SIGKILL);
    auto before = testing_support::Listing(root);
    before[".lock"] = "link to " + nowhere.string();
    const Refusal run = RunCapturing(root,
                                     Plan{.read_step = static_cast<int>(platform::RootReadStep::kRegistryListed),
                                          .read_entry = ".lock",
                                          .read_link_to = nowhere.string()},
                                     /*at_once=*/true);
    ASSERT_NE(run.exit_code, -1) << "the run did not end within 20 s";
    EXPECT_EQ(run.exit_code, 3) << run.text;
    EXPECT_EQ(run.text, "machine root " + root.string() + " holds something no run makes: " + (root / ".lock").string() +
                            " is a link, not a file a run writes; remove it, or use an empty folder for a new machine\n");
    EXPECT_EQ(testing_support::ListingDifference(before, testing_support::Listing(root)), "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
  }
  {
    SCOPED_TRACE("a setter of an open machine");
    const fs::path root = dir_.path() / "open";
    Machine m(root);
    fs::remove(root / ".lock");
    fs::create_symlink(nowhere, root / ".lock");
    m.SetDisplay(platform::DisplayDescription{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    EXPECT_TRUE(fs::is_symlink(root / ".lock"));
    EXPECT_NE(testing_support::ReadFile(root / "machine.json").find("\"display\""), std::string::npos);
  }
}

// A folder copied or restored with a seed's mark in it, from a machine that has lost its
// description: the mark alone once made the next run delete its registry without a word. A
// root is seeded again only when it holds no more than a seed makes; anything more is a
// machine that lost its description, refused in one line naming what it holds, unchanged.
TEST_F(MachineSeed, AMarkedRootHoldingMoreThanASeedMakesIsRefusedUnchanged) {
  using platform::reg::Hive;
  const std::wstring cv = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  struct Case {
    const char* name;
    std::function<void(Machine& m, const fs::path& root)> use;
    std::string beyond;  // empty: nothing beyond a seed, so the next run seeds the root again
    std::string sql;     // what sqlite3 still finds in the refused root's registry
  } cases[] = {
      {"nothing beyond the seed", [](Machine&, const fs::path&) {}, ""},
      {"an installed product's key",
       [](Machine& m, const fs::path&) {
         ASSERT_EQ(m.registry().CreateKey(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro"), platform::reg::kSuccess);
         ASSERT_EQ(m.registry().SetValue(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"InstallPath",
                                         platform::reg::kRegSz, platform::reg::SzData(L"C:\\Velmoro")),
                   platform::reg::kSuccess);
       },
       "registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Obrisk", "SELECT path FROM keys WHERE path_lc LIKE '%velmoro'"},
      {"a Windows fact set by hand",
       [&](Machine& m, const fs::path&) {
         ASSERT_EQ(m.registry().SetValue(Hive::kLocalMachine, cv, L"CurrentBuildNumber", platform::reg::kRegSz,
                                         platform::reg::SzData(L"22631")),
                   platform::reg::kSuccess);
       },
       "registry value HKEY_LOCAL_MACHINE\\software\\microsoft\\windows nt\\currentversion\\currentbuildnumber",
       "SELECT hex(data) FROM vals WHERE name_lc='currentbuildnumber'"},
      {"an installed file on C:",
       [](Machine&, const fs::path& root) {
         fs::create_directories(root / "drive_c/Program Files/Velmoro");
         testing_support::WriteFile(root / "drive_c/Program Files/Velmoro/velmoro.exe", "MZ");
       },
       "C:\\Program Files\\Velmoro"},
      {"a second drive",
       [](Machine& m, const fs::path&) {
         platform::Drive d;
         d.letter = L'D';
         m.SetDrives({platform::Drive{}, d});
       },
       "drive_d"},
      // A run's record of its writes, with keys and values all a seed's own: the run that
      // wrote it was killed before it rolled back or ended its journal.
      {"a run's journal of a write that left a seed's value as it was",
       [&](Machine& m, const fs::path&) {
         ASSERT_EQ(m.registry().StartJournal({{Hive::kLocalMachine, cv}}), platform::reg::kSuccess);
         ::unsetenv(platform::reg::Registry::kJournalEnv);  // no later run of this test records into it
         ASSERT_EQ(m.registry().SetValue(Hive::kLocalMachine, cv, L"ProductName", platform::reg::kRegSz,
                                         platform::reg::SzData(L"Windows 10 Pro")),
                   platform::reg::kSuccess);
       },
       "registry records of a run (journal)", "SELECT name_lc FROM journal"},
      {"a run's journal that recorded nothing yet",
       [&](Machine& m, const fs::path&) {
         ASSERT_EQ(m.registry().StartJournal({{Hive::kLocalMachine, L"SOFTWARE\\Obrisk"}}), platform::reg::kSuccess);
         ::unsetenv(platform::reg::Registry::kJournalEnv);
       },
       "registry records of a run (journal_roots)", "SELECT path_lc FROM journal_roots"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_.path() / ("used-" + std::to_string(i++));
    {
      Machine m(root);
      c.use(m, root);
      if (HasFatalFailure()) return;
    }
    fs::remove(root / "machine.json");
    testing_support::WriteFile(root / ".seed-unfinished", "A run was stopped while it made this machine.\n");
    const auto before = testing_support::Listing(root);

    if (c.beyond.empty()) {
      const Refusal run = RunCapturing(root, Plan{}, /*at_once=*/false);
      EXPECT_EQ(run.exit_code, 0) << run.text;
      ExpectSeededAsNew(root);
      continue;
    }
    const fs::path desc = root / "machine.json";
    const std::string line = "machine description " + desc.string() +
                             " is missing from a root that holds a machine (drive_c, " +
                             (c.beyond == "drive_d" ? "drive_d, " : "") + "registry.db; beyond a new machine: " +
                             c.beyond + "): restore it, or use an empty folder for a new machine\n";
    const Refusal run = RunCapturing(root, Plan{}, /*at_once=*/true);
    EXPECT_EQ(run.exit_code, 3) << run.text;
    EXPECT_EQ(run.text, line);
    EXPECT_EQ(testing_support::ListingDifference(before, testing_support::Listing(root)), "") << "the run";
    const ToolRun reg = Reg(root, "add 'HKLM\\SOFTWARE\\T' /v n /d 1 /f");
    EXPECT_EQ(reg.exit_code, 1) << reg.out;
    EXPECT_EQ(reg.out, "ERROR: " + line);
    EXPECT_EQ(testing_support::ListingDifference(before, testing_support::Listing(root)), "") << "velmoro-reg";
    if (!c.sql.empty()) {
      // The machine's own rows, as an outside tool reads them.
      const std::string rows = testing_support::CommandOutput(
          "sqlite3 " + ShellQuote((root / "registry.db").string()) + " " + ShellQuote(c.sql) + " 2>&1");
      EXPECT_NE(rows, "") << c.sql;
      EXPECT_EQ(rows.find("Error"), std::string::npos) << rows;
    }
  }
}

// A seed whose description cannot be written (a folder where its draft goes) fails and keeps
// its mark; while the folder is there every run refuses at once, unchanged; once it is gone
// the next run seeds the root as a first run does.
TEST_F(MachineSeed, ASeedWhoseDescriptionCannotBeWrittenStaysMarkedAndIsSeededAgain) {
  const fs::path root = dir_.path() / "root";
  const Refusal first =
      RunCapturing(root, Plan{.draft_folder_at = static_cast<int>(SeedStep::kFactsWritten)}, /*at_once=*/false);
  EXPECT_EQ(first.exit_code, 3) << first.text;
  EXPECT_EQ(first.text.rfind("cannot write machine description " + (root / "machine.json").string() + ": ", 0), 0u)
      << first.text;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / ".seed-unfinished")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "machine.json")));

  const auto before = testing_support::Listing(root);
  const Refusal again = RunCapturing(root, Plan{}, /*at_once=*/true);
  EXPECT_EQ(again.exit_code, 3) << again.text;
  EXPECT_NE(again.text.find((root / "machine.json.tmp").string() + " is a folder"), std::string::npos) << again.text;
  EXPECT_EQ(testing_support::ListingDifference(before, testing_support::Listing(root)), "");

  fs::remove(root / "machine.json.tmp");
  const Refusal last = RunCapturing(root, Plan{}, /*at_once=*/false);
  EXPECT_EQ(last.exit_code, 0) << last.text;
  ExpectSeededAsNew(root);
  EXPECT_FALSE(fs::exists(root / ".seed-unfinished"));
}

// A description's draft left longer than the description written over it (a run killed
// between writing its draft and renaming it in, the draft since grown by hand): the write
// keeps nothing of the old draft's tail, so the description it renames in reads whole. A
// tail once made it "not JSON", and every later run and tool refused the root.
TEST_F(MachineSeed, ADescriptionWrittenOverALongerStaleDraftKeepsNothingOfIt) {
  std::string stale = "{\n  \"drives\": [\n";
  for (char letter = 'C'; letter <= 'Y'; ++letter)
    stale += std::string("    {\"letter\": \"") + letter + "\", \"file_system\": \"NTFS\", \"kind\": \"usb\"},\n";
  stale += "    {\"letter\": \"Z\"}\n  ],\n  \"antivirus\": [\"Someone's Shield\"]\n}\n";
  ASSERT_GT(stale.size(), 4 * fs::file_size(fresh_ / "machine.json"));
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> make;   // a root whose draft was left
    std::function<void(const fs::path& root)> write;  // writes the description over the draft
    bool seed;
  } cases[] = {
      {"a seed begun again over the draft of its seed cut short",
       [](const fs::path& root) {
         ASSERT_EQ(WaitRun(StartRun(root, Plan{.kill_at = static_cast<int>(SeedStep::kDescriptionWritten)})),
                   128 + SIGKILL);
       },
       [](const fs::path& root) { EXPECT_EQ(WaitRun(StartRun(root, Plan{})), 0); }, true},
      {"a setter of a whole machine", [](const fs::path& root) { Machine{root}; },
       [](const fs::path& root) {
         Machine m(root);
         m.SetDisplay(platform::DisplayDescription{});
       },
       false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_.path() / ("drafted-" + std::to_string(i++));
    c.make(root);
    if (HasFatalFailure()) return;
    testing_support::WriteFile(root / "machine.json.tmp", stale);
    c.write(root);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "machine.json.tmp")));
    // Read by a parser of its own, then by the next run and by velmoro-reg.
    const std::string parsed = testing_support::CommandOutput(
        "python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))[\"drives\"]))' " +
        ShellQuote((root / "machine.json").string()) + " 2>&1");
    EXPECT_EQ(parsed, "1\n") << testing_support::ReadFile(root / "machine.json");
    if (c.seed) ExpectSeededAsNew(root);
    EXPECT_EQ(WaitRun(StartRun(root, Plan{})), 0);
    const ToolRun reg = Reg(root, "query 'HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion' /v CurrentBuildNumber");
    EXPECT_EQ(reg.exit_code, 0) << reg.out;
  }
}

// velmoro-reg's one line for each kind of root, which it leaves as it found it: a seed under
// way (its lock held) is told from a seed cut short, and a machine that lost its description
// from both.
TEST_F(MachineSeed, VelmoroRegNamesEachKindOfRoot) {
  using platform::reg::Hive;
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> make;
    int hold_at = -1;  // a run seeding the root stays at this step while velmoro-reg runs
    int exit_code = 1;
    std::function<std::string(const fs::path& root)> line;
  };
  const auto no_machine = [](const char* why) {
    return [why](const fs::path& root) { return "ERROR: no machine root at " + root.string() + why + "\n"; };
  };
  const auto lost = [](const char* found) {
    return [found](const fs::path& root) {
      return "ERROR: machine description " + (root / "machine.json").string() +
             " is missing from a root that holds a machine (" + found +
             "): restore it, or use an empty folder for a new machine\n";
    };
  };
  const Case cases[] = {
      {"an empty root", [](const fs::path&) {}, -1, 1,
       no_machine(" (no machine.json in it; a run of the installer makes one).")},
      {"a seed cut short",
       [](const fs::path& root) {
         ASSERT_EQ(WaitRun(StartRun(root, Plan{.kill_at = static_cast<int>(SeedStep::kFoldersMade)})), 128 + SIGKILL);
       },
       -1, 1,
       no_machine(" (a run was stopped while it made this machine; the next run of the installer makes it whole).")},
      {"a seed under way, before its mark", [](const fs::path&) {}, static_cast<int>(SeedStep::kLocked), 1,
       no_machine(" yet (a run is making this machine now; try again once it has ended).")},
      {"a seed under way, past its drive folders", [](const fs::path&) {}, static_cast<int>(SeedStep::kFoldersMade), 1,
       no_machine(" yet (a run is making this machine now; try again once it has ended).")},
      {"a machine that lost its description",
       [](const fs::path& root) {
         Machine{root};
         fs::remove(root / "machine.json");
       },
       -1, 1, lost("drive_c, registry.db")},
      {"a machine that lost its description, with a seed's mark",
       [](const fs::path& root) {
         {
           Machine m(root);
           ASSERT_EQ(m.registry().CreateKey(Hive::kCurrentUser, L"Software\\Obrisk"), platform::reg::kSuccess);
         }
         fs::remove(root / "machine.json");
         testing_support::WriteFile(root / ".seed-unfinished", "x\n");
       },
       -1, 1, lost("drive_c, registry.db; beyond a new machine: registry key HKEY_CURRENT_USER\\Software\\Obrisk")},
      {"a FIFO as the seed's mark",
       [](const fs::path& root) { ASSERT_EQ(::mkfifo((root / ".seed-unfinished").c_str(), 0600), 0); }, -1, 1,
       [](const fs::path& root) {
         return "ERROR: machine root " + root.string() + " holds something no run makes: " +
                (root / ".seed-unfinished").string() +
                " is a FIFO, not a file a run writes; remove it, or use an empty folder for a new machine\n";
       }},
      {"a whole machine", [](const fs::path& root) { Machine{root}; }, -1, 0,
       [](const fs::path&) {
         return std::string("\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\n"
                            "    CurrentBuildNumber    REG_SZ    19045\n");
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_.path() / ("kind-" + std::to_string(i++));
    fs::create_directories(root);
    c.make(root);
    if (HasFatalFailure()) return;
    pid_t holding = -1;
    if (c.hold_at >= 0) {
      int held[2];
      ASSERT_EQ(::pipe(held), 0);
      holding = StartRun(root, Plan{.hold_at = c.hold_at, .held_fd = held[1]});
      ::close(held[1]);
      char h = 0;
      const bool reached = ::read(held[0], &h, 1) == 1;
      ::close(held[0]);
      if (!reached) ::kill(holding, SIGKILL), ::waitpid(holding, nullptr, 0);
      ASSERT_TRUE(reached) << "the seeding run ended before its step";
    }
    const auto before = testing_support::Listing(root);
    const ToolRun r =
        Reg(root, "query 'HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion' /v CurrentBuildNumber");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_EQ(r.out, c.line(root));
    EXPECT_EQ(Lines(r.out), c.exit_code == 0 ? 3u : 1u) << r.out;
    EXPECT_EQ(testing_support::ListingDifference(before, testing_support::Listing(root)), "");
    if (holding > 0) {
      ::kill(holding, SIGKILL);
      ::waitpid(holding, nullptr, 0);
    }
  }
}

// A registry the root's check refuses (damaged pages under an intact header, or no database
// at all) ends a tool that checks its root with 106 in one line, and the root stays as it
// was: the refused registry's log and index files do not stay behind, nor a lock file.
TEST_F(MachineSeed, ARegistryTheRootCheckRefusesLeavesTheRootAsItWas) {
  using platform::reg::Hive;
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> spoil;
    const char* cause;
  } cases[] = {
      {"damaged pages",
       [](const fs::path& db) {
         ASSERT_GT(fs::file_size(db), 3u * 4096);
         const int fd = ::open(db.c_str(), O_WRONLY | O_CLOEXEC);
         const std::string junk(4096, '\x5a');
         ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 2 * 4096), 4096);
         ::close(fd);
       },
       " is damaged: "},
      {"no database", [](const fs::path& db) { testing_support::WriteFile(db, std::string(4096, 'x')); },
       "file is not a database"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_.path() / ("spoilt-" + std::to_string(i++));
    {
      Machine m(root);
      for (int k = 0; k < 200; ++k)
        ASSERT_EQ(m.registry().CreateKey(Hive::kLocalMachine, L"SOFTWARE\\Filler\\K" + std::to_wstring(k)),
                  platform::reg::kSuccess);
    }
    fs::remove(root / ".lock");
    c.spoil(root / "registry.db");
    if (HasFatalFailure()) return;
    const auto before = testing_support::Listing(root);
    const ToolRun md5 = Md5(root, root / "machine.json");
    EXPECT_EQ(md5.exit_code, 106) << md5.out;
    EXPECT_EQ(Lines(md5.out), 1u) << md5.out;
    EXPECT_NE(md5.out.find((root / "registry.db").string()), std::string::npos) << md5.out;
    EXPECT_NE(md5.out.find(c.cause), std::string::npos) << md5.out;
    EXPECT_EQ(testing_support::ListingDifference(before, testing_support::Listing(root)), "");
  }
}

// A FIFO, or a second name of a file elsewhere, put where the seed's mark or the
// description's draft goes while a run seeds: the run fails at once (a FIFO held it, and the
// root's lock, for good; a write through a hard link overwrote the file elsewhere), the file
// elsewhere keeps its bytes, and the next run refuses the root in one line naming the entry.
TEST_F(MachineSeed, AFifoOrAHardLinkPutWhereTheSeedWritesNeitherHoldsTheRunNorIsWrittenThrough) {
  const fs::path outside = dir_.path() / "outside";
  const std::string bytes = "a file of someone else's\n";
  testing_support::WriteFile(outside, bytes);
  struct Case {
    const char* name;
    SeedStep at;
    const char* entry;
    bool hard_link;  // else a FIFO
    std::string failed;
    const char* kind;
  };
  const std::string link_kind = "a second name (a hard link) of a file";
  const Case cases[] = {
      {"a FIFO as the mark", SeedStep::kLocked, ".seed-unfinished", false, "cannot make machine root ", "a FIFO"},
      {"a FIFO as the draft", SeedStep::kFactsWritten, "machine.json.tmp", false, "cannot write machine description ",
       "a FIFO"},
      {"a hard link as the mark", SeedStep::kLocked, ".seed-unfinished", true, "cannot make machine root ",
       link_kind.c_str()},
      {"a hard link as the draft", SeedStep::kFactsWritten, "machine.json.tmp", true,
       "cannot write machine description ", link_kind.c_str()},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_.path() / ("planted-" + std::to_string(i++));
    const Refusal run = RunCapturing(root,
                                     Plan{.plant_at = static_cast<int>(c.at),
                                          .plant_name = c.entry,
                                          .plant_link_to = c.hard_link ? outside.string() : std::string()},
                                     /*at_once=*/true);
    ASSERT_NE(run.exit_code, -1) << "the run did not end within 20 s";
    EXPECT_EQ(run.exit_code, 3) << run.text;
    EXPECT_EQ(run.text.rfind(c.failed + (c.at == SeedStep::kLocked ? root : root / "machine.json").string() + ": ", 0),
              0u)
        << run.text;
    EXPECT_EQ(Lines(run.text), 1u) << run.text;
    EXPECT_EQ(testing_support::ReadFile(outside), bytes) << "written through the hard link";

    const auto before = testing_support::Listing(root);
    const Refusal next = RunCapturing(root, Plan{}, /*at_once=*/true);
    ASSERT_NE(next.exit_code, -1) << "the next run did not end within 20 s";
    EXPECT_EQ(next.exit_code, 3) << next.text;
    EXPECT_NE(next.text.find((root / c.entry).string() + " is " + c.kind + ", not a file a run writes"),
              std::string::npos)
        << next.text;
    EXPECT_EQ(testing_support::ListingDifference(before, testing_support::Listing(root)), "");
    EXPECT_EQ(testing_support::ReadFile(outside), bytes);
  }
}

// A root that is refused without its lock (a machine that lost its description) is refused
// at once while another process holds the lock, which is then no seed under way (that case
// keeps its own answer, see VelmoroRegNamesEachKindOfRoot): a run, velmoro-reg and a tool
// that checks its root once all waited for the holder to end.
TEST_F(MachineSeed, ARootRefusedWithoutItsLockIsRefusedAtOnceWhileAnotherHoldsTheLock) {
  using platform::reg::Hive;
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> make;
    const char* found;
  } cases[] = {
      {"a machine that lost its description", [](const fs::path& root) { Machine{root}; }, "drive_c, registry.db"},
      {"a machine that lost its description, with a seed's mark",
       [](const fs::path& root) {
         {
           Machine m(root);
           ASSERT_EQ(m.registry().CreateKey(Hive::kCurrentUser, L"Software\\Obrisk"), platform::reg::kSuccess);
         }
         testing_support::WriteFile(root / ".seed-unfinished", "x\n");
       },
       "drive_c, registry.db; beyond a new machine: registry key HKEY_CURRENT_USER\\Software\\Obrisk"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_.path() / ("held-" + std::to_string(i++));
    c.make(root);
    if (HasFatalFailure()) return;
    fs::remove(root / "machine.json");
    const int lock = ::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const auto before = testing_support::Listing(root);
    const std::string line = "machine description " + (root / "machine.json").string() +
                             " is missing from a root that holds a machine (" + c.found +
                             "): restore it, or use an empty folder for a new machine\n";

    const Refusal run = RunCapturing(root, Plan{}, /*at_once=*/true);
    ASSERT_NE(run.exit_code, -1) << "the run waited for the lock";
    EXPECT_EQ(run.exit_code, 3) << run.text;
    EXPECT_EQ(run.text, line);
    const ToolRun reg = Reg(root, "query 'HKLM\\SOFTWARE'");
    EXPECT_NE(reg.exit_code, 128 + SIGKILL) << "velmoro-reg waited for the lock";
    EXPECT_EQ(reg.exit_code, 1) << reg.out;
    EXPECT_EQ(reg.out, "ERROR: " + line);
    const ToolRun md5 = Md5(root, root / ".lock");
    EXPECT_NE(md5.exit_code, 128 + SIGKILL) << "tessera-md5 waited for the lock";
    EXPECT_EQ(md5.exit_code, 106) << md5.out;
    EXPECT_EQ(md5.out, "tessera-md5: " + line);
    EXPECT_EQ(testing_support::ListingDifference(before, testing_support::Listing(root)), "");
    EXPECT_NE(::flock(::open((root / ".lock").c_str(), O_RDONLY | O_CLOEXEC), LOCK_EX | LOCK_NB), 0)
        << "the lock was not held throughout";
    ::close(lock);
  }
}

// The root folder's own modification time, to the nanosecond.
std::string ModifiedAt(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::strerror(errno);
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// A refused root is left as it was, its folder included: no entry made and removed again
// (a probe whether it can be written, a lock file), so its modification time stays too.
TEST_F(MachineSeed, ARefusedRootKeepsItsFolderAsItWas) {
  using platform::reg::Hive;
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> make;
  } cases[] = {
      {"a FIFO as the seed's mark",
       [](const fs::path& root) { ASSERT_EQ(::mkfifo((root / ".seed-unfinished").c_str(), 0600), 0); }},
      {"a machine that lost its description",
       [](const fs::path& root) {
         Machine{root};
         fs::remove(root / "machine.json");
       }},
      {"a marked root holding more than a seed",
       [](const fs::path& root) {
         {
           Machine m(root);
           ASSERT_EQ(m.registry().CreateKey(Hive::kCurrentUser, L"Software\\Obrisk"), platform::reg::kSuccess);
         }
         fs::remove(root / "machine.json");
         testing_support::WriteFile(root / ".seed-unfinished", "x\n");
       }},
      {"a description that is no JSON",
       [](const fs::path& root) {
         Machine{root};
         testing_support::WriteFile(root / "machine.json", "{\"drives\": [");
       }},
      {"a description without drives",
       [](const fs::path& root) {
         Machine{root};
         testing_support::WriteFile(root / "machine.json", "{\"drives\": []}\n");
       }},
      {"a link to nothing as the root's lock",
       [](const fs::path& root) { fs::create_symlink(root.parent_path() / "nowhere", root / ".lock"); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_.path() / ("refused-" + std::to_string(i++));
    fs::create_directories(root);
    c.make(root);
    if (HasFatalFailure()) return;
    const auto before = testing_support::Listing(root);
    const std::string modified = ModifiedAt(root);
    const ToolRun md5 = Md5(root, dir_.path() / "refused-0.err");
    EXPECT_EQ(md5.exit_code, 106) << md5.out;
    EXPECT_EQ(Lines(md5.out), 1u) << md5.out;
    EXPECT_EQ(ModifiedAt(root), modified) << "tessera-md5 changed the root's folder";
    const ToolRun reg = Reg(root, "query 'HKLM\\SOFTWARE'");
    EXPECT_EQ(reg.exit_code, 1) << reg.out;
    EXPECT_EQ(ModifiedAt(root), modified) << "velmoro-reg changed the root's folder";
    const Refusal run = RunCapturing(root, Plan{}, /*at_once=*/true);
    EXPECT_EQ(run.exit_code, 3) << run.text;
    EXPECT_EQ(ModifiedAt(root), modified) << "the run changed the root's folder";
    EXPECT_EQ(testing_support::ListingDifference(before, testing_support::Listing(root)), "");
  }
}

// The check whether a marked root holds more than a seed reads its registry from a private
// copy, in TMPDIR when it can: without a usable TMPDIR (missing, or a file) the copy goes in
// a folder of the root's own, which is gone afterwards. A seed cut short is made again as
// ever, and a root holding more is refused for what it holds, not for the copy.
TEST_F(MachineSeed, WithoutAUsableTmpdirAMarkedRootIsStillToldFromAMachine) {
  using platform::reg::Hive;
  testing_support::WriteFile(dir_.path() / "a-file", "x");
  for (const fs::path& tmpdir : {dir_.path() / "missing", dir_.path() / "a-file"}) {
    SCOPED_TRACE(tmpdir.filename().string());
    const std::string env = "TMPDIR=" + ShellQuote(tmpdir.string()) + " ";
    const fs::path cut = dir_.path() / ("cut-" + tmpdir.filename().string());
    ASSERT_EQ(WaitRun(StartRun(cut, Plan{.kill_at = static_cast<int>(SeedStep::kFactsWritten)})), 128 + SIGKILL);
    const auto before = testing_support::Listing(cut);
    const ToolRun reg = Reg(cut, "query 'HKLM\\SOFTWARE'", env);
    EXPECT_EQ(reg.exit_code, 1) << reg.out;
    EXPECT_EQ(reg.out, "ERROR: no machine root at " + cut.string() +
                           " (a run was stopped while it made this machine; the next run of the installer makes it "
                           "whole).\n");
    EXPECT_EQ(testing_support::ListingDifference(before, testing_support::Listing(cut)), "");
    const Refusal run = RunCapturing(cut, Plan{.tmpdir = tmpdir.c_str()}, /*at_once=*/false);
    EXPECT_EQ(run.exit_code, 0) << run.text;
    ExpectSeededAsNew(cut);

    const fs::path used = dir_.path() / ("used-" + tmpdir.filename().string());
    {
      Machine m(used);
      ASSERT_EQ(m.registry().CreateKey(Hive::kCurrentUser, L"Software\\Obrisk"), platform::reg::kSuccess);
    }
    fs::remove(used / "machine.json");
    testing_support::WriteFile(used / ".seed-unfinished", "x\n");
    const auto used_before = testing_support::Listing(used);
    const Refusal refused = RunCapturing(used, Plan{.tmpdir = tmpdir.c_str()}, /*at_once=*/true);
    EXPECT_EQ(refused.exit_code, 3) << refused.text;
    EXPECT_NE(refused.text.find("; beyond a new machine: registry key HKEY_CURRENT_USER\\Software\\Obrisk): restore it"),
              std::string::npos)
        << refused.text;
    EXPECT_EQ(testing_support::ListingDifference(used_before, testing_support::Listing(used)), "");
  }
}

}  // namespace
