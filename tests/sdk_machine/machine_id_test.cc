// The machine id over fake hardware and a real profile file in an isolated machine root.
// Expected ids are MD5s computed outside the code (python hashlib) and written as literals.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "marlet_sdk/src/report/machine_id/seq_id_generator.h"
#include "tests/sdk_machine/fakes.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;
using namespace sdk_machine_test;
using SentrixMacID::CSeqIDGenerator;

namespace {

// Inputs: address "001122334455", disk "S123" + "ModelX" + "FW1", brand "  Brand CPU @ 3GHz".
constexpr char kAddressHash[] = "572e74cdf761d0e4038509919cd8af1a";    // md5("001122334455")
constexpr char kDiskHash[] = "748a328f2645179d36d35e461cfbebca";       // md5("S123ModelXFW1")
constexpr char kBrandHash[] = "0ce9c80f53636db56e5ee289a18460e2";      // md5("  Brand CPU @ 3GHz")
constexpr char kIdFirst[] = "251f5c9d1c06da26fb4fb85b7d43165b";        // md5(address + disk)
constexpr char kIdAddressBrand[] = "a0b4858af81298de990285cda26e78fc"; // md5(address + brand)
constexpr char kIdAddressOnly[] = "572e74cdf761d0e4038509919cd8af1a";  // md5(address)
constexpr char kIdOtherDisk[] = "30dc27fb430c5efddeb82165c7f6e72d";    // md5(address + "S999ModelXFW1")
constexpr char kOtherDiskHash[] = "45ac0df1a6161248240d3e54fd4d8923";  // md5("S999ModelXFW1")
constexpr char kOtherBrandHash[] = "3b120a98aec5c126cf2202681f06b6bf"; // md5("Other CPU")
// A well-formed 32-digit hex value that differs from every id computed above, so a case that
// returns it shows the stored config1 was kept rather than recomputed.
constexpr char kStored[] = "0123456789abcdef0123456789abcdef";

// Formats the 16 id bytes as 32 lower-case hex digits, high nibble first in each byte; for
// example, a byte 0xA5 gives "a5". Lower case matters because the expected literals above are
// lower case.
std::string Hex(const uint8_t id[16]) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) s += {d[id[i] >> 4], d[id[i] & 15]};
  return s;
}

// Builds the exact file text the generator is expected to write. It is a [Profile] section with
// CRLF line ends: config1 is the id, and config2 to config4 are the address, disk and brand
// hashes. A trailing config5=1 line is included unless with_c5 is false, which the old-format rows
// use.
std::string Profile(const std::string& c1, const std::string& c2, const std::string& c3, const std::string& c4,
                    bool with_c5 = true) {
  return "[Profile]\r\nconfig1=" + c1 + "\r\nconfig2=" + c2 + "\r\nconfig3=" + c3 + "\r\nconfig4=" + c4 + "\r\n" +
         (with_c5 ? "config5=1\r\n" : "");
}

// Default-constructed, it gives the inputs behind kIdFirst; rows override only the fields they
// change. When disk is false, the SMART answer is not registered at all.
struct Hardware {
  bool disk = true;
  std::string serial = "S123";
  std::string brand = "  Brand CPU @ 3GHz";
};

class MachineId : public ::testing::Test {
 protected:
  // Runs the generator over `hw`; the id as hex.
  std::string Run(const Hardware& hw) {
    // One adapter whose address hashes to kAddressHash, the same in every run, so only the disk
    // and the brand vary between cases.
    FakeAdapters adapters({{"eth0", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 6, 1, "PCI\\VEN_8086"}});
    FakeDiskIo disks;
    // The SMART form on drive 0 is the only registered answer, so with disk false every disk probe
    // fails and config3 stays empty.
    if (hw.disk) disks.answers[{FakeDiskIo::kSmart, 0, 0}] = SmartOutput(Identify(hw.serial, "ModelX", "FW1"));
    FakeCpuid cpuid(hw.brand);
    // The sources are passed by pointer, so the fakes must outlive the generator; all of them live
    // in this scope.
    CSeqIDGenerator generator({&adapters, &disks, &cpuid});
    uint8_t id[16] = {};
    // Generate is expected to succeed even without a disk or brand, since the address-only rows
    // also go through here.
    EXPECT_TRUE(generator.Generate(id));
    return Hex(id);
  }
  // Maps the generator's Windows-style profile path into this test's isolated root on the host, so
  // each test sees its own fresh file.
  fs::path ProfileFile() { return platform::ToHostPath(machine_.machine(), CSeqIDGenerator::ProfilePath()); }
  void WriteProfile(const std::string& text) {
    fs::create_directories(ProfileFile().parent_path());
    // Binary mode keeps CRLF byte for byte, and trunc replaces the previous row's text, because
    // the table reuses one machine root.
    std::ofstream(ProfileFile(), std::ios::binary | std::ios::trunc) << text;
  }
  testing_support::IsolatedMachine machine_;
};

