// The installer's firewall rule over the machine's rule store (read and seeded with the
// sqlite3 tool), the COM apartment rules it runs under, and a refused second installer.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/firewall.h"
#include "platform/named_objects.h"
#include "platform/win.h"
#include "src/boot/firewall.h"
#include "tests/stores/sqlite_cli.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/installer_services.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using platform::fw::Op;
using stores_test::Sqlite;

namespace {

// The rule name that Ensure and Remove look up.
constexpr wchar_t kName[] = L"Velmoro Installer";
// The application path the rule must end up pointing at.
constexpr wchar_t kApp[] = L"C:\\Users\\u\\Downloads\\VelmoroInstaller.exe";

class FirewallTest : public ::testing::Test {
 protected:
  // Clears injected faults so they can't carry over into later tests.
  void TearDown() override { platform::fw::ClearFaultsForTesting(); }
  fs::path Store() { return machine_.root() / "firewall.db"; }
  std::string Rules() {
    // application_name is quoted so NULL shows as NULL and text shows in quotes; an empty store
    // gives "".
    return Sqlite(Store(), "SELECT id, name, quote(application_name), action, profiles, enabled FROM rules ORDER BY id;");
  }
  // Creates the store (as the stand-in lays it out) and seeds rows.
  void Seed(const std::string& rows) {
    {
      std::shared_ptr<platform::fw::Rules> rules;  // any access creates the store
      // Paired with the CoUninitialize below so that seeding leaves the COM count at zero.
      platform::CoInitializeEx(nullptr, platform::kCoinitMultithreaded);
      std::shared_ptr<platform::fw::Policy> policy;
      ASSERT_EQ(platform::fw::CreatePolicy(&policy), 0);
      ASSERT_EQ(policy->get_Rules(&rules), 0);
      std::shared_ptr<platform::fw::Rule> none;
      // Looks up a name that does not exist; the result is ignored.
      rules->Item(L"-", &none);
      platform::CoUninitialize();
    }
    // Rows are inserted with fixed ids once the store exists.
    if (!rows.empty()) Sqlite(Store(), "INSERT INTO rules(id,name,application_name,action,profiles,enabled) VALUES " + rows + ";");
  }

