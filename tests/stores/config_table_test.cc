// The local SQLite stores, read back and prepared with the sqlite3 tool: schema and journal
// mode, whole-row replacement, the protected column, hostile files and another process's
// write lock.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/product_paths.h"
#include "common/xxtea.h"
#include "platform/text.h"
#include "report/report.h"
#include "config/config_table.h"
#include "src/impl/install_state_table.h"
#include "tests/stores/sqlite_cli.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;
using config_table::ConfigRecord;
using config_table::ConfigTable;
using stores_test::Sqlite;

namespace {

// The machine is a plain member, so it exists before SetUp initialises the product paths.
class ConfigTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ProductPaths::GetInstance().Init(L"Velmoro"); }

  std::wstring DbDir() { return ProductPaths::GetInstance().app_data_dir + L"\\db"; }
  std::wstring ConfigsPath() { return DbDir() + L"\\Configs.db"; }
  fs::path Host(const std::wstring& path) { return platform::ToHostPath(machine_.machine(), path); }

  testing_support::IsolatedMachine machine_;
};

TEST_F(ConfigTableTest, OpeningCreatesTheFolderTheTableAndTheWriteAheadLog) {
  // Precondition: the db folder does not exist yet, so opening the table must create it.
  ASSERT_FALSE(fs::exists(Host(DbDir())));
  {
    ConfigTable first(ConfigsPath());
    ConfigTable again(ConfigsPath());  // the CREATE runs again without harm
    ASSERT_TRUE(first.is_open());
    ASSERT_TRUE(again.is_open());
    ASSERT_TRUE(again.Set({"k", "v", false, ""}));
    // In WAL mode SQLite keeps the -wal and -shm files beside the database while a connection is
    // open.
    EXPECT_TRUE(fs::exists(Host(ConfigsPath() + L"-wal")));
    EXPECT_TRUE(fs::exists(Host(ConfigsPath() + L"-shm")));
  }
  const fs::path file = Host(ConfigsPath());
  // The schema text is compared exactly, so any change to the definition shows up here.
  EXPECT_EQ(Sqlite(file, "SELECT sql FROM sqlite_master WHERE name='configs';"),
            "CREATE TABLE configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value TEXT,encrypt "
            "int,json_data TEXT)\n");
  EXPECT_EQ(Sqlite(file, "PRAGMA journal_mode;"), "wal\n");

  // Built with no path: its file is expected to be install_states.db in the same db folder.
  InstallStateTable states;
  ASSERT_TRUE(states.is_open());
  const fs::path states_file = Host(DbDir() + L"\\install_states.db");
  EXPECT_EQ(Sqlite(states_file, "SELECT sql FROM sqlite_master WHERE name='install_states';"),
            "CREATE TABLE install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) "
            "unique,install_state TEXT)\n");
  EXPECT_EQ(Sqlite(states_file, "PRAGMA journal_mode;"), "wal\n");
}

TEST_F(ConfigTableTest, SetReplacesTheWholeRow) {
  ConfigTable table(ConfigsPath());
  ASSERT_TRUE(table.Set({"a", "1", false, "first"}));
  ASSERT_TRUE(table.Set({"b", "2", false, "other"}));
  ASSERT_TRUE(table.Set({"a", "3", false, ""}));
  // Row a goes from id 1 to id 3, so Set replaces the row instead of updating it, and
  // AUTOINCREMENT never reuses id 1. json_data becomes '' and is not kept from the old row;
  // quote() shows it is empty text, not NULL.
  EXPECT_EQ(Sqlite(Host(ConfigsPath()), "SELECT id,key,value,encrypt,quote(json_data) FROM configs ORDER BY id;"),
            "2|b|2|0|'other'\n3|a|3|0|''\n");
  EXPECT_EQ(table.Get("a"), (ConfigRecord{"a", "3", false, ""}));
  table.Delete("a");
  EXPECT_EQ(table.Get("a"), std::nullopt);
  EXPECT_EQ(table.Get("b"), (ConfigRecord{"b", "2", false, "other"}));
  // No row has an empty key, so Get returns nothing for it.
  EXPECT_EQ(table.Get(""), std::nullopt);

  InstallStateTable states;
  AppStatus s;
  s.pkgname = "com.example";
  s.status = "paused";
  // Setting the same package twice leaves one row holding the latest status.
  ASSERT_TRUE(states.Set(s));
  s.status = "Installed";
  ASSERT_TRUE(states.Set(s));
  EXPECT_EQ(Sqlite(Host(DbDir() + L"\\install_states.db"),
                   "SELECT package_name, json_extract(install_state, '$.status') FROM install_states;"),
            "com.example|Installed\n");
}

