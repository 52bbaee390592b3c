// Stamped copies of the real installer, each run in its own machine root.
#include "config/config_block.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "common/md5.h"
#include "common/product_paths.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/installer_services.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace reg = platform::reg;

namespace {

const fs::path kInstaller = testing_support::BuildDir() / "VelmoroInstaller.exe";

// A file outside the machine's drives, read through Z: as the installer reads its own image.
config_block::ReadResult ReadBlock(const fs::path& host) {
  testing_support::IsolatedMachine machine;
  return config_block::Read(platform::ToWindowsPath(machine.machine(), host));
}

int Run(const fs::path& exe, const fs::path& root, std::vector<std::string> args) {
  testing_support::UseServiceStandIn();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("VELMORO_MACHINE_ROOT", root.c_str(), 1);
    std::string path = exe.string();
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Stamp(const fs::path& in, const fs::path& out, const std::string& json, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--in", in.string(), "--out", out.string(), "--json", json};
  args.insert(args.end(), extra.begin(), extra.end());
  const pid_t pid = fork();
  if (pid == 0) {
    std::string tool = (testing_support::BuildDir() / "velmoro-stamp").string();
    std::vector<char*> argv{tool.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteExecutable(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
  fs::permissions(file, fs::perms::owner_all);
}

// A copy of the installer with `tail` appended. The sanitizer build is some 200 MB: the
// kernel copies it, so no test holds or writes it through its own memory.
void WriteInstallerWith(const fs::path& file, const std::string& tail) {
  fs::copy_file(kInstaller, file, fs::copy_options::overwrite_existing);
  std::ofstream(file, std::ios::binary | std::ios::app) << tail;
  fs::permissions(file, fs::perms::owner_all);
}

// What one run settled: its log, and the values it wrote for a new install.
struct Outcome {
  std::string log;
  std::wstring install_source;
  uint64_t channel_id = 0;
  std::wstring svid_machine, svid_user;
};

std::wstring StringValue(platform::Machine& m, reg::Hive hive, const wchar_t* key, const wchar_t* name) {
  reg::Value v;
  if (m.registry().QueryValue(hive, key, name, &v) != reg::kSuccess) return L"(absent)";
  return platform::Utf16LeToWide(v.data.data(), v.data.size());
}

// `prepare` seeds the new machine before the installer starts.
Outcome RunStamped(const fs::path& exe, std::vector<std::string> extra_args = {},
                   const std::function<void(platform::Machine&)>& prepare = {}) {
  testing_support::TempDir root;
  if (prepare) {
    platform::Machine seed(root.path());
    prepare(seed);
  }
  std::vector<std::string> args{"--mode=2", "--disable-self-update=1"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  EXPECT_EQ(Run(exe, root.path(), args), 0);
  platform::Machine m(root.path());
  Outcome o;
  o.svid_machine = StringValue(m, reg::Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro\\Env", L"svid");
  o.svid_user = StringValue(m, reg::Hive::kCurrentUser, L"SOFTWARE\\Obrisk\\Velmoro\\Env", L"svid");
  o.log = testing_support::ReadFile(platform::ToHostPath(m, m.TempPath() + L"Obrisk\\Velmoro\\velmoro_install.log"));
  reg::Value v;
  const wchar_t* key = L"SOFTWARE\\Obrisk\\Velmoro";
  if (m.registry().QueryValue(reg::Hive::kLocalMachine, key, L"InstallSource", &v) == reg::kSuccess)
    o.install_source = platform::Utf16LeToWide(v.data.data(), v.data.size());
  if (m.registry().QueryValue(reg::Hive::kLocalMachine, key, L"ChannelId", &v) == reg::kSuccess && v.data.size() == 8)
    for (int i = 7; i >= 0; --i) o.channel_id = (o.channel_id << 8) | v.data[i];
  return o;
}

bool Has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

constexpr char kJson[] = R"({"channel_id":2100,"install_mode":2,"version":"2.0.0.1"})";

// Byte offsets in the 40-byte trailer.
constexpr size_t kLengthAt = 2, kMd5At = 6;

void PutLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(ConfigBlock, StampedCopiesSettleTheirConfiguration) {
  const uintmax_t exe_size = fs::file_size(kInstaller);
  ASSERT_GT(exe_size, 0u);
  const std::string block = config_block::Build(kJson, 64);
  // Damage is done to the appended block; offsets count from its start.
  auto trailer_of = [](std::string& bytes) -> size_t { return bytes.size() - config_block::kTrailerSize; };

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;  // applied to the block
    bool accepted;
    const char* failure_line;  // logged when not accepted
  };
  const Case cases[] = {
      {"valid", [](std::string&) {}, true, nullptr},
      {"lower-case md5",
       [&](std::string& b) {
         for (size_t i = trailer_of(b) + kMd5At; i < trailer_of(b) + kMd5At + 32; ++i)
           b[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(b[i])));
       },
       true, nullptr},
      {"bad magic", [&](std::string& b) { b[trailer_of(b)] = 0x0E; }, false, "compare magic failed."},
      {"zero length", [&](std::string& b) { PutLe32(b, trailer_of(b) + kLengthAt, 0); }, false,
       "compare magic failed."},
      {"length beyond the file",
       [&](std::string& b) {
         PutLe32(b, trailer_of(b) + kLengthAt, static_cast<uint32_t>(exe_size + trailer_of(b) + 1));
       },
       false, "compare magic failed."},
      {"length of 4 GiB", [&](std::string& b) { PutLe32(b, trailer_of(b) + kLengthAt, 0xFFFFFFFFu); }, false,
       "compare magic failed."},
      {"area changed after stamping", [&](std::string& b) { b[trailer_of(b) - 64 + 15] ^= 0x01; }, false,
       "install json md5 mismatch"},
      {"length covers one byte more",
       [&](std::string& b) { PutLe32(b, trailer_of(b) + kLengthAt, 65); }, false, "install json md5 mismatch"},
      {"md5 text not ended by NUL", [&](std::string& b) { b[trailer_of(b) + kMd5At + 32] = 'A'; }, false,
       "install json md5 mismatch"},
      {"md5 text cut short", [&](std::string& b) { b[trailer_of(b) + kMd5At + 31] = '\0'; }, false,
       "install json md5 mismatch"},
  };

  testing_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = block;
    c.damage(bytes);
    const fs::path copy = dir.path() / (std::string(c.name) + ".exe");
    WriteInstallerWith(copy, bytes);
    const Outcome o = RunStamped(copy);
    if (c.accepted) {
      EXPECT_TRUE(Has(o.log, std::string("install source: ") + kJson + "\n")) << o.log;
      EXPECT_TRUE(Has(o.log, "set channel id: 2100\n")) << o.log;
      EXPECT_TRUE(Has(o.log, "[PullupType]: 1 [InstallMode]: 2\n")) << o.log;
      EXPECT_EQ(o.install_source, platform::Utf8ToWide(kJson));
      EXPECT_EQ(o.channel_id, 2100u);
      EXPECT_TRUE(Has(o.log, "install version: 2.0.0.1"));
    } else {
      EXPECT_TRUE(Has(o.log, c.failure_line)) << o.log;
      EXPECT_TRUE(Has(o.log, "install source: \n")) << o.log;
      EXPECT_TRUE(Has(o.log, "parse install json failed: ")) << o.log;
      EXPECT_EQ(o.install_source, L"");
      EXPECT_EQ(o.channel_id, 2000u);
      EXPECT_TRUE(Has(o.log, "set channel id: 2000\n")) << o.log;
    }
  }
}

// Blocks written out byte by byte from the layout; the MD5 texts were computed with
// python's hashlib, so neither the builder nor the reader vouches for itself here.
constexpr char kAreaJson[] = R"({"channel_id":7})";
const std::string kArea = std::string(kAreaJson) + std::string(8, '\0');  // L = 24
constexpr char kAreaMd5[] = "C1FA1A6107D6348670C2C4BBC6A0257C";      // of all 24 bytes
constexpr char kJsonOnlyMd5[] = "39233A52A165F369AFDF7B1EDFEBDAFC";  // of the 16 JSON bytes

std::string HandTrailer(uint8_t magic0, uint8_t magic1, uint32_t length, const std::string& md5, char last) {
  std::string t;
  t += static_cast<char>(magic0);
  t += static_cast<char>(magic1);
  for (int i = 0; i < 4; ++i) t += static_cast<char>((length >> (8 * i)) & 0xFF);
  t += md5;
  t += '\0';
  t += last;
  return t;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(ConfigBlock, ReadsBlocksWrittenFromTheLayout) {
  const std::string stub = "MZ\x90\x00 any executable bytes";
  struct Case {
    const char* name;
    std::string bytes;
    config_block::ReadStatus status;
  };
  const Case cases[] = {
      {"upper-case md5, last byte 1", stub + kArea + HandTrailer(0xF4, 0x0E, 24, kAreaMd5, '\x01'),
       config_block::ReadStatus::kOk},
      {"lower-case md5", stub + kArea + HandTrailer(0xF4, 0x0E, 24, Lower(kAreaMd5), '\0'),
       config_block::ReadStatus::kOk},
      {"block is the whole file", kArea + HandTrailer(0xF4, 0x0E, 24, kAreaMd5, '\0'), config_block::ReadStatus::kOk},
      {"magic bytes swapped", stub + kArea + HandTrailer(0x0E, 0xF4, 24, kAreaMd5, '\0'),
       config_block::ReadStatus::kBadTrailer},
      {"magic big-endian", stub + kArea + HandTrailer(0xF4, 0x0F, 24, kAreaMd5, '\0'),
       config_block::ReadStatus::kBadTrailer},
      {"md5 of the JSON without its fill", stub + kArea + HandTrailer(0xF4, 0x0E, 24, kJsonOnlyMd5, '\0'),
       config_block::ReadStatus::kMd5Mismatch},
      {"length of the JSON only", stub + kArea + HandTrailer(0xF4, 0x0E, 16, kAreaMd5, '\0'),
       config_block::ReadStatus::kMd5Mismatch},
      {"shorter than a trailer", std::string(39, '\0'), config_block::ReadStatus::kNoTrailer},
  };
  testing_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "stamped.exe";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    const auto read = ReadBlock(file);
    EXPECT_EQ(read.status, c.status);
    const auto in_memory = config_block::ReadBytes(c.bytes);
    EXPECT_EQ(in_memory.status, c.status);
    EXPECT_EQ(in_memory.json, read.json);
    if (c.status == config_block::ReadStatus::kOk) {
      EXPECT_EQ(read.json, kAreaJson);
      EXPECT_EQ(read.block_size, 64u);
    } else {
      EXPECT_EQ(read.json, "");
    }
  }
  EXPECT_EQ(ReadBlock(dir.path() / "missing.exe").status, config_block::ReadStatus::kNoSize);

  // A read the disk refuses: the trailer's (the first), then the area's (the second).
  const fs::path file = dir.path() / "stamped.exe";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << cases[0].bytes;
  for (const auto& [failing, status] : {std::pair{1, config_block::ReadStatus::kNoTrailer},
                                        std::pair{2, config_block::ReadStatus::kNoArea}}) {
    int reads = 0;
    platform::files::SetFaultHookForTesting([&, failing = failing](platform::files::Op op, std::wstring_view) {
      return op == platform::files::Op::kRead && ++reads == failing ? platform::files::kErrorWriteFault : 0u;
    });
    EXPECT_EQ(ReadBlock(file).status, status) << failing;
    platform::files::SetFaultHookForTesting({});
  }
}

TEST(ConfigBlock, BuildWritesTheLayout) {
  EXPECT_EQ(config_block::Build(kAreaJson, 24), kArea + HandTrailer(0xF4, 0x0E, 24, kAreaMd5, '\0'));
  // An area smaller than the JSON grows to it: no fill, and the MD5 covers the JSON alone.
  EXPECT_EQ(config_block::Build(kAreaJson, 3), kAreaJson + HandTrailer(0xF4, 0x0E, 16, kJsonOnlyMd5, '\0'));
}

// The main component's registry key and install folder on machine `m`.
std::pair<std::wstring, std::wstring> MainComponentOf(platform::Machine& m) {
  platform::Machine::SetCurrentForTesting(&m);
  ProductPaths paths;
  paths.Init(L"Velmoro");
  std::pair<std::wstring, std::wstring> out{paths.GetRegistryKey(kComponentMain), paths.GetComponentInstallDir(kComponentMain)};
  platform::Machine::SetCurrentForTesting(nullptr);
  return out;
}

TEST(ConfigBlock, AnInstalledProductKeepsItsChannelAndSource) {
  testing_support::TempDir dir;
  const fs::path exe = dir.path() / "VelmoroInstaller.exe";
  WriteInstallerWith(exe, config_block::Build(kJson, 64));
  const wchar_t* key = L"SOFTWARE\\Obrisk\\Velmoro";
  const Outcome o = RunStamped(exe, {"--pullup-type=3"}, [&](platform::Machine& m) {
    ASSERT_EQ(m.registry().CreateKey(reg::Hive::kLocalMachine, key), reg::kSuccess);
    ASSERT_EQ(m.registry().SetValue(reg::Hive::kLocalMachine, key, L"ChannelId", reg::kRegQword, reg::QwordData(1234)),
              reg::kSuccess);
    ASSERT_EQ(m.registry().SetValue(reg::Hive::kLocalMachine, key, L"InstallSource", reg::kRegSz,
                                    reg::SzData(L"{\"channel_id\":1234}")),
              reg::kSuccess);
    // The marks a finished install registers last.
    ASSERT_EQ(m.registry().SetValue(reg::Hive::kLocalMachine, key, L"Version", reg::kRegSz, reg::SzData(L"2.3.0.1")),
              reg::kSuccess);
    const wchar_t* uninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmoro";
    ASSERT_EQ(m.registry().CreateKey(reg::Hive::kLocalMachine, uninstall), reg::kSuccess);
    ASSERT_EQ(m.registry().SetValue(reg::Hive::kLocalMachine, uninstall, L"UninstallString", reg::kRegSz,
                                    reg::SzData(L"\"Uninstall.exe\"")),
              reg::kSuccess);
    const std::wstring main_key = MainComponentOf(m).first;
    ASSERT_EQ(m.registry().CreateKey(reg::Hive::kCurrentUser, main_key), reg::kSuccess);
    ASSERT_EQ(m.registry().SetValue(reg::Hive::kCurrentUser, main_key, L"Version", reg::kRegSz, reg::SzData(L"2.3.0.1")),
              reg::kSuccess);
    const std::wstring folder = MainComponentOf(m).second;  // the version names the folder
    for (const wchar_t* name : {L"\\VelmoroStore.exe", L"\\Velmoro.exe"}) {
      const fs::path host = platform::ToHostPathForWrite(m, folder + name);
      fs::create_directories(host.parent_path());
      std::ofstream(host) << "MZ";
    }
  });
  EXPECT_TRUE(Has(o.log, std::string("install source: ") + kJson + "\n")) << o.log;
  EXPECT_FALSE(Has(o.log, "set channel id:")) << o.log;
  EXPECT_TRUE(Has(o.log, "[PullupType]: 3 [InstallMode]: 2\n")) << o.log;
  EXPECT_EQ(o.channel_id, 1234u);
  EXPECT_EQ(o.install_source, L"{\"channel_id\":1234}");
}

TEST(ConfigBlock, TheDeviceIdGoesToBothHives) {
  testing_support::TempDir dir;
  const fs::path exe = dir.path() / "VelmoroInstaller.exe";
  WriteInstallerWith(exe, config_block::Build(kJson, 64));
  const Outcome o = RunStamped(exe);
  EXPECT_NE(o.svid_machine, L"(absent)");
  EXPECT_EQ(o.svid_machine, o.svid_user);
}

// Runs `exe` from an open descriptor after its file is gone: the running image has no
// path any more.
int RunRemoved(const fs::path& exe, const fs::path& root, std::vector<std::string> args) {
  const int fd = ::open(exe.c_str(), O_RDONLY);
  if (fd < 0) return -2;
  fs::remove(exe);
  testing_support::UseServiceStandIn();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("VELMORO_MACHINE_ROOT", root.c_str(), 1);
    std::string path = exe.string();
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fexecve(fd, argv.data(), environ);
    _exit(127);
  }
  ::close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConfigBlock, ACopyRemovedAfterStartStillReadsItsOwnBlock) {
  testing_support::TempDir dir;
  const fs::path exe = dir.path() / "VelmoroInstaller_removed.exe";
  WriteInstallerWith(exe, config_block::Build(kJson, 64));
  testing_support::TempDir root;
  EXPECT_EQ(RunRemoved(exe, root.path(), {"--mode=2", "--disable-self-update=1"}), 0);
  ASSERT_FALSE(fs::exists(exe));
  platform::Machine m(root.path());
  const std::string log = testing_support::ReadFile(platform::ToHostPath(m, m.TempPath() + L"Obrisk\\Velmoro\\velmoro_install.log"));
  EXPECT_FALSE(Has(log, "GetFileSizeEx failed.")) << log;
  reg::Value v;
  ASSERT_EQ(m.registry().QueryValue(reg::Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"ChannelId", &v),
            reg::kSuccess);
  uint64_t channel = 0;
  for (int i = 7; i >= 0; --i) channel = (channel << 8) | v.data[i];
  EXPECT_EQ(channel, 2100u);
}

TEST(ConfigBlock, StampedJsonIsParsedStrictly) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    std::string json;
    uint64_t channel;
    bool parse_fails;
  };
  const Case cases[] = {
      {"wrong type", R"({"channel_id":2100,"install_mode":"2"})", 2000, true},
      {"array root", R"([{"channel_id":2100}])", 2000, false},
      {"number root", "2100", 2000, false},
      {"malformed", R"({"channel_id":2100,)", 2000, true},
      {"boolean choice", R"({"channel_id":2300,"create_desktop_link":false})", 2300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = dir.path() / (std::string(c.name) + ".exe");
    WriteInstallerWith(copy, config_block::Build(c.json, 0));
    const Outcome o = RunStamped(copy);
    EXPECT_TRUE(Has(o.log, "install source: " + c.json + "\n")) << o.log;
    EXPECT_EQ(Has(o.log, "parse install json failed: "), c.parse_fails) << o.log;
    if (c.parse_fails) EXPECT_TRUE(Has(o.log, " raw: " + c.json + "\n")) << o.log;
    EXPECT_EQ(o.install_source, platform::Utf8ToWide(c.json));
    EXPECT_EQ(o.channel_id, c.channel);
  }
}

TEST(ConfigBlock, StampToolBrandsAndRebrands) {
  testing_support::TempDir dir;
  const fs::path once = dir.path() / "once.exe", twice = dir.path() / "twice.exe";
  const std::string command = "velmoro://open?rid=5";
  const std::string json = R"({"channel_id":2400,"client_pseudo_protocol":")" + command + R"(","x":")" + command + "\"}";
  ASSERT_EQ(Stamp(kInstaller, once, kJson, {"--area-size", "4096"}), 0);
  EXPECT_EQ(fs::file_size(once), fs::file_size(kInstaller) + 4096 + config_block::kTrailerSize);
  const auto read = ReadBlock(once);
  EXPECT_EQ(read.status, config_block::ReadStatus::kOk);
  EXPECT_EQ(read.json, kJson);  // the NUL fill is not part of the text

  // Stamping a stamped copy replaces its block.
  ASSERT_EQ(Stamp(once, twice, json), 0);
  EXPECT_EQ(fs::file_size(twice), fs::file_size(kInstaller) + (json.size() + 7) / 8 * 8 + config_block::kTrailerSize);
  const Outcome o = RunStamped(twice);
  EXPECT_EQ(o.channel_id, 2400u);
  // The store command is cut out once before the text is stored.
  const std::string stored = R"({"channel_id":2400,"client_pseudo_protocol":"","x":")" + command + "\"}";
  EXPECT_EQ(o.install_source, platform::Utf8ToWide(stored));

