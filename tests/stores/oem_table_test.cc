// The OEM table (a channel's cached component list in OTable.db) and the OEM counter (bits
// in the registry, added once per process, in probe processes of their own).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "common/product_paths.h"
#include "platform/machine.h"
#include "platform/named_objects.h"
#include "platform/registry.h"
#include "src/impl/oem_table.h"
#include "tests/stores/sqlite_cli.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;
using stores_test::Sqlite;

namespace {

// Each test gets a fresh isolated machine as the current one. File() maps the Windows path of
// OTable.db under app_data_dir to a host path, so the sqlite3 tool can read the table
// independently of OemTable.
class OemTableTest : public ::testing::Test {
 protected:
  // Product paths are set before any OemTable is made, and File() builds its path from
  // app_data_dir.
  void SetUp() override { ProductPaths::GetInstance().Init(L"Velmoro"); }
  fs::path File() { return platform::ToHostPath(machine_.machine(), ProductPaths::GetInstance().app_data_dir + L"\\db\\OTable.db"); }

  testing_support::IsolatedMachine machine_;
};

// The first component's size, 123456789012, is above 32 bits, so any narrowing of the size on its
// way through the store would show up.
data::ClientUpdateInfo Info(std::optional<std::string> exp_id) {
  data::ClientUpdateInfo info;
  info.version = "5.1.0";
  info.exp_id = std::move(exp_id);
  info.components = {
      {123456789012ull, kComponentMain, "main", "http://h/main.7z", "ABCDEF", "5.1.0"},
      {7, kComponentEngine, "engine", "http://h/e.7z", "0123", "1.2"},
  };
  return info;
}

bool Same(const data::ClientUpdateInfo& a, const data::ClientUpdateInfo& b) {
  // Components are compared pairwise by position, so their order is part of the answer.
  if (a.version != b.version || a.exp_id != b.exp_id || a.components.size() != b.components.size()) return false;
  for (size_t i = 0; i < a.components.size(); ++i) {
    const auto &x = a.components[i], &y = b.components[i];
    if (x.size != y.size || x.type != y.type || x.name != y.name || x.url != y.url || x.md5 != y.md5 ||
        x.version != y.version)
      return false;
  }
  return true;
}

TEST_F(OemTableTest, RoundTripWithAndWithoutExperimentId) {
  // The exact JSON text expected in the value column: keys in alphabetical order, and the size
  // written as a plain integer.
  const std::string components =
      R"("components":[{"md5":"ABCDEF","name":"main","size":123456789012,"type":1,"url":"http://h/main.7z",)"
      R"("version":"5.1.0"},{"md5":"0123","name":"engine","size":7,"type":2,"url":"http://h/e.7z","version":"1.2"}])";
  struct Case {
    std::optional<std::string> exp_id;
    std::string stored;
  };
  // With "exp-9" the exp_id key sits between components and version. With nullopt the key is left
  // out entirely rather than written as null.
  const Case cases[] = {
      {"exp-9", "{" + components + R"(,"exp_id":"exp-9","version":"5.1.0"})"},
      {std::nullopt, "{" + components + R"(,"version":"5.1.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    oem::OemTable table;
    ASSERT_TRUE(table.is_open());
    table.SetClientUpdateInfo(2000, Info(c.exp_id));
    // One row is expected: the key is the prefix plus the channel number, encrypt is 0, and
    // json_data is an empty string. quote() prints that empty string as '', so a NULL there would
    // show as NULL.
    EXPECT_EQ(Sqlite(File(), "SELECT key, value, encrypt, quote(json_data) FROM configs;"),
              "oem.channel.client_update_info.2000|" + c.stored + "|0|''\n");
    const auto back = table.GetClientUpdateInfo(2000);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(Same(*back, Info(c.exp_id)));
    EXPECT_EQ(back->exp_id, c.exp_id);
    // A channel with no row reads as nullopt.
    EXPECT_EQ(table.GetClientUpdateInfo(2001), std::nullopt);
  }
  oem::OemTable table;
  // Delete takes the full key. The largest uint64 shows that the channel number is written
  // unsigned with all 20 digits.
  table.Delete(oem::ClientUpdateInfoKey(2000));
  EXPECT_EQ(table.GetClientUpdateInfo(2000), std::nullopt);
  EXPECT_EQ(oem::ClientUpdateInfoKey(18446744073709551615ull), "oem.channel.client_update_info.18446744073709551615");
}

TEST_F(OemTableTest, CachedTextThatIsNotAValidAnswerReadsAsAbsentAndStays) {
  { oem::OemTable open_once; }
  // Each text must read as absent: an empty object, text that is not JSON, an array, a component
  // name made of .. parts, a negative size, and a version given as a number.
  const char* values[] = {
      "{}",
      "not json",
      "[]",
      R"({"version":"1","components":[{"md5":"","name":"..\\..\\evil","size":1,"type":1,"url":"","version":""}]})",
      R"({"version":"1","components":[{"md5":"","name":"a","size":-1,"type":1,"url":"","version":""}]})",
      R"({"version":1,"components":[]})",
  };
  // Each value gets its own channel (10, 11, ...), so a row from an earlier value cannot answer a
  // later read.
  uint64_t channel = 10;
  for (const char* value : values) {
    SCOPED_TRACE(value);
    std::string quoted;
    // Doubles single quotes for the SQL literal; for example it's becomes it''s.
    for (const char* p = value; *p; ++p) quoted += *p == '\'' ? std::string("''") : std::string(1, *p);
    Sqlite(File(), "INSERT INTO configs(key,value,encrypt,json_data) VALUES ('" + oem::ClientUpdateInfoKey(channel) +
                       "','" + quoted + "',0,'');");
    oem::OemTable table;
    EXPECT_EQ(table.GetClientUpdateInfo(channel), std::nullopt);
    // The rejected row is left in place: its count is still 1 after the read.
    EXPECT_EQ(Sqlite(File(), "SELECT count(*) FROM configs WHERE key='" + oem::ClientUpdateInfoKey(channel) + "';"),
              "1\n");
    ++channel;
  }
  // A type this build does not know is still a valid answer: the filter decides.
  Sqlite(File(), "INSERT INTO configs(key,value,encrypt,json_data) VALUES ('" + oem::ClientUpdateInfoKey(channel) +
                     R"(','{"version":"1","components":[{"md5":"","name":"a","size":1,"type":99,"url":"","version":""}]}',0,'');)");
  // A component with type 99 is not rejected: it reads back with its number unchanged.
  const auto read = oem::OemTable().GetClientUpdateInfo(channel);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->components.size(), 1u);
  EXPECT_EQ(static_cast<int>(read->components[0].type), 99);
}

TEST_F(OemTableTest, StoringTwiceKeepsOnlyTheSecondAnswer) {
  oem::OemTable table;
  table.SetClientUpdateInfo(2000, Info("a"));
  auto second = Info(std::nullopt);
  second.version = "6.0";
  second.components.pop_back();
  table.SetClientUpdateInfo(2000, second);
  // Only one row remains, with version 6.0: the second Set replaces the first row instead of
  // adding another.
  EXPECT_EQ(Sqlite(File(), "SELECT count(*), json_extract(value,'$.version') FROM configs;"), "1|6.0\n");
  const auto back = table.GetClientUpdateInfo(2000);
  ASSERT_TRUE(back.has_value());
  // The first answer's exp_id "a" is gone too, since the second answer has none.
  EXPECT_TRUE(Same(*back, second));
}

// ---- OEM counter ----

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Obrisk\\Velmoro";

// Each test gets a temporary machine root; the probes it starts find that root through
// VELMORO_MACHINE_ROOT. Triggers on the registry file's vals table count writes made by any
// process.
class OemCounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process and the probes it starts name their kernel objects after this root.
    ::setenv("VELMORO_MACHINE_ROOT", dir_.path().c_str(), 1);
    platform::kobj::SetNamespaceTagForTesting("");
    machine_ = std::make_unique<platform::Machine>(dir_.path());
    // Every write to a registry value is logged by the registry file itself.
    Sqlite(RegistryFile(), "CREATE TABLE write_log(n INTEGER);"
                       "CREATE TRIGGER log_insert AFTER INSERT ON vals BEGIN INSERT INTO write_log VALUES(1); END;"
                       "CREATE TRIGGER log_update AFTER UPDATE ON vals BEGIN INSERT INTO write_log VALUES(1); END;");
  }
  void TearDown() override {
    platform::kobj::RemoveNamespaceForTesting();
    platform::kobj::SetNamespaceTagForTesting("");
    ::unsetenv("VELMORO_MACHINE_ROOT");
  }

  fs::path RegistryFile() { return dir_.path() / "registry.db"; }
  // Creates the key if needed and writes OemCounter as a QWORD. write_log is then emptied so this
  // setup write is not counted.
  void SetCounter(uint64_t v) {
    auto& reg = machine_->registry();
    ASSERT_EQ(reg.CreateKey(platform::reg::Hive::kLocalMachine, kProductKey), platform::reg::kSuccess);
    const auto data = platform::reg::QwordData(v);
    ASSERT_EQ(reg.SetValue(platform::reg::Hive::kLocalMachine, kProductKey, L"OemCounter", platform::reg::kRegQword,
                           data),
              platform::reg::kSuccess);
    Sqlite(RegistryFile(), "DELETE FROM write_log;");
  }
  int Writes() { return std::stoi(Sqlite(RegistryFile(), "SELECT count(*) FROM write_log;")); }

  // In the child, execv replaces it with the probe, passing names as its arguments. If execv
  // fails, the child exits with 127. The parent gets the child's pid.
  pid_t StartProbe(const std::vector<std::string>& names) {
    const std::string exe = (testing_support::BuildDir() / "tests/stores/oem_counter_probe").string();
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const auto& n : names) argv.push_back(const_cast<char*>(n.c_str()));
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    return pid;
  }
  // Returns the exit code for a normal exit, otherwise -1. An exec failure (127) or a killed probe
  // therefore fails the test's check for 0.
  static int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<platform::Machine> machine_;
};