// An independent XXTEA (Corrected Block TEA) decipherer over the stored Base64.
std::string PythonDecrypt(const std::string& key, const std::string& base64) {
  // Writes the script to a temporary folder and runs python3 with the key and the Base64 text. The
  // script pads or truncates the key to 16 bytes, and the last decrypted word gives the length of
  // the plain text.
  testing_support::TempDir dir;
  std::ofstream(dir.path() / "d.py") << R"(import base64, struct, sys
key = (sys.argv[1].encode()[:16] + b"\0" * 16)[:16]
k = struct.unpack("<4I", key)
data = base64.b64decode(sys.argv[2])
v = list(struct.unpack("<%dI" % (len(data) // 4), data))
n, M, D = len(v), 0xFFFFFFFF, 0x9E3779B9
s = ((6 + 52 // n) * D) & M
y = v[0]
while s:
    e = (s >> 2) & 3
    for p in range(n - 1, -1, -1):
        z = v[p - 1] if p > 0 else v[n - 1]
        mx = ((((z >> 5) ^ (y << 2) & M) + ((y >> 3) ^ (z << 4) & M)) & M) ^ (((s ^ y) + (k[(p & 3) ^ e] ^ z)) & M)
        v[p] = (v[p] - mx) & M
        y = v[p]
    s = (s - D) & M
raw = struct.pack("<%dI" % n, *v)
sys.stdout.write(raw[: v[-1]].decode())
)";
  // Each argument is put in single quotes so the shell passes it as one word.
  const std::string cmd = "python3 '" + (dir.path() / "d.py").string() + "' '" + key + "' '" + base64 + "'";
  std::string out;
  // If popen fails, p is null, the loop is skipped and the result is empty, which fails the
  // comparison.
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

TEST_F(ConfigTableTest, ProtectedJsonDataIsStoredAsBase64AndOnlyThisMachineReadsIt) {
  const std::string plain = R"({"token":"s3cr3t","n":1})";
  {
    ConfigTable table(ConfigsPath());
    // The encrypt flag asks for json_data to be protected, and Get on the same object returns the
    // plain text.
    ASSERT_TRUE(table.Set({"p", "visible", true, plain}));
    EXPECT_EQ(table.Get("p"), (ConfigRecord{"p", "visible", true, plain}));
  }
  const fs::path file = Host(ConfigsPath());
  std::string stored = Sqlite(file, "SELECT json_data FROM configs WHERE key='p';");
  ASSERT_FALSE(stored.empty());
  // Removes the newline the sqlite3 tool adds to each row.
  stored.pop_back();
  EXPECT_EQ(stored.find("s3cr3t"), std::string::npos);
  // Every stored character must be in the Base64 alphabet.
  EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  // Decrypting with this machine's device id as the key gives back the plain text, which shows the
  // key is the device id.
  EXPECT_EQ(PythonDecrypt(MarletClient::MarletDeviceId(), stored), plain);
  // key, value and the flag are stored in clear, with the flag as 1.
  EXPECT_EQ(Sqlite(file, "SELECT key,value,encrypt FROM configs;"), "p|visible|1\n");

  // Rows another machine wrote (another device id), or damaged ones: json_data reads empty,
  // the rest intact.
  const std::string foreign = XxteaEncryptToBase64("0123456789abcdef0123456789abcdef", plain);
  ASSERT_FALSE(foreign.empty());
  // Four rows: one encrypted with another key, one that is not Base64, one that is NULL with
  // encrypt 7, and one whose Base64 decodes to only three bytes.
  Sqlite(file, "INSERT INTO configs(key,value,encrypt,json_data) VALUES"
               " ('foreign','v1',1,'" + foreign + "'), ('garbage','v2',1,'%%not base64%%'),"
               " ('null','v3',7,NULL), ('short','v4',1,'AAAA');");
  ConfigTable table(ConfigsPath());
  EXPECT_EQ(table.Get("foreign"), (ConfigRecord{"foreign", "v1", true, ""}));
  EXPECT_EQ(table.Get("garbage"), (ConfigRecord{"garbage", "v2", true, ""}));
  // Any nonzero encrypt value, 7 here, reads back as true.
  EXPECT_EQ(table.Get("null"), (ConfigRecord{"null", "v3", true, ""}));
  EXPECT_EQ(table.Get("short"), (ConfigRecord{"short", "v4", true, ""}));
}

TEST_F(ConfigTableTest, HostileOrUnusableFilesLeaveTheTableClosedOrEmpty) {
  const fs::path dir = Host(DbDir());
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool open;
  };
  // Files that are not databases, or are folders, leave the table closed. Files that are databases
  // open even with another layout or the wrong value types.
  const Case cases[] = {
      {"not a database", [](const fs::path& f) { std::ofstream(f) << std::string(4096, 'x'); }, false},
      {"a folder", [](const fs::path& f) { fs::create_directories(f); }, false},
      {"another configs layout",
       [](const fs::path& f) { Sqlite(f, "CREATE TABLE configs(key TEXT); INSERT INTO configs VALUES('k');"); }, true},
      {"wrong column kinds",
       [](const fs::path& f) {
         // The value is a blob holding a NUL, and encrypt and json_data hold a text and an
         // integer; the checks below show how each reads back.
         Sqlite(f,
                "CREATE TABLE configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value "
                "TEXT,encrypt int,json_data TEXT); INSERT INTO configs(key,value,encrypt,json_data) VALUES "
                "('k', x'00ff41', 'abc', 12);");
       },
       true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, case0.db, case1.db and so on, so the cases don't affect each
    // other.
    const std::wstring path = DbDir() + L"\\case" + std::to_wstring(i++) + L".db";
    c.prepare(Host(path));
    ConfigTable table(path);
    EXPECT_EQ(table.is_open(), c.open);
    const auto record = table.Get("k");
    // Only the wrong-column-kinds case can pass these checks, so for the one-column layout Get
    // must return nothing.
    if (record) {
      EXPECT_EQ(record->key, "k");
      EXPECT_EQ(record->value, std::string("\0\xff" "A", 3));
      EXPECT_FALSE(record->encrypt);  // "abc" reads as 0
      EXPECT_EQ(record->json_data, "12");
    }
    // Delete runs on closed tables too; it has no result to check.
    table.Delete("k");
    if (!c.open) {
      EXPECT_FALSE(table.Set({"k", "v", false, ""}));
    }
  }
  // A parent that is a file: the folder cannot be made, nothing opens.
  std::ofstream(Host(DbDir() + L"\\plain")) << "x";
  // The parent is a regular file, so the db folder cannot be made.
  ConfigTable blocked(DbDir() + L"\\plain\\Configs.db");
  EXPECT_FALSE(blocked.is_open());
  EXPECT_FALSE(blocked.Set({"k", "v", false, ""}));
  EXPECT_EQ(blocked.Get("k"), std::nullopt);
}

// Runs `body` in a forked process with a log of its own; its exit code and the log text.
std::pair<int, std::string> InChildWithLog(const std::function<int()>& body) {
  // The counter gives each call its own log folder, so logs from earlier calls never mix in.
  static int runs = 0;
  const testing_support::MachineFolder log_dir("child_log_" + std::to_string(++runs));
  // Flushing before fork stops buffered output from being written once by each process.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    Logger::GetInstance().OpenIn(log_dir.windows(), "child", std::ios::app);
    const int code = body();
    Logger::GetInstance().Close();
    // _exit leaves the child without running the parent's exit handlers or test teardown.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Gives -1 when the child did not exit normally, for example when a signal killed it.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing_support::ReadFile(log_dir.path() / "child.log")};
}

// A table named on Z: (the host's own files) is never handed to SQLite to open for writing:
// the object stays closed, the refusal is logged, and the host file keeps its bytes.
TEST_F(ConfigTableTest, ATableOnZIsRefusedAndTheHostFileIsLeftAlone) {
  // The file lives outside the machine's folders, so ToWindowsPath maps it onto Z:.
  testing_support::TempDir outside;
  const fs::path file = outside.path() / "Configs.db";
  Sqlite(file, std::string(config_table::kConfigsDefinition) +
                   ";INSERT INTO configs (key,value,encrypt,json_data) VALUES ('k','host',0,'');");
  // The bytes are captured so the test can show afterwards that nothing wrote to the file.
  const std::string before = testing_support::ReadFile(file);
  ASSERT_FALSE(before.empty());
  const std::wstring on_z = platform::ToWindowsPath(machine_.machine(), file);
  // rfind at position 0 checks for a prefix.
  ASSERT_EQ(on_z.rfind(L"Z:\\", 0), 0u);
  const auto [code, log] = InChildWithLog([&] {
    ConfigTable table(on_z);
    // Any of the three steps succeeding counts as touching the file and makes the child exit 1.
    const bool touched = table.is_open() || table.Set({"k", "mine", false, ""}) || table.Get("k").has_value();
    return touched ? 1 : 0;
  });
  EXPECT_EQ(code, 0);
  // The refusal must be logged with the Windows path and error 5.
  EXPECT_NE(log.find("sqlite table " + platform::WideToUtf8(on_z) + " refused, error 5\n"), std::string::npos) << log;
  EXPECT_TRUE(testing_support::ReadFile(file) == before) << "the host file changed";
  EXPECT_FALSE(fs::exists(outside.path() / "Configs.db-wal"));
}

TEST_F(ConfigTableTest, AWriteWaitsForAnotherProcesssLock) {
  ConfigTable table(ConfigsPath());
  // This first write creates the file and the row the lock will cover.
  ASSERT_TRUE(table.Set({"seed", "0", false, ""}));
  const fs::path file = Host(ConfigsPath());

  struct Case {
    const char* name;
    bool released_in_time;
  };
  for (const Case c : {Case{"released within the time-out", true}, Case{"held past the time-out", false}}) {
    SCOPED_TRACE(c.name);
    stores_test::LockHolder holder(file);
    ASSERT_TRUE(holder.locked());
    const auto [code, log] = InChildWithLog([&] {
      std::thread release;
      if (c.released_in_time) {
        release = std::thread([&] {
          // Releases after a sixth of the busy time-out, well inside it, so the writer's wait ends
          // in success.
          std::this_thread::sleep_for(std::chrono::milliseconds(SqliteDatabase::kBusyTimeoutMs / 6));
          holder.Release();
        });
      }
      ConfigTable writer(ConfigsPath());
      const bool ok = writer.Set({"late", c.name, false, ""});
      if (release.joinable()) release.join();
      return ok ? 0 : 1;
    });
    // The parent releases its own holder before reading the file with the sqlite3 tool.
    holder.Release();
    if (c.released_in_time) {
      EXPECT_EQ(code, 0) << log;
      EXPECT_EQ(Sqlite(file, "SELECT value FROM configs WHERE key='late';"), std::string(c.name) + "\n");
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_NE(log.find("config table write of late failed"), std::string::npos) << log;
      // After the time-out runs out, the row must not hold this case's value.
      EXPECT_NE(Sqlite(file, "SELECT value FROM configs WHERE key='late';"), std::string(c.name) + "\n");
    }
  }
}

}  // namespace