TEST_F(MachineId, FirstRunHashesAddressAndDiskAndWritesTheProfile) {
  EXPECT_EQ(Run({}), kIdFirst);
  const std::string want = Profile(kIdFirst, kAddressHash, kDiskHash, kBrandHash);
  EXPECT_EQ(testing_support::ReadFile(ProfileFile()), want);
  EXPECT_EQ(ProfileFile().filename(), "GlobalMgr.db");
  EXPECT_EQ(CSeqIDGenerator::ProfilePath(),
            machine_.machine().KnownFolderPath(platform::KnownFolder::kRoamingAppData) + L"\\Obrisk\\marlet\\GlobalMgr.db");
  // The next run finds it and leaves the file alone.
  EXPECT_EQ(Run({}), kIdFirst);
  EXPECT_EQ(testing_support::ReadFile(ProfileFile()), want);
  // Only the profile sits in its folder (no temporary file left).
  EXPECT_EQ(std::distance(fs::directory_iterator(ProfileFile().parent_path()), fs::directory_iterator()), 1);
}

// Each row writes a stored profile, runs once, then checks the id and the file. A kept stored id
// leaves the file byte-identical; a recomputed id rewrites it with the current address hash, the
// expected config3 and config4, and config5=1. For example, "disk changed" still returns kStored,
// while "brand changed" yields kIdFirst and stores kOtherBrandHash.
TEST_F(MachineId, StoredProfileTable) {
  // Upper-cased copies of the stored id and the address hash check that stored hex is matched
  // regardless of case.
  const std::string upper_stored = "0123456789ABCDEF0123456789ABCDEF";
  std::string upper_address = kAddressHash;
  for (char& c : upper_address) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string stored;
    Hardware hw;
    std::string want_id;
    bool rewritten;
    std::string want_c3, want_c4;
  } cases[] = {
      {"unchanged", Profile(kStored, kAddressHash, kDiskHash, kBrandHash), {}, kStored, false},
      {"disk changed", Profile(kStored, kAddressHash, kDiskHash, kBrandHash), {true, "S999"}, kStored, false},
      {"brand changed", Profile(kStored, kAddressHash, kDiskHash, kBrandHash), {true, "S123", "Other CPU"},
       kIdFirst, true, kDiskHash, kOtherBrandHash},
      {"disk newly readable", Profile(kStored, kAddressHash, "", kBrandHash), {}, kIdFirst, true, kDiskHash,
       kBrandHash},
      {"old profile without disk", Profile(kStored, kAddressHash, "", kBrandHash, false), {false}, kIdAddressBrand,
       true, "", kBrandHash},
      {"old profile, disk readable now", Profile(kStored, kAddressHash, "", kBrandHash, false), {},
       kIdFirst, true, kDiskHash, kBrandHash},
      {"31-character config1", Profile(std::string(kStored).substr(1), kAddressHash, kDiskHash, kBrandHash), {},
       kIdFirst, true, kDiskHash, kBrandHash},
      {"non-hex config1", Profile("0123456789abcdef0123456789abcdeg", kAddressHash, kDiskHash, kBrandHash), {},
       kIdFirst, true, kDiskHash, kBrandHash},
      {"33-character config1 is read as 32", Profile(std::string(kStored) + "0", kAddressHash, kDiskHash, kBrandHash),
       {}, kStored, false},
      {"upper-case hex", Profile(upper_stored, upper_address, kDiskHash, kBrandHash), {}, kStored, false},
      {"matched through the disk but fewer sources stored", Profile(kStored, "", kOtherDiskHash, kBrandHash),
       {true, "S999"}, kIdOtherDisk, true, kOtherDiskHash, kBrandHash},
      {"nothing matches", Profile(kStored, "ff", "ee", "dd"), {true, "S999"}, kIdOtherDisk, true, kOtherDiskHash,
       kBrandHash},
      {"empty file", "", {}, kIdFirst, true, kDiskHash, kBrandHash},
      {"junk bytes", std::string("\xFF\x00[[\r\n=\x80", 8), {}, kIdFirst, true, kDiskHash, kBrandHash},
      {"no disk, no brand, address only stored", Profile(kStored, kAddressHash, "", ""), {false, "", ""}, kStored,
       false},
  };
  // The rewritten form is always compared against Profile's default, so a rewrite must add
  // config5=1 even when the stored text lacked it.
  for (const auto& c : cases) {
    WriteProfile(c.stored);
    EXPECT_EQ(Run(c.hw), c.want_id) << c.what;
    const std::string after = testing_support::ReadFile(ProfileFile());
    if (c.rewritten)
      EXPECT_EQ(after, Profile(c.want_id, kAddressHash, c.want_c3, c.want_c4)) << c.what;
    else
      EXPECT_EQ(after, c.stored) << c.what;
  }
}