  testing_support::IsolatedMachine machine_;
};

TEST_F(FirewallTest, EnsureMakesTheRuleRightWhateverWasThere) {
  // The id is left off so each case can put the expected id in front. A new rule gets action 1,
  // profiles 2147483647 and enabled 1.
  const std::string fresh = "|Velmoro Installer|'C:\\Users\\u\\Downloads\\VelmoroInstaller.exe'|1|2147483647|1\n";
  const std::string other = "1|Other|'C:\\o.exe'|0|1|0\n";
  struct Case {
    const char* name;
    std::string seed;
    std::optional<Op> fault;  // fails once
    std::string after;
  };
  // A rule that can be corrected keeps its id, action and profiles. A rule that cannot be
  // corrected is deleted and added again under the next id, 6, with fresh values. If the policy or
  // the rule collection cannot be had, the store stays untouched, and if adding fails, no rule
  // remains.
  const Case cases[] = {
      {"no rule", "(1,'Other','C:\\o.exe',0,1,0)", std::nullopt, other + "2" + fresh},
      {"another path, disabled: fixed in place",
       "(1,'Other','C:\\o.exe',0,1,0), (5,'Velmoro Installer','C:\\old\\VelmoroInstaller.exe',1,4,0)", std::nullopt,
       other + "5|Velmoro Installer|'C:\\Users\\u\\Downloads\\VelmoroInstaller.exe'|1|4|1\n"},
      {"path differs only in case", "(5,'Velmoro Installer','c:\\users\\u\\downloads\\velmoroinstaller.exe',1,4,1)",
       std::nullopt, "5|Velmoro Installer|'C:\\Users\\u\\Downloads\\VelmoroInstaller.exe'|1|4|1\n"},
      {"no application name", "(5,'Velmoro Installer',NULL,1,4,1)", std::nullopt,
       "5|Velmoro Installer|'C:\\Users\\u\\Downloads\\VelmoroInstaller.exe'|1|4|1\n"},
      {"already right", "(5,'Velmoro Installer','C:\\Users\\u\\Downloads\\VelmoroInstaller.exe',0,4,1)", std::nullopt,
       "5|Velmoro Installer|'C:\\Users\\u\\Downloads\\VelmoroInstaller.exe'|0|4|1\n"},
      {"path cannot be set: replaced", "(1,'Other','C:\\o.exe',0,1,0), (5,'Velmoro Installer','C:\\old.exe',1,4,1)",
       Op::kPutApplicationName, other + "6" + fresh},
      {"enabled cannot be read: replaced", "(5,'Velmoro Installer','C:\\old.exe',1,4,1)", Op::kGetEnabled,
       "6" + fresh},
      {"cannot be enabled: replaced", "(5,'Velmoro Installer','C:\\Users\\u\\Downloads\\VelmoroInstaller.exe',1,4,0)",
       Op::kPutEnabled, "6" + fresh},
      {"no rule collection: untouched", "(5,'Velmoro Installer','C:\\old.exe',1,4,0)", Op::kGetRules,
       "5|Velmoro Installer|'C:\\old.exe'|1|4|0\n"},
      {"no policy: untouched", "", Op::kCreatePolicy, ""},
      {"no rule object: nothing added", "", Op::kCreateRule, ""},
      {"adding refused", "(1,'Other','C:\\o.exe',0,1,0)", Op::kAdd, other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the store each time makes the ids start from the seeded rows.
    fs::remove(Store());
    Seed(c.seed);
    // The fault fails the named operation once with E_FAIL.
    if (c.fault) platform::fw::SetFaultForTesting(*c.fault, platform::fw::kE_FAIL, 1);
    EnsureFirewallRule(kName, kApp);
    platform::fw::ClearFaultsForTesting();
    EXPECT_EQ(Rules(), c.after);
    // EnsureFirewallRule must balance its own COM initialisation.
    EXPECT_EQ(platform::ComInitCount(), 0);
  }
}

TEST_F(FirewallTest, ShutdownRemovesOnlyARuleThisProcessEnsured) {
  RemoveFirewallRule(kName);  // forgets what earlier tests of this process ensured
  Seed("(1,'Velmoro Installer','C:\\first.exe',1,4,1), (2,'Other','C:\\o.exe',0,1,0)");
  // Nothing ensured yet: the rule is another installer's.
  RemoveFirewallRule(kName);
  EXPECT_EQ(Rules(), "1|Velmoro Installer|'C:\\first.exe'|1|4|1\n2|Other|'C:\\o.exe'|0|1|0\n");

  EnsureFirewallRule(kName, kApp);  // existed before: taken over
  RemoveFirewallRule(kName);
  // Only the rule this process ensured is removed; "Other" stays.
  EXPECT_EQ(Rules(), "2|Other|'C:\\o.exe'|0|1|0\n");
  EXPECT_EQ(platform::ComInitCount(), 0);

  // Once removed, a second shutdown call has nothing of its own left to remove.
  Seed("(3,'Velmoro Installer','C:\\later.exe',1,4,1)");
  RemoveFirewallRule(kName);
  EXPECT_EQ(Rules(), "2|Other|'C:\\o.exe'|0|1|0\n3|Velmoro Installer|'C:\\later.exe'|1|4|1\n");
}

// This thread uses the single-threaded apartment. Ensure and Remove must keep its depth at 1 and
// must not switch the thread to the multithreaded apartment.
TEST_F(FirewallTest, AThreadInTheSingleThreadedApartmentStaysInIt) {
  std::thread([&] {
    ASSERT_EQ(platform::CoInitializeEx(nullptr, platform::kCoinitApartmentThreaded), platform::kS_OK);
    EnsureFirewallRule(kName, kApp);
    EXPECT_EQ(platform::ComInitCount(), 1);
    EXPECT_EQ(platform::CurrentComApartment(), platform::ComApartment::kSingleThreaded);
    RemoveFirewallRule(kName);
    EXPECT_EQ(platform::ComInitCount(), 1);
    EXPECT_EQ(platform::CurrentComApartment(), platform::ComApartment::kSingleThreaded);
    platform::CoUninitialize();
  }).join();
  // The rule ensured on that thread was removed there, so no rows remain.
  EXPECT_EQ(Rules(), "");
}

TEST(ComApartmentTest, InitialisationFollowsTheApartmentRules) {
  std::thread([] {
    using platform::ComApartment;
    constexpr uint32_t sta = platform::kCoinitApartmentThreaded, mta = platform::kCoinitMultithreaded;
    struct Step {
      int call;  // 0 uninitialise, else the coinit value + 1
      long result;
      ComApartment apartment;
      int depth;
    };
    // Trace: a second init in the same mode gives S_FALSE and adds depth. The other mode gives
    // RPC_E_CHANGED_MODE and adds none. Each uninit takes one away, and at zero the apartment is
    // kNone. Subtracting 1 from call gives back the coinit flags.
    const Step steps[] = {
        {mta + 1, platform::kS_OK, ComApartment::kMultithreaded, 1},
        {mta + 1, platform::kS_FALSE, ComApartment::kMultithreaded, 2},
        {sta + 1, platform::kRPC_E_CHANGED_MODE, ComApartment::kMultithreaded, 2},
        {0, 0, ComApartment::kMultithreaded, 1},
        {0, 0, ComApartment::kNone, 0},
        {0, 0, ComApartment::kNone, 0},  // one too many changes nothing
        {sta + 1, platform::kS_OK, ComApartment::kSingleThreaded, 1},
        {0x2 | 0x4 | 1, platform::kS_FALSE, ComApartment::kSingleThreaded, 2},  // other flags beside STA
        {mta + 1, platform::kRPC_E_CHANGED_MODE, ComApartment::kSingleThreaded, 2},
    };
    int i = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE(i++);
      if (s.call == 0) {
        platform::CoUninitialize();
      } else {
        EXPECT_EQ(platform::CoInitializeEx(nullptr, s.call - 1), s.result);
      }
      EXPECT_EQ(platform::CurrentComApartment(), s.apartment);
      EXPECT_EQ(platform::ComInitCount(), s.depth);
    }
    // RPC_E_CHANGED_MODE is a negative HRESULT, which COM treats as a failure.
    EXPECT_LT(platform::kRPC_E_CHANGED_MODE, 0);
    // Another thread has its own apartment.
    std::thread([] { EXPECT_EQ(platform::CurrentComApartment(), platform::ComApartment::kNone); }).join();
    // Objects need an apartment.
    platform::CoUninitialize();
    // Two uninits bring the depth from 2 to 0, so CreatePolicy and CreateRule find no apartment.
    platform::CoUninitialize();
    std::shared_ptr<platform::fw::Policy> policy;
    EXPECT_EQ(platform::fw::CreatePolicy(&policy), platform::fw::kCO_E_NOTINITIALIZED);
    std::shared_ptr<platform::fw::Rule> rule;
    EXPECT_EQ(platform::fw::CreateRule(&rule), platform::fw::kCO_E_NOTINITIALIZED);
  }).join();
}

int RunInstaller(const fs::path& root, std::vector<std::string> args) {
  testing_support::UseServiceStandIn();
  const std::string exe = (testing_support::BuildDir() / "VelmoroInstaller.exe").string();
  const pid_t pid = fork();
  if (pid == 0) {
    // The machine root is set only in the child, and the installer reads it from there.
    setenv("VELMORO_MACHINE_ROOT", root.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    // args is taken by value so data() gives writable buffers for argv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Exit code 127 means execv failed.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FirewallInstallerRun, ARefusedSecondInstallerLeavesTheFirstOnesRuleAlone) {
  testing_support::TempDir root;
  const fs::path store = root.path() / "firewall.db";
  const std::string first = "1|Velmoro Installer|C:\\first\\VelmoroInstaller.exe|1|2147483647|1\n";
  struct Case {
    const char* name;
    bool first_running;
    std::string after;
  };
  const Case cases[] = {
      {"another installer holds the single-instance mutex", true, first},
      {"alone: the run takes the rule over and removes it at exit", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(store);
    // The store is built by hand with one rule at id 1, the first installer's.
    Sqlite(store,
           "CREATE TABLE rules(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, application_name TEXT,"
           " action INTEGER NOT NULL, profiles INTEGER NOT NULL, enabled INTEGER NOT NULL);"
           "INSERT INTO rules VALUES(1,'Velmoro Installer','C:\\first\\VelmoroInstaller.exe',1,2147483647,1);");
    ::setenv("VELMORO_MACHINE_ROOT", root.path().c_str(), 1);
    platform::kobj::SetNamespaceTagForTesting("");  // the installer's own names for this root
    {
      // When first_running is set, holding this name makes the run see another installer. The run
      // must still exit 0 and leave rule 1 unchanged.
      platform::kobj::PresenceObject first_installer;
      bool existed = false;
      if (c.first_running) {
        ASSERT_TRUE(first_installer.Hold("Global\\VelmoroInstaller.exe", &existed));
      }
      EXPECT_EQ(RunInstaller(root.path(), {"--mode", "2", "--disable-self-update=1"}), 0);
    }
    // Namespace cleanup, unsetting the variable and resetting the tag all happen before the store
    // is read.
    platform::kobj::RemoveNamespaceForTesting();
    ::unsetenv("VELMORO_MACHINE_ROOT");
    platform::kobj::SetNamespaceTagForTesting("");
    // When alone, the run takes the existing rule over and removes it at exit, so the store is
    // empty.
    EXPECT_EQ(Sqlite(store, "SELECT id, name, application_name, action, profiles, enabled FROM rules;"), c.after);
  }
}

}  // namespace