  // from-source wins over a valid block.
  const Outcome f = RunStamped(twice, {"--from-source", R"({"channel_id":2500})"});
  EXPECT_EQ(f.channel_id, 2500u);
  EXPECT_EQ(f.install_source, L"{\"channel_id\":2500}");

  // The tool refuses what the installer could not use.
  const fs::path bad = dir.path() / "bad.exe";
  EXPECT_NE(Stamp(kInstaller, bad, "[1]"), 0);
  EXPECT_NE(Stamp(kInstaller, bad, "{\"a\":"), 0);
  EXPECT_NE(Stamp(kInstaller, bad, kJson, {"--area-size", "8"}), 0);
  EXPECT_NE(Stamp(dir.path() / "missing.exe", bad, kJson), 0);
  EXPECT_FALSE(fs::exists(bad));
}

// A minimal signed PE32+ image: headers, one 0x200-byte section and a certificate
// table of one 0x18-byte entry that ends the file.
std::string SignedPeImage() {
  std::string b(0x400, '\0');
  b[0] = 'M', b[1] = 'Z';
  PutLe32(b, 0x3C, 0x80);
  b.replace(0x80, 4, std::string("PE\0\0", 4));
  const size_t opt = 0x80 + 24;
  b[opt] = 0x0B, b[opt + 1] = 0x02;     // PE32+
  PutLe32(b, opt + 108, 16);            // data directories
  PutLe32(b, opt + 112 + 4 * 8, 0x400);  // certificate table offset
  PutLe32(b, opt + 112 + 4 * 8 + 4, 0x18);
  b += std::string(0x18, '\x5A');
  return b;
}

