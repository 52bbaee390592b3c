// The Windows registry, kept in one SQLite file of the machine root.
// Keys are case-insensitive (ASCII folding, as the names the product uses are ASCII);
// values keep their type and raw bytes exactly as Windows stores them.
// Any number of processes may share one file; each Registry object is safe across
// threads, and a forked child transparently reopens its own connection.
// Key paths are refused with kInvalidParameter (KeyExists: false) where Windows would
// refuse them: a NUL anywhere, a component over 255 characters, more than 512 levels;
// value names holding a NUL likewise.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace SQLite { class Database; }

namespace platform::reg {

enum class Hive : int { kLocalMachine = 0, kCurrentUser = 1, kClassesRoot = 2 };

// Value types, numbered as Windows numbers them.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// Windows error codes returned by every operation.
using Status = long;
inline constexpr Status kSuccess = 0;
inline constexpr Status kFileNotFound = 2;
inline constexpr Status kAccessDenied = 5;
inline constexpr Status kInvalidParameter = 87;
inline constexpr Status kBadPathname = 161;
inline constexpr Status kCantWrite = 1013;

struct Value {
  std::wstring name;
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

class Registry {
 public:
  // Opens (creating when missing) the registry file, a host path. Throws
  // std::runtime_error when the file cannot be opened at all; every later failure is a Status.
  explicit Registry(std::string file);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::string& file() const { return file_; }
  // Empty when SQLite's quick check finds the file sound, else its first complaint.
  std::string QuickCheck();

  // Creates the key and every missing parent; succeeds when it already exists.
  Status CreateKey(Hive hive, std::wstring_view key);
  bool KeyExists(Hive hive, std::wstring_view key);
  // kFileNotFound when the key or the value is missing.
  Status QueryValue(Hive hive, std::wstring_view key, std::wstring_view name, Value* out);
  // The key must exist (as with an opened key on Windows).
  Status SetValue(Hive hive, std::wstring_view key, std::wstring_view name, uint32_t type,
                  std::span<const uint8_t> data);
  Status DeleteValue(Hive hive, std::wstring_view key, std::wstring_view name);
  // Removes the key, its values and all its sub-keys, in one transaction whatever the
  // depth. kFileNotFound when missing; kAccessDenied for a hive itself (an empty path).
  Status DeleteTree(Hive hive, std::wstring_view key);
  // Names as they were created, in case-insensitive order.
  Status EnumSubKeys(Hive hive, std::wstring_view key, std::vector<std::wstring>* out);
  Status EnumValues(Hive hive, std::wstring_view key, std::vector<Value>* out);

  // Tests only: asked before each write (CreateKey, SetValue, DeleteValue, DeleteTree;
  // `name` empty for the key operations) once its arguments are valid; a status other
  // than kSuccess fails that write with this status and changes nothing. Runs with the
  // registry's lock held, so it must not call back into the registry. Empty: no faults.
  using WriteFault = std::function<Status(Hive hive, std::wstring_view key, std::wstring_view name)>;
  void SetWriteFaultForTesting(WriteFault fault);

  // A journal of writes below chosen keys, so a failed run can undo its own writes and
  // nobody else's. It lives in the registry file: this process, and every process it
  // starts afterwards (the environment variable kJournalEnv names the journal), record the
  // prior state of each key and value on its first create, write or delete below the
  // keys. Processes started without the variable record nothing, and one that inherited
  // it records only while the journal's owner lives. Journals whose owner is gone (a
  // killed run) are dropped here, unreplayed: what such a run wrote is the next run's to
  // repair.
  Status StartJournal(const std::vector<std::pair<Hive, std::wstring>>& roots);
  // Undoes the recorded writes, latest first, and ends the journal: each touched value
  // gets its prior type and data back or goes, unless it no longer holds what the run last
  // wrote (another program changed it since: it stays, and its full name goes to `kept`
  // when given); a key the journal saw created goes only when it is empty by then, and so
  // do the missing parents of the roots the run made; a deleted key comes back. A value no
  // journaled write touched is never changed. kFileNotFound when no journal runs.
  Status RollBackJournal(std::vector<std::wstring>* kept = nullptr);
  // Ends the journal and keeps every write.
  void EndJournal();
  static constexpr const char* kJournalEnv = "VELMORO_REGISTRY_JOURNAL";

 private:
  SQLite::Database& Db();  // call with mu_ held
  // The journal this process's writes go to: empty when none runs or its owner is gone.
  std::string LiveJournal(SQLite::Database& db);  // call with mu_ held

  std::string file_;
  std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
  long owner_pid_ = 0;
  WriteFault write_fault_;
  std::string journal_;  // the journal this process records into; empty: none
  long journal_started_by_ = 0;  // the process that started journal_ (else inherited)
};

// Raw data of the common types, as Windows lays them out.
std::vector<uint8_t> SzData(std::wstring_view text);  // UTF-16LE with the terminating NUL
std::vector<uint8_t> DwordData(uint32_t v);
std::vector<uint8_t> QwordData(uint64_t v);

// "HKLM", "HKEY_LOCAL_MACHINE", "HKCU", ... (case-insensitive).
std::optional<Hive> ParseHive(std::wstring_view name);
std::wstring HiveName(Hive hive);  // long form, "HKEY_LOCAL_MACHINE"
std::wstring TypeName(uint32_t type);  // "REG_SZ", ...
std::optional<uint32_t> ParseTypeName(std::wstring_view name);

// Splits "HKLM\SOFTWARE\X" into hive and key path.
bool SplitFullKey(std::wstring_view full, Hive* hive, std::wstring* key);

}  // namespace platform::reg