TEST_F(MachineId, AddressOnlyMachine) {
  // With no disk answer and an empty brand, the id equals the address hash alone, and config3 and
  // config4 are written empty.
  EXPECT_EQ(Run({false, "", ""}), kIdAddressOnly);
  EXPECT_EQ(testing_support::ReadFile(ProfileFile()), Profile(kIdAddressOnly, kAddressHash, "", ""));
}

TEST_F(MachineId, UnwritableFolderGivesAStableId) {
  // A plain file is placed where the profile's grandparent folder belongs, so that folder and
  // everything below it cannot be created.
  const fs::path obrisk = ProfileFile().parent_path().parent_path();
  fs::create_directories(obrisk.parent_path());
  std::ofstream(obrisk) << "a file where the folder should be";
  // The id is still derived from hardware, and it is identical on a second run even though nothing
  // could be stored.
  EXPECT_EQ(Run({}), kIdFirst);
  EXPECT_EQ(Run({}), kIdFirst);
  EXPECT_FALSE(fs::exists(obrisk / "marlet"));

  // A default-constructed generator is enough to open the store; the status output says why the
  // open failed.
  CSeqIDGenerator generator;
  CSeqIDGenerator::ProfileStore store;
  uint32_t status = 0;
  EXPECT_FALSE(generator.OpenProfileStore(&store, &status));
  EXPECT_EQ(status, CSeqIDGenerator::kStoreNoFolder);
}

// Four children start before any profile exists and all take the first-run path. They must report
// the same id and leave exactly one correct profile file, with no temporary file beside it.
TEST_F(MachineId, ProcessesRacingTheFirstRunAgree) {
  constexpr int kChildren = 4;
  testing_support::TempDir out;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string id = Run({});
      std::ofstream(out.path() / std::to_string(c)) << id;
      // _exit skips atexit handlers and static destructors in the child, so only the parent
      // reports results and tears down the isolated root.
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int c = 0; c < kChildren; ++c) EXPECT_EQ(testing_support::ReadFile(out.path() / std::to_string(c)), kIdFirst);
  EXPECT_EQ(testing_support::ReadFile(ProfileFile()), Profile(kIdFirst, kAddressHash, kDiskHash, kBrandHash));
  EXPECT_EQ(std::distance(fs::directory_iterator(ProfileFile().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(MachineId, StoreStatuses) {
  CSeqIDGenerator generator;
  // Starting at 99 makes an open that never sets the status visible.
  uint32_t status = 99;
  {
    CSeqIDGenerator::ProfileStore store;
    EXPECT_TRUE(generator.OpenProfileStore(&store, &status));
    EXPECT_EQ(status, CSeqIDGenerator::kStoreCreated);
    EXPECT_TRUE(fs::exists(ProfileFile()));
  }
  {
    CSeqIDGenerator::ProfileStore store;
    EXPECT_TRUE(generator.OpenProfileStore(&store, &status));
    EXPECT_EQ(status, CSeqIDGenerator::kStoreExisted);
  }
  // A folder standing where the profile file goes gives kStoreNoFile, not kStoreNoFolder, because
  // the parent folder exists.
  fs::remove(ProfileFile());
  fs::create_directory(ProfileFile());
  CSeqIDGenerator::ProfileStore store;
  EXPECT_FALSE(generator.OpenProfileStore(&store, &status));
  EXPECT_EQ(status, CSeqIDGenerator::kStoreNoFile);
}

TEST(MachineIdText, MacToHexAndHashHex) {
  // Lower-case output, two digits per byte with leading zeros kept, no separators.
  EXPECT_EQ(SentrixMacID::MacToHex({0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}), "1a2b3c4d5e6f");
  EXPECT_EQ(SentrixMacID::MacToHex({0, 1, 2, 0xA0, 0xFF, 0x10}), "000102a0ff10");
  // RFC 1321 test suite values.
  EXPECT_EQ(CSeqIDGenerator::HashHex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(CSeqIDGenerator::HashHex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(CSeqIDGenerator::HashHex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
}

}  // namespace
