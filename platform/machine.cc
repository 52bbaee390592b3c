#include "platform/machine.h"
#include "platform/host_path.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// SMBIOS type 1 manufacturer, as Windows copies it into the BIOS key at boot.
std::string SmbiosSystemVendor() {
  std::ifstream in("/sys/class/dmi/id/sys_vendor");
  std::string line;
  std::string out;
  if (in && std::getline(in, line)) {
    for (char c : line.substr(0, 64))
      if (c >= 0x20 && c < 0x7F) out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? "System manufacturer" : out;
}

std::wstring HostUserName() {
  if (const char* u = std::getenv("USER"); u && *u) return Utf8ToWide(u);
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return Utf8ToWide(pw->pw_name);
  return L"user";
}

wchar_t UpperDrive(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; }

const char* KindName(DriveKind k) {
  switch (k) {
    case DriveKind::kFixed: return "fixed";
    case DriveKind::kRemovable: return "removable";
    case DriveKind::kUsb: return "usb";
  }
  return "fixed";
}

DriveKind ParseKind(const std::string& s) {
  if (s == "removable") return DriveKind::kRemovable;
  if (s == "usb") return DriveKind::kUsb;
  return DriveKind::kFixed;
}

// Larger than any description a run writes or a person edits by hand; a larger one is
// refused before it is parsed (ten megabytes of "[" cost the parser seconds and gigabytes).
constexpr uint64_t kMaxDescriptionBytes = 1 << 20;
// A description is a few levels deep; a megabyte of "[" under the size bound still costs the
// parser a node per level, so the nesting has a bound of its own.
constexpr int kMaxDescriptionDepth = 64;
struct NestedTooDeep {};

[[noreturn]] void RefuseDescription(const fs::path& desc, const std::string& fault) {
  throw std::runtime_error("machine description " + desc.string() + " " + fault);
}

bool HasEntry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// What `root` holds that only a machine puts there (its drives and its registry), sorted; at
// most a few names. Anything else (a caller's own files beside a new machine) is no machine.
std::vector<std::string> MachineEntries(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("drive_", 0) == 0 || name.rfind("registry.db", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  if (names.size() > 4) names.resize(4);
  return names;
}

// Made before a seed's first entry and removed after its description is in place: a root
// holding it without a description is a seed cut short (a kill, a power loss), never a
// machine, and the next run seeds it again.
constexpr char kSeedMark[] = ".seed-unfinished";

std::atomic<void (*)(SeedStep)> g_seed_step_hook{nullptr};

void SeedStepReached(SeedStep step) {
  if (auto* hook = g_seed_step_hook.load()) hook(step);
}

std::atomic<void (*)(RootReadStep, const std::string&)> g_root_read_hook{nullptr};

void RootReadReached(RootReadStep step, const std::string& entry) {
  if (auto* hook = g_root_read_hook.load()) hook(step, entry);
}

// A rename or a new name reaches the disk only with its folder.
void SyncFolder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes `bytes` to `path` (replacing it) and puts them on disk. Empty, or why it failed.
std::string WriteDurably(const fs::path& path, const std::string& bytes) {
  // Without O_NONBLOCK a FIFO put there would hold the run (and the root's lock) for good.
  // Emptied only once it is known to be the root's own file: a second name (a hard link) of
  // a file elsewhere would have that file overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  std::string refused;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) refused = "not a regular file";
  else if (st.st_nlink > 1) refused = "a second name (a hard link) of a file, not written through";
  else if (::ftruncate(fd, 0) != 0) refused = std::strerror(errno);
  if (!refused.empty()) {
    ::close(fd);
    return refused;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n < 0 ? std::strerror(errno) : "nothing written";
      ::close(fd);
      return why;
    }
    done += static_cast<size_t>(n);
  }
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return synced == 0 ? std::string() : std::strerror(synced);
}

// A root that already holds a machine but has lost its description would be seeded anew
// without a word, dropping the drives, display and names set by hand: refused instead.
[[noreturn]] void RefuseMissingDescription(const fs::path& desc, const std::string& found) {
  RefuseDescription(desc, "is missing from a root that holds a machine (" + found +
                              "): restore it, or use an empty folder for a new machine");
}

// The seed's mark, the description's draft and the root's lock are regular files a run
// makes; anything else there (a FIFO, a folder, a link) no run made, and opening it could
// wait for good, or make and lock a file wherever a link points.
constexpr char kDescriptionDraft[] = "machine.json.tmp";
constexpr char kLockFile[] = ".lock";

const char* EntryKindName(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

std::string NotARunsFile(const fs::path& entry, const std::string& kind) {
  return entry.string() + " is " + kind + ", not a file a run writes";
}

// Empty, or what odd entry the root holds in place of a mark, draft or lock.
std::string ForeignEntry(const fs::path& root) {
  for (const char* name : {kSeedMark, kDescriptionDraft, kLockFile}) {
    struct stat st {};
    if (::lstat((root / name).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return (root / name).string() + " cannot be examined: " + std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) return NotARunsFile(root / name, EntryKindName(st.st_mode));
    // A run's mark or draft has one name; a write through a second would change the file
    // behind it, wherever that is. The lock is never written, only locked.
    if (st.st_nlink > 1 && std::string_view(name) != kLockFile)
      return NotARunsFile(root / name, "a second name (a hard link) of a file");
  }
  return {};
}

// Holds an exclusive flock on <root>/.lock while the root is created or changed. Without
// `wait`, a lock another process holds is not waited for: busy() tells, and nothing is held.
// The lock is taken only on a file of the root's own: a link put there after the root was
// looked at is not followed (the first run would make and lock its target, wherever it
// points), and odd() says what was found instead.
class RootLock {
 public:
  explicit RootLock(const fs::path& root, bool wait = true) {
    fd_ = ::open((root / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd_ < 0) {
      if (errno == ELOOP) odd_ = "a link";
      if (errno == EISDIR) odd_ = "a folder";
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode)) {
      odd_ = EntryKindName(st.st_mode);
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      busy_ = true;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RootLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  bool busy() const { return busy_; }
  // Empty, or what the root holds where its lock file goes (nothing is held then).
  const std::string& odd() const { return odd_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
  std::string odd_;
};

[[noreturn]] void RefuseForeign(const fs::path& root, const std::string& what) {
  throw std::runtime_error("machine root " + root.string() + " holds something no run makes: " + what +
                           "; remove it, or use an empty folder for a new machine");
}

// ---- what a seed makes, so that a seed cut short is told from a machine ----

struct SeedFact {
  reg::Hive hive;
  std::wstring key;
  std::optional<std::wstring> name;  // absent: the key alone
  uint32_t type = 0;
  std::vector<uint8_t> data;
  bool host_specific = false;  // read from the host at seed time: only its type is known
};

// The Windows facts a seed writes, in order.
std::vector<SeedFact> SeedFacts() {
  using namespace reg;
  const std::wstring cv = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  const std::wstring bios = L"HARDWARE\\DESCRIPTION\\System\\BIOS";
  return {
      {Hive::kLocalMachine, cv, std::nullopt, 0, {}},
      {Hive::kLocalMachine, cv, L"ProductName", kRegSz, SzData(L"Windows 10 Pro")},
      {Hive::kLocalMachine, cv, L"CurrentMajorVersionNumber", kRegDword, DwordData(10)},
      {Hive::kLocalMachine, cv, L"CurrentMinorVersionNumber", kRegDword, DwordData(0)},
      {Hive::kLocalMachine, cv, L"CurrentBuildNumber", kRegSz, SzData(L"19045")},
      {Hive::kLocalMachine, cv, L"UBR", kRegDword, DwordData(3803)},
      {Hive::kLocalMachine, cv, L"DisplayVersion", kRegSz, SzData(L"22H2")},
      {Hive::kLocalMachine, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", std::nullopt, 0, {}},
      {Hive::kLocalMachine, bios, std::nullopt, 0, {}},
      {Hive::kLocalMachine, bios, L"SystemManufacturer", kRegSz, SzData(Utf8ToWide(SmbiosSystemVendor())), true},
      {Hive::kCurrentUser, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", std::nullopt, 0, {}},
  };
}

// The folders a seed makes on C: (a drive_c path each; "*" is the user's name, whoever seeded).
const std::vector<std::vector<std::string>>& SeedFolders() {
  static const std::vector<std::vector<std::string>> folders = {
      {"Windows", "System32"},
      {"Program Files"},
      {"ProgramData", "Microsoft", "Windows", "Start Menu", "Programs"},
      {"Users", "*", "AppData", "Local", "Temp"},
      {"Users", "*", "AppData", "Roaming"},
      {"Users", "*", "Desktop"},
  };
  return folders;
}

bool IsSeedFolder(const fs::path& rel) {
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.string());
  for (const auto& folder : SeedFolders()) {
    if (parts.size() > folder.size()) continue;
    bool match = true;
    for (size_t i = 0; match && i < parts.size(); ++i) match = folder[i] == "*" || folder[i] == parts[i];
    if (match) return true;
  }
  return false;
}

// Empty when the drive folders hold only what a seed makes; else the first thing beyond it.
std::string BeyondSeedFolders(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("drive_", 0) != 0) continue;
    if (name != "drive_c") return name;  // a seed makes C: only
    if (!fs::is_directory(it->symlink_status(ec))) return name + " (not a folder)";
  }
  if (ec) return root.string() + " cannot be listed: " + ec.message();
  const fs::path c = root / "drive_c";
  if (!fs::is_directory(fs::symlink_status(c, ec))) return {};
  for (fs::recursive_directory_iterator it(c, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(c);
    std::wstring shown = L"C:";
    for (const auto& p : rel) shown += L"\\" + Utf8ToWide(p.string());
    if (!fs::is_directory(it->symlink_status(ec)) || !IsSeedFolder(rel)) return WideToUtf8(shown);
  }
  if (ec) return c.string() + " cannot be listed: " + ec.message();
  return {};
}

// Larger than any registry a seed leaves (its database and its log); a larger one holds more.
constexpr uint64_t kMaxSeedRegistryBytes = 16u << 20;

// The folder a registry check copies into is made in TMPDIR, else (TMPDIR missing, not a
// folder, full) in the root itself, under a name the root's checks pass over (neither
// drive_ nor registry.db), and removed again.
constexpr char kRootCheckFolder[] = ".seed-check-";

// Copies what of `files` is in `root` into a new private folder; its path, or empty with
// `why` saying what failed.
fs::path CopyToPrivateFolder(const fs::path& root, const std::vector<const char*>& files, std::string* why) {
  std::error_code ec;
  std::vector<fs::path> bases;
  if (const fs::path tmp = fs::temp_directory_path(ec); !ec) bases.push_back(tmp / "velmoro-seed-check-XXXXXX");
  else *why = "TMPDIR: " + ec.message();
  ec.clear();
  bases.push_back(root / (std::string(kRootCheckFolder) + "XXXXXX"));
  for (const fs::path& base : bases) {
    std::string tmpl = base.string();
    if (!::mkdtemp(tmpl.data())) {
      *why += (why->empty() ? "" : "; ") + base.parent_path().string() + ": " + std::strerror(errno);
      continue;
    }
    const fs::path dir = tmpl;
    for (const char* name : files) {
      if (ec || !HasEntry(root / name)) continue;
      fs::copy_file(root / name, dir / name, ec);
    }
    if (!ec) return dir;
    *why += (why->empty() ? "" : "; ") + base.parent_path().string() + ": " + ec.message();
    fs::remove_all(dir, ec);
    ec.clear();
  }
  return {};
}

// Empty when registry.db (if any) holds only the seed's keys and values; else the first
// thing beyond them, with `unread` set when the registry could not be read or changed while it
// was looked at (a run at work). The registry is read from a private copy, so the root stays as it is (SQLite would
// replay the log into it and leave its index files behind).
std::string BeyondSeedRegistry(const fs::path& root, bool* unread) {
  static constexpr const char* kFiles[] = {"registry.db", "registry.db-wal", "registry.db-journal"};
  // A file gone since it was listed is SQLite's of a run at work (its logs come and go as it
  // writes and closes the registry): what was read of it says nothing, and that run's lock is
  // worth waiting for.
  const auto changed = [&](const std::string& name) {
    *unread = true;
    return name + " changed while it was read";
  };
  std::vector<std::string> sized;  // the database and its logs; the shared-memory index is rebuilt from them
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("registry.db", 0) != 0) continue;
    if (name != "registry.db" && name != "registry.db-wal" && name != "registry.db-shm" &&
        name != "registry.db-journal")
      return name;
    RootReadReached(RootReadStep::kRegistryEntryListed, name);
    const fs::file_type type = it->symlink_status(ec).type();
    if (type == fs::file_type::not_found) return changed(name);
    if (ec) break;
    if (type != fs::file_type::regular) return name + " (not a file)";
    if (name != "registry.db-shm") sized.push_back(name);
  }
  if (ec) return root.string() + " cannot be listed: " + ec.message();
  if (std::find(sized.begin(), sized.end(), "registry.db") == sized.end()) return {};
  RootReadReached(RootReadStep::kRegistryListed, {});
  uint64_t bytes = 0;
  for (const std::string& name : sized) {
    const uintmax_t size = fs::file_size(root / name, ec);
    if (ec == std::errc::no_such_file_or_directory) return changed(name);
    if (ec) {
      *unread = true;
      return name + " cannot be read: " + ec.message();
    }
    bytes += size;
  }
  if (bytes > kMaxSeedRegistryBytes) return "registry.db (" + std::to_string(bytes) + " bytes)";

  std::string why;
  const fs::path copy_dir = CopyToPrivateFolder(root, {std::begin(kFiles), std::end(kFiles)}, &why);
  if (copy_dir.empty()) {
    *unread = true;
    return "registry.db cannot be read: no private folder to copy it into (" + why + ")";
  }
  std::string beyond;
  try {
    SQLite::Database db((copy_dir / "registry.db").string(), SQLite::OPEN_READWRITE);
    auto has_table = [&](const char* table) {
      SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
      q.bind(1, table);
      return q.executeStep();
    };
    // The seed's keys with every parent, and its values, folded as the registry folds them.
    using Id = std::pair<int, std::wstring>;
    std::vector<Id> keys;
    std::vector<std::pair<Id, const SeedFact*>> values;
    const std::vector<SeedFact> facts = SeedFacts();
    for (const SeedFact& f : facts) {
      const std::wstring key = FoldCase(f.key);
      for (size_t end = 0; end != std::wstring::npos;) {
        end = key.find(L'\\', end + 1);
        keys.emplace_back(static_cast<int>(f.hive), key.substr(0, end));
      }
      if (f.name) values.push_back({{static_cast<int>(f.hive), key + L"\\" + FoldCase(*f.name)}, &f});
    }
    auto shown = [](int hive, const std::string& path) {
      return WideToUtf8(reg::HiveName(static_cast<reg::Hive>(hive))) + "\\" + path;
    };
    if (has_table("keys")) {
      SQLite::Statement q(db, "SELECT hive, path FROM keys");
      while (beyond.empty() && q.executeStep()) {
        const Id id{q.getColumn(0).getInt(), FoldCase(Utf8ToWide(q.getColumn(1).getString()))};
        if (std::find(keys.begin(), keys.end(), id) == keys.end())
          beyond = "registry key " + shown(id.first, q.getColumn(1).getString());
      }
    }
    if (beyond.empty() && has_table("vals")) {
      SQLite::Statement q(db, "SELECT hive, key_lc, name_lc, type, data FROM vals");
      while (beyond.empty() && q.executeStep()) {
        const Id id{q.getColumn(0).getInt(), FoldCase(Utf8ToWide(q.getColumn(1).getString())) + L"\\" +
                                                 FoldCase(Utf8ToWide(q.getColumn(2).getString()))};
        const auto* blob = static_cast<const uint8_t*>(q.getColumn(4).getBlob());
        const std::vector<uint8_t> data(blob, blob + q.getColumn(4).getBytes());
        const auto fact = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == id; });
        if (fact == values.end() || static_cast<uint32_t>(q.getColumn(3).getInt64()) != fact->second->type ||
            (!fact->second->host_specific && data != fact->second->data))
          beyond = "registry value " + shown(id.first, q.getColumn(1).getString() + "\\" + q.getColumn(2).getString());
      }
    }
    // A run's record of what it changed: no seed writes one.
    for (const char* table : {"journal", "journal_roots", "journal_owners"}) {
      if (!beyond.empty() || !has_table(table)) continue;
      SQLite::Statement q(db, std::string("SELECT 1 FROM ") + table + " LIMIT 1");
      if (q.executeStep()) beyond = std::string("registry records of a run (") + table + ")";
    }
  } catch (const std::exception& e) {
    beyond = std::string("registry.db cannot be read as a registry: ") + e.what();
    *unread = true;
  }
  fs::remove_all(copy_dir, ec);
  return beyond;
}

// The description's bytes. Opened without waiting (a FIFO) and read only up to the bound.
std::string ReadDescription(const fs::path& desc) {
  const int fd = ::open(desc.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    if (e == ENOENT && ::lstat(desc.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      RefuseDescription(desc, "is a link to nothing");
    RefuseDescription(desc, std::string("cannot be read: ") + std::strerror(e));
  }
  struct stat st {};
  std::string fault;
  if (::fstat(fd, &st) != 0) fault = std::string("cannot be read: ") + std::strerror(errno);
  else if (S_ISDIR(st.st_mode)) fault = "is a folder, not a file";
  else if (!S_ISREG(st.st_mode)) fault = "is not a regular file";
  else if (static_cast<uint64_t>(st.st_size) > kMaxDescriptionBytes)
    fault = "is larger than 1 MiB (" + std::to_string(st.st_size) + " bytes)";
  std::string bytes;
  while (fault.empty()) {
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fault = std::string("cannot be read: ") + std::strerror(errno);
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaxDescriptionBytes) fault = "is larger than 1 MiB";
  }
  ::close(fd);
  if (!fault.empty()) RefuseDescription(desc, fault);
  return bytes;
}

// Finds `name` in `dir` ignoring ASCII case; the exact name wins when it exists.
fs::path MatchComponent(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  if (fs::exists(dir / name, ec)) return dir / name;
  const std::wstring want = FoldCase(Utf8ToWide(name));
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (FoldCase(Utf8ToWide(it->path().filename().string())) == want) return it->path();
  }
  return dir / name;
}

}  // namespace

struct MachineHostSide {
  static const std::string& Root(const Machine& m) { return m.root_; }
};

Machine::Machine(std::string root)
    : root_(fs::absolute(fs::path(std::move(root))).lexically_normal().string()), user_(HostUserName()) {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (!fs::is_directory(root_)) {
    std::error_code exists_ec;
    if (fs::exists(root_, exists_ec)) throw std::runtime_error("machine root " + root_ + " is not a folder");
    throw std::runtime_error("cannot create machine root " + root_ + ": " +
                             (ec ? ec.message() : std::string("not created")));
  }
  LoadOrSeed();
}

Machine::~Machine() { workers_->JoinAll(); }

void MachineWorkers::Adopt(std::thread worker) {
  std::lock_guard<std::mutex> lock(mu_);
  threads_.push_back(std::move(worker));
}

void MachineWorkers::JoinAll() {
  for (;;) {
    std::vector<std::thread> taken;
    {
      std::lock_guard<std::mutex> lock(mu_);
      taken.swap(threads_);
    }
    if (taken.empty()) return;
    for (std::thread& t : taken)
      if (t.joinable()) t.join();
  }
}

fs::path DefaultMachineRoot() {
  if (const char* r = std::getenv("VELMORO_MACHINE_ROOT"); r && *r) return r;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "velmoro" / "machine";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local/share/velmoro/machine";
  return fs::temp_directory_path() / "velmoro-machine";
}

namespace {
std::atomic<Machine*> g_current_for_testing{nullptr};
}  // namespace

void Machine::SetCurrentForTesting(Machine* machine) { g_current_for_testing.store(machine); }

std::string Machine::CheckCurrent() {
  if (g_current_for_testing.load()) return {};
  fs::path root;
  try {
    root = fs::absolute(DefaultMachineRoot()).lexically_normal();
    std::error_code ec;
    if (fs::exists(root, ec) && !fs::is_directory(root, ec)) return "machine root " + root.string() + " is not a folder";
    fs::create_directories(root, ec);
    if (ec) return "cannot create machine root " + root.string() + ": " + ec.message();
    const auto unwritable = [&](int e) { return "machine root " + root.string() + " cannot be written: " + std::strerror(e); };
    // A read-only root opens and reads as usual. What the kernel says of it is asked first,
    // changing nothing; a probe written and removed again tells the rest, once the root is
    // known to be no refused one (a refused root's folder stays as it was, its time too).
    if (::faccessat(AT_FDCWD, root.c_str(), W_OK, AT_EACCESS) != 0) return unwritable(errno);
    Machine& machine = Current();
    const fs::path db = machine.registry().file();
    const fs::path probe = root / (".write-probe-" + std::to_string(::getpid()));
    std::string refused;
    if (const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
    } else {
      refused = unwritable(errno);
    }
    if (refused.empty() && ::access(db.c_str(), W_OK) != 0)
      refused = "registry " + db.string() + " cannot be written: " + std::strerror(errno);
    // An intact header over damaged pages opens as usual and fails later, write by write.
    if (const std::string damage = refused.empty() ? machine.registry().QuickCheck() : ""; !damage.empty())
      refused = "registry " + db.string() + " is damaged: " + damage;
    // A refused root keeps nothing of this run: the registry's open connection would leave
    // its log and index files beside it at exit, as the process's machine is never destroyed.
    if (!refused.empty()) machine.registry_.reset();
    return refused;
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

Machine& Machine::Current() {
  if (Machine* m = g_current_for_testing.load()) return *m;
  // Never destroyed: threads that outlive main may still ask for paths.
  static Machine* machine = new Machine(DefaultMachineRoot());
  return *machine;
}

void Machine::LoadExtras(const nlohmann::json& j) {
  // Hand-edited fields: a malformed one is left out rather than rebuilding the machine.
  antivirus_names_.clear();
  display_.reset();
  kvm_device_.clear();
  if (auto kvm = j.find("kvm_device"); kvm != j.end() && kvm->is_string()) {
    const std::string node = kvm->get<std::string>();
    if (!node.empty() && node.find('\0') == std::string::npos) kvm_device_ = node;
  }
  if (auto av = j.find("antivirus"); av != j.end() && av->is_array()) {
    for (const auto& name : *av)
      if (name.is_string()) antivirus_names_.push_back(Utf8ToWide(name.get<std::string>()));
  }
  if (auto d = j.find("display"); d != j.end() && d->is_object()) {
    auto field = [&](const char* key, uint32_t fallback) -> uint32_t {
      auto it = d->find(key);
      if (it == d->end() || !it->is_number_unsigned() || it->get<uint64_t>() > 1000000) return fallback;
      return static_cast<uint32_t>(it->get<uint64_t>());
    };
    DisplayDescription desc;
    desc.width_px = field("width", desc.width_px);
    desc.height_px = field("height", desc.height_px);
    desc.dpi = field("dpi", desc.dpi);
    desc.width_mm = field("width_mm", 0);
    desc.height_mm = field("height_mm", 0);
    display_ = desc;
  }
}

namespace {
RootWithoutDescription ReadRoot(const fs::path& root, std::string* detail, bool* unread);
}  // namespace

void Machine::LoadOrSeed() {
  const fs::path root(root_);
  const fs::path desc = root / "machine.json";
  // Refused roots get nothing, not even the root's lock file: every refusal below is made
  // before the lock is first taken.
  if (const std::string foreign = ForeignEntry(root); !foreign.empty()) RefuseForeign(root, foreign);
  // The description needs no lock to be read, as it is only ever replaced whole.
  auto load = [&] {
    LoadDescription(ReadDescription(desc));
    registry_ = std::make_unique<reg::Registry>(root / "registry.db");
    // A seed killed between its description and the removal of its mark made a whole
    // machine; the mark goes, or the loss of this description some day would be taken
    // for a seed cut short and the machine seeded over.
    if (HasEntry(root / kSeedMark)) {
      RootLock lock(root);
      ::unlink((root / kSeedMark).c_str());
    }
  };
  if (HasEntry(desc)) return load();
  // Without a lock file no seed is under way, so what the root holds stays there. The lock is
  // looked for after the listing: a seed makes its lock before its first entry, so entries
  // of a seed under way are always seen with its lock.
  std::string detail;
  bool unread = false;
  const RootWithoutDescription seen = ReadRoot(root, &detail, &unread);
  const auto refuse = [&](RootWithoutDescription held) {
    if (held == RootWithoutDescription::kMachine) RefuseMissingDescription(desc, detail);
    if (held == RootWithoutDescription::kForeign) RefuseForeign(root, detail);
  };
  if (!HasEntry(root / kLockFile)) refuse(seen);
  // A root that already reads as refused takes the lock only when it is free: a seed under
  // way never shows so (its mark comes before its first entry, its description before the
  // mark goes, and it makes only a seed's folders and facts), so whoever holds the lock is
  // no seed and nothing is worth waiting for. Only a registry that could not be read (one a
  // seed begun again is replacing) or changed while it was read (one a seed writes or
  // closes) is waited for.
  const bool settled = (seen == RootWithoutDescription::kMachine && !unread) || seen == RootWithoutDescription::kForeign;
  {
    RootLock lock(root, /*wait=*/!settled);
    // Put there since the root was first looked at; nothing of this run is made yet.
    if (!lock.odd().empty()) RefuseForeign(root, NotARunsFile(root / kLockFile, lock.odd()));
    if (lock.busy()) {
      if (!HasEntry(desc)) refuse(seen);
    } else if (!HasEntry(desc)) {
      const RootWithoutDescription held = ReadRootWithoutDescription(root, &detail);
      if (held == RootWithoutDescription::kMachine) RefuseMissingDescription(desc, detail);
      if (held == RootWithoutDescription::kForeign) RefuseForeign(root, detail);
      SeedStepReached(SeedStep::kLocked);
      Seed(held == RootWithoutDescription::kUnfinishedSeed);
      return;
    }
  }
  load();  // another run seeded it meanwhile
}

namespace {

// ReadRootWithoutDescription; `unread` is set when kMachine rests only on a registry that
// could not be read (a seed under way, begun again over one cut short, may show so).
RootWithoutDescription ReadRoot(const fs::path& root, std::string* detail, bool* unread) {
  // The mark is looked for after the listing: a seed makes it before its first entry.
  const std::vector<std::string> entries = MachineEntries(root);
  if (const std::string foreign = ForeignEntry(root); !foreign.empty()) {
    if (detail) *detail = foreign;
    return RootWithoutDescription::kForeign;
  }
  const bool marked = HasEntry(root / kSeedMark);
  if (entries.empty()) return marked ? RootWithoutDescription::kUnfinishedSeed : RootWithoutDescription::kNothing;
  // A mark says a seed was cut short, yet a copied or restored folder can carry one beside a
  // machine that lost its description: it is seeded again only when it holds no more than a
  // seed makes, as seeding it again begins its registry anew.
  std::string beyond;
  if (marked) {
    beyond = BeyondSeedFolders(root);
    if (beyond.empty()) beyond = BeyondSeedRegistry(root, unread);
    if (beyond.empty()) return RootWithoutDescription::kUnfinishedSeed;
  }
  if (detail) {
    detail->clear();
    for (const auto& name : entries) *detail += (detail->empty() ? "" : ", ") + name;
    if (!beyond.empty()) *detail += "; beyond a new machine: " + beyond;
  }
  return RootWithoutDescription::kMachine;
}

}  // namespace

RootWithoutDescription ReadRootWithoutDescription(const fs::path& root, std::string* detail) {
  bool unread = false;
  return ReadRoot(root, detail, &unread);
}

bool RootLockHeld(const fs::path& root) {
  const int fd = ::open((root / kLockFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

void Machine::SetSeedStepHookForTesting(void (*hook)(SeedStep step)) { g_seed_step_hook.store(hook); }

void Machine::SetRootReadHookForTesting(void (*hook)(RootReadStep step, const std::string& entry)) {
  g_root_read_hook.store(hook);
}

void Machine::LoadDescription(const std::string& text) {
  const fs::path desc = fs::path(root_) / "machine.json";
  // A description that is there but cannot be read is refused, never rebuilt: a rebuild
  // would silently drop what someone put in it (drives, display, antivirus).
  auto refuse = [&](const std::string& fault) { RefuseDescription(desc, fault); };
  nlohmann::json j;
  try {
    using Event = nlohmann::json::parse_event_t;
    j = nlohmann::json::parse(text, [](int depth, Event event, nlohmann::json&) {
      if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxDescriptionDepth)
        throw NestedTooDeep{};
      return true;
    });
  } catch (const NestedTooDeep&) {
    refuse("is nested deeper than " + std::to_string(kMaxDescriptionDepth) + " levels");
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 3, column 5: ...": the part after the tag.
    std::string what = e.what();
    if (const size_t tag = what.find("] "); what.rfind("[json.exception", 0) == 0 && tag != std::string::npos)
      what.erase(0, tag + 2);
    refuse("is not JSON: " + what);
  }
  if (!j.is_object()) refuse("is not a JSON object");
  const auto drives = j.find("drives");
  if (drives == j.end() || !drives->is_array() || drives->empty()) refuse("names no drives (\"drives\")");
  drives_.clear();
  for (const auto& d : *drives) {
    const std::string where = "drive " + std::to_string(drives_.size() + 1);
    try {
      const std::string letter = d.at("letter").get<std::string>();
      if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0])))
        refuse("has a bad \"letter\" in " + where + ": \"" + letter + "\"");
      Drive drive;
      drive.letter = UpperDrive(static_cast<wchar_t>(letter[0]));
      drive.file_system = d.value("file_system", "NTFS");
      drive.kind = ParseKind(d.value("kind", "fixed"));
      drive.ssd = d.value("ssd", true);
      if (d.contains("free_bytes")) drive.free_bytes = d["free_bytes"].get<uint64_t>();
      if (d.contains("total_bytes")) drive.total_bytes = d["total_bytes"].get<uint64_t>();
      drives_.push_back(drive);
    } catch (const nlohmann::json::exception& e) {
      std::string what = e.what();
      if (const size_t tag = what.find("] "); tag != std::string::npos) what.erase(0, tag + 2);
      refuse("has a bad " + where + ": " + what);
    }
  }
  LoadExtras(j);
}

void Machine::Seed(bool again) {
  const fs::path root(root_);
  const fs::path mark = root / kSeedMark;
  // On disk before the seed's first entry, so that no crash leaves entries without it.
  if (const std::string why = WriteDurably(mark, "A run was stopped while it made this machine; the next run makes it "
                                                 "again.\n");
      !why.empty())
    throw std::runtime_error("cannot make machine root " + root_ + ": " + why);
  SyncFolder(root);
  SeedStepReached(SeedStep::kMarked);
  if (again) {
    // Nobody opens the registry of an unfinished seed (no run goes past a root without its
    // description), so the cut-short one is begun anew rather than trusted.
    for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm", "registry.db-journal"}) {
      if (::unlink((root / name).c_str()) != 0 && errno != ENOENT)
        throw std::runtime_error("cannot make machine root " + root_ + " again: " + (root / name).string() + ": " +
                                 std::strerror(errno));
    }
  }
  registry_ = std::make_unique<reg::Registry>(root / "registry.db");
  SeedStepReached(SeedStep::kRegistryMade);
  drives_ = {Drive{}};
  const std::wstring profile = L"C:\\Users\\" + user_;
  for (const wchar_t* dir :
       {L"C:\\Windows\\System32", L"C:\\Program Files", L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"}) {
    fs::create_directories(ToHostPath(*this, dir));
  }
  for (const wchar_t* sub : {L"\\AppData\\Local\\Temp", L"\\AppData\\Roaming", L"\\Desktop"})
    fs::create_directories(ToHostPath(*this, profile + sub));
  SeedStepReached(SeedStep::kFoldersMade);

  // Facts Windows keeps in its registry and that the installer reads.
  auto& r = *registry_;
  for (const SeedFact& f : SeedFacts()) {
    r.CreateKey(f.hive, f.key);
    if (f.name) r.SetValue(f.hive, f.key, *f.name, f.type, f.data);
  }
  SeedStepReached(SeedStep::kFactsWritten);
  // Last: until the description is in place the mark says the seed is unfinished, so a
  // seed cut short anywhere before is seeded again, never taken for a whole machine.
  SaveDescription(true);
  SeedStepReached(SeedStep::kDescribed);
  ::unlink(mark.c_str());
}

void Machine::SaveDescription(bool seeding) const {
  nlohmann::json j;
  j["user"] = WideToUtf8(user_);
  auto& arr = j["drives"] = nlohmann::json::array();
  for (const auto& d : drives_) {
    nlohmann::json e;
    e["letter"] = WideToUtf8(std::wstring(1, d.letter));
    e["file_system"] = d.file_system;
    e["kind"] = KindName(d.kind);
    e["ssd"] = d.ssd;
    if (d.free_bytes) e["free_bytes"] = *d.free_bytes;
    if (d.total_bytes) e["total_bytes"] = *d.total_bytes;
    arr.push_back(e);
    std::error_code ec;
    fs::create_directories(DriveFolder(*this, d.letter), ec);
  }
  if (!antivirus_names_.empty()) {
    auto& av = j["antivirus"] = nlohmann::json::array();
    for (const auto& name : antivirus_names_) av.push_back(WideToUtf8(name));
  }
  if (display_) {
    j["display"] = {{"width", display_->width_px}, {"height", display_->height_px}, {"dpi", display_->dpi},
                    {"width_mm", display_->width_mm}, {"height_mm", display_->height_mm}};
  }
  if (!kvm_device_.empty()) j["kvm_device"] = kvm_device_;
  const fs::path tmp = fs::path(root_) / "machine.json.tmp";
  const fs::path desc = fs::path(root_) / "machine.json";
  std::string why = WriteDurably(tmp, j.dump(2) + "\n");
  if (seeding) SeedStepReached(SeedStep::kDescriptionWritten);
  if (why.empty() && ::rename(tmp.c_str(), desc.c_str()) != 0) why = std::strerror(errno);
  if (why.empty()) SyncFolder(fs::path(root_));
  // A seed's description must be in place before its mark goes: one that cannot be written
  // leaves the seed marked unfinished for the next run.
  if (seeding && !why.empty()) throw std::runtime_error("cannot write machine description " + desc.string() + ": " + why);
}

std::vector<std::wstring> Machine::antivirus_names() const { return antivirus_names_; }

void Machine::SetAntivirusNames(std::vector<std::wstring> names) {
  RootLock lock(root_);
  antivirus_names_ = std::move(names);
  SaveDescription();
}

std::optional<DisplayDescription> Machine::display() const { return display_; }

void Machine::SetDisplay(std::optional<DisplayDescription> display) {
  RootLock lock(root_);
  display_ = display;
  SaveDescription();
}

std::string Machine::kvm_device() const { return kvm_device_.empty() ? std::string("/dev/kvm") : kvm_device_; }

void Machine::SetKvmDevice(std::string node) {
  RootLock lock(root_);
  kvm_device_ = std::move(node);
  SaveDescription();
}

void Machine::SetDrives(std::vector<Drive> drives) {
  RootLock lock(root_);
  drives_ = std::move(drives);
  SaveDescription();
}

fs::path HostRoot(const Machine& machine) { return MachineHostSide::Root(machine); }

fs::path DriveFolder(const Machine& machine, wchar_t letter) {
  letter = UpperDrive(letter);
  if (letter == L'Z') return "/";
  std::string name = "drive_";
  name.push_back(static_cast<char>(letter - L'A' + 'a'));
  return HostRoot(machine) / name;
}

fs::path ToHostPath(const Machine& machine, std::wstring_view w) {
  // Strip the long-path prefix "\\?\".
  if (w.size() >= 4 && (w.substr(0, 4) == L"\\\\?\\" || w.substr(0, 4) == L"//?/")) w.remove_prefix(4);
  if (w.size() < 2 || w[1] != L':') return {};
  if (w.find(L'\0') != std::wstring_view::npos) return {};
  const wchar_t letter = UpperDrive(w[0]);
  if (letter < L'A' || letter > L'Z') return {};
  std::vector<std::wstring> parts;
  size_t i = 2;
  while (i <= w.size()) {
    size_t j = w.find_first_of(L"\\/", i);
    if (j == std::wstring_view::npos) j = w.size();
    std::wstring_view part = w.substr(i, j - i);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  fs::path host = DriveFolder(machine, letter);
  bool exists = true;
  for (const auto& p : parts) {
    const std::string name = WideToUtf8(p);
    if (exists) {
      host = MatchComponent(host, name);
      std::error_code ec;
      exists = fs::exists(host, ec);
    } else {
      host /= name;
    }
  }
  return host;
}

fs::path ToHostPathForWrite(const Machine& machine, std::wstring_view w) {
  if (w.size() >= 4 && (w.substr(0, 4) == L"\\\\?\\" || w.substr(0, 4) == L"//?/")) w.remove_prefix(4);
  if (w.size() >= 2 && w[1] == L':' && UpperDrive(w[0]) == L'Z') return {};
  return ToHostPath(machine, w);
}

std::wstring ToWindowsPath(const Machine& machine, const fs::path& host_path) {
  const fs::path abs = fs::absolute(host_path).lexically_normal();
  for (const auto& d : machine.drives()) {
    const fs::path base = DriveFolder(machine, d.letter);
    if (base == "/") continue;
    auto rel = abs.lexically_relative(base);
    if (!rel.empty() && *rel.begin() != "..") {
      std::wstring out(1, UpperDrive(d.letter));
      out += L":";
      for (const auto& part : rel) {
        if (part == ".") continue;
        out += L"\\" + Utf8ToWide(part.string());
      }
      if (out.size() == 2) out += L"\\";
      return out;
    }
  }
  std::wstring out = L"Z:";
  for (const auto& part : abs.relative_path()) out += L"\\" + Utf8ToWide(part.string());
  if (out.size() == 2) out += L"\\";
  return out;
}

std::wstring Machine::KnownFolderPath(KnownFolder folder) const {
  const std::wstring profile = L"C:\\Users\\" + user_;
  switch (folder) {
    case KnownFolder::kTemp: return profile + L"\\AppData\\Local\\Temp";
    case KnownFolder::kRoamingAppData: return profile + L"\\AppData\\Roaming";
    case KnownFolder::kLocalAppData: return profile + L"\\AppData\\Local";
    case KnownFolder::kProgramFiles: return L"C:\\Program Files";
    case KnownFolder::kProgramData: return L"C:\\ProgramData";
    case KnownFolder::kDesktop: return profile + L"\\Desktop";
    case KnownFolder::kStartMenuPrograms: return L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
    case KnownFolder::kUserProfile: return profile;
    case KnownFolder::kWindows: return L"C:\\Windows";
    case KnownFolder::kSystem32: return L"C:\\Windows\\System32";
  }
  return {};
}

std::wstring Machine::TempPath() const { return KnownFolderPath(KnownFolder::kTemp) + L"\\"; }

}  // namespace platform