// The cases trace the counter. lumo's bit is 1: 6 becomes 7 with one write, and 7 stays 7 with
// none. Only a process's first name counts, even when it is unknown, wrong in case or already
// present. The upper 32 bits of 0xFFFFFFFF00000000 survive zandor's bit 4.
TEST_F(OemCounterTest, EachProcessAddsOneBitAtMostOnce) {
  struct Case {
    std::optional<uint64_t> before;
    std::vector<std::string> names;
    std::optional<uint64_t> after;
    int writes;
  };
  const Case cases[] = {
      {6, {"lumo"}, 7, 1},
      {7, {"lumo"}, 7, 0},
      {std::nullopt, {"lumo"}, 1, 1},
      {std::nullopt, {"lumo", "brell"}, 1, 1},    // the second call does nothing
      {1, {"kiwagame", "lumo"}, 9, 1},
      {6, {"brell", "lumo"}, 6, 0},               // brell's bit is there; lumo never gets its turn
      {std::nullopt, {"unknown", "lumo"}, std::nullopt, 0},
      {0, {"LUMO", "lumo"}, 0, 0},
      {0xFFFFFFFF00000000ull, {"zandor"}, 0xFFFFFFFF00000004ull, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names) + " over " + testing::PrintToString(c.before));
    // Each case starts with no product key, so one with no before value really has no OemCounter.
    machine_->registry().DeleteTree(platform::reg::Hive::kLocalMachine, kProductKey);
    if (c.before) SetCounter(*c.before);
    // Cleared again so that only the probe's writes are counted.
    Sqlite(RegistryFile(), "DELETE FROM write_log;");
    ASSERT_EQ(Wait(StartProbe(c.names)), 0);
    platform::reg::Value v;
    const bool present = machine_->registry().QueryValue(platform::reg::Hive::kLocalMachine, kProductKey,
                                                         L"OemCounter", &v) == platform::reg::kSuccess;
    // The value exists exactly when after is given. For example, an unknown first name over no
    // value creates nothing.
    ASSERT_EQ(present, c.after.has_value());
    if (c.after) {
      EXPECT_EQ(v.data, platform::reg::QwordData(*c.after));
    }
    EXPECT_EQ(Writes(), c.writes);
  }
}

// The test holds the machine-wide mutex while the probe starts. It writes 4 under that lock, then
// unlocks. The probe must read the counter only after the unlock and add its bit to 4.
TEST_F(OemCounterTest, TheReadModifyWriteWaitsForTheMachineWideMutex) {
  SetCounter(0);
  platform::kobj::NamedMutex mutex;
  ASSERT_TRUE(mutex.Open("Global\\velmoro_oem_counter"));
  ASSERT_EQ(mutex.Lock(), platform::kobj::WaitResult::kSignaled);
  const pid_t probe = StartProbe({"lumo"});
  // Another installer adds its bit while holding the mutex; the probe must not lose it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SetCounter(4);
  ASSERT_TRUE(mutex.Unlock());
  ASSERT_EQ(Wait(probe), 0);
  platform::reg::Value v;
  ASSERT_EQ(machine_->registry().QueryValue(platform::reg::Hive::kLocalMachine, kProductKey, L"OemCounter", &v),
            platform::reg::kSuccess);
  // 5 is the other writer's 4 plus lumo's bit 1. A probe that did not wait would have read 0, or
  // had its result overwritten.
  EXPECT_EQ(v.data, platform::reg::QwordData(5));
}

}  // namespace