uint32_t CertificateTableSize(const fs::path& file) {
  const std::string b = testing_support::ReadFile(file);
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[0x80 + 24 + 112 + 4 * 8 + 4 + i]);
  return v;
}

TEST(ConfigBlock, StampKeepsTheBlockInsideTheCertificateTable) {
  testing_support::TempDir dir;
  const fs::path pe = dir.path() / "signed.exe", once = dir.path() / "once.exe", twice = dir.path() / "twice.exe";
  WriteExecutable(pe, SignedPeImage());
  ASSERT_EQ(Stamp(pe, once, kJson, {"--area-size", "704"}), 0);
  EXPECT_EQ(CertificateTableSize(once), 0x18u + 704 + 40);
  EXPECT_EQ(ReadBlock(once).json, kJson);

  ASSERT_EQ(Stamp(once, twice, "{}"), 0);
  EXPECT_EQ(CertificateTableSize(twice), 0x18u + 8 + 40);
  EXPECT_EQ(fs::file_size(twice), 0x400u + 0x18 + 8 + 40);
  EXPECT_EQ(ReadBlock(twice).json, "{}");

  // Without a certificate table at the end, the block is only appended.
  std::string unsigned_pe = SignedPeImage();
  unsigned_pe.resize(0x400);
  PutLe32(unsigned_pe, 0x80 + 24 + 112 + 4 * 8, 0);
  PutLe32(unsigned_pe, 0x80 + 24 + 112 + 4 * 8 + 4, 0);
  WriteExecutable(pe, unsigned_pe);
  ASSERT_EQ(Stamp(pe, once, kJson), 0);
  EXPECT_EQ(CertificateTableSize(once), 0u);
  EXPECT_EQ(ReadBlock(once).json, kJson);
}

}  // namespace
