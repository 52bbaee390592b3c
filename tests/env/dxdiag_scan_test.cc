#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/process_util.h"
#include "common/text_encoding.h"
#include "env/graphic_info.h"
#include "platform/display_devices.h"
#include "platform/display_devices_host.h"
#include "platform/files.h"
#include "tests/env/env_fixture.h"
#include "platform/host_path.h"

namespace {

using env_testing::EnvTest;
namespace fs = std::filesystem;

// Returned by every Options() clock and written as the FetchOpenglInfo time in the delayed-scan
// tests, so both sides see the same instant.
constexpr int64_t kNow = 1'800'000'000'000;

// A report in dxdiag's own layout, written by hand: CRLF line ends, right-aligned labels.
const char kReport[] =
    "------------------\r\n"
    "System Information\r\n"
    "------------------\r\n"
    "           Card name: Not a display section\r\n"
    "      Driver Date/Size: 1/1/2000, 1 bytes\r\n"
    "\r\n"
    "---------------\r\n"
    "Display Devices\r\n"
    "---------------\r\n"
    "           Card name: NVIDIA GeForce RTX 3060 Laptop GPU\r\n"
    "        Manufacturer: NVIDIA\r\n"
    "           Chip type: NVIDIA GeForce RTX 3060 Laptop GPU\r\n"
    " Driver File Version: 31.0.15.3179 (English)\r\n"
    "      Driver Version: 31.0.15.3179\r\n"
    "    Driver Date/Size: 4/14/2023 8:00:00 AM, 1021576 bytes\r\n"
    "\r\n"
    "           Card name: Card Without Date\r\n"
    "        Manufacturer: Nobody\r\n"
    "      Driver Version: 1.0\r\n"
    "\r\n"
    "           card NAME: Intel(R) UHD Graphics\r\n"
    "      Driver Version: 30.0.101.1340\r\n"
    "    Driver Date/Size: 1/25/2022\r\n"
    "\r\n"
    "-------------\r\n"
    "Sound Devices\r\n"
    "-------------\r\n"
    "           Card name: After The Stop\r\n"
    "    Driver Date/Size: 1/1/2001, 2 bytes\r\n";

// Stands in for dxdiag: writes the sample report where the scan asked for it.
bool WriteSampleReport(const std::wstring& path) {
  // Binary mode keeps the CRLF line ends as written; returning true reports a successful run to
  // the detector.
  std::ofstream(platform::ToHostPathForWrite(platform::Machine::Current(), path), std::ios::binary) << kReport;
  return true;
}

// ParseDxdiagReport reads from a stream, so text is wrapped the same way the tool test opens its
// file.
std::vector<GpuCard> Parse(const std::string& text) {
  std::istringstream in(text);
  return ParseDxdiagReport(in);
}

TEST(DxdiagReportTest, FixtureParse) {
  // Of the five Card name lines only two survive: one comes before the Display Devices header, one
  // has no date, and one lies under Sound Devices. The lower-case "card NAME" still counts, so the
  // label match ignores case, and every value keeps the blank that follows its colon.
  const std::vector<GpuCard> cards = Parse(kReport);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0], (GpuCard{" NVIDIA GeForce RTX 3060 Laptop GPU", " NVIDIA", " 31.0.15.3179", " 4/14/2023 8:00:00 AM"}));
  // The dateless card is dropped, and nothing of it leaks into the next adapter.
  EXPECT_EQ(cards[1], (GpuCard{" Intel(R) UHD Graphics", "", " 30.0.101.1340", " 1/25/2022"}));
}

TEST(DxdiagReportTest, HostileInput) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"no header", "Card name: X\nDriver Date/Size: 1\n"},
      {"fields without a card", "Display Devices\nManufacturer: M\nDriver Date/Size: 1, 2\n"},
      {"NUL bytes", std::string("Display Devices\nCard name: A\0B\nDriver Date/Size: 1\n", 45)},
      {"label without colon rest", "Display Devices\nCard name:\nDriver Date/Size:\n"},
      {"huge line", "Display Devices\nCard name: " + std::string(200000, 'A') + "\nDriver Date/Size: d\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const auto cards = Parse(text);
    // 2 * 64 * 1024 = 131072 characters, so the 200000-character name must come back cut to that
    // or dropped.
    for (const auto& card : cards) EXPECT_LE(card.card_name.size(), 2u * 64 * 1024);
  }
  // An empty name followed by an empty date label still yields one card; only a missing date line
  // drops a card.
  EXPECT_EQ(Parse("Display Devices\nCard name:\nDriver Date/Size:\n").size(), 1u);
  // A byte above 0x7F is one character of its own, as the text stream reads it.
  const auto latin = Parse("Display Devices\nCard name: Caf\xE9\nDriver Date/Size: d\n");
  ASSERT_EQ(latin.size(), 1u);
  // The single byte 0xE9 comes back as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(latin[0].card_name, " Caf\xC3\xA9");
  // At most 64 cards.
  std::string many = "Display Devices\n";
  for (int i = 0; i < 100; ++i) many += "Card name: c\nDriver Date/Size: d\n";
  // One hundred complete cards give exactly 64, so the limit cuts the list short instead of
  // rejecting the report.
  EXPECT_EQ(Parse(many).size(), 64u);
}

TEST(DxdiagReportTest, LogName) {
  // ".exe" becomes "_", so appending "dxdiag.log" gives the file name; in the second call each
  // lower-case ".exe" is replaced, giving "a__", while the upper-case ".EXE" is left as it is, so
  // the match is case-sensitive.
  EXPECT_EQ(MakeDxdiagLogName(L"VelmoroStore.exe") + L"dxdiag.log", L"VelmoroStore_dxdiag.log");
  EXPECT_EQ(MakeDxdiagLogName(L"a.exe.exe"), L"a__");
  EXPECT_EQ(MakeDxdiagLogName(L"A.EXE"), L"A.EXE");
}

class SecondCardTest : public EnvTest {
 protected:
  // Nothing here finds OpenGL facts or writes a report, so only the stored registry values and the
  // list handed to ApplyCardList decide the result.
  GraphicInfoDetector::Options Options(const std::wstring& exe = L"VelmoroStore.exe") {
    GraphicInfoDetector::Options o;
    o.exe_name = exe;
    o.clock = [] { return kNow; };
    o.prober = [](const auto&, const std::function<bool()>&) { return std::optional<platform::OpenGlFacts>(); };
    o.dxdiag = [](const std::wstring&) { return false; };
    o.delay_tick = std::chrono::milliseconds(0);
    return o;
  }
  // Seeds the OpenGL vendor and renderer texts that the detector reads for this executable and
  // matches against card names.
  void StoreVendor(const std::wstring& exe, const std::wstring& vendor, const std::wstring& renderer) {
    WriteRegistryString(Hive::kLocalMachine, GraphicKey(exe), L"OpenglVendor", vendor);
    WriteRegistryString(Hive::kLocalMachine, GraphicKey(exe), L"OpenglRenderer", renderer);
  }
  // "<absent>" tells a value that was never written apart from one written empty.
  std::wstring Dx(const wchar_t* name) {
    return ReadRegistryString(Hive::kLocalMachine, GraphicKey(L"dxdiag.exe"), name, L"<absent>");
  }
};

GpuCard Card(const char* name, const char* maker, const char* version) {
  // The date is made from the name, so no card built here is dropped for lacking a date.
  return GpuCard{name, maker, version, std::string("date of ") + name};
}

TEST_F(SecondCardTest, ChooseSecondCardTable) {
  struct Case {
    const char* name;
    const wchar_t* vendor;
    const wchar_t* renderer;
    std::vector<GpuCard> cards;
    const char* driver_version;  // of the OpenGL adapter, "" when unchanged
    const char* second;          // card name of the second card, "" when none
    int32_t count;
    bool saved;
  };
  const GpuCard nvidia = Card("NVIDIA GeForce", "NVIDIA", "n1");
  const GpuCard intel = Card("Intel UHD", "Intel Corporation", "i1");
  const GpuCard amd = Card("AMD Radeon RX", "Advanced Micro Devices, Inc.", "a1");
  const GpuCard other = Card("Basic Display", "Vendor X", "x1");
  // The outcomes traced: when the OpenGL texts point at a listed card, that card's version becomes
  // opengl_driver_version and the first other card becomes the second card. graphic_card_count is
  // 2 whenever a second card is chosen, even with three cards, and 1 otherwise. With the "no word"
  // texts, or with an empty list, nothing is saved.
  const Case cases[] = {
      {"one adapter of the vendor", L"Intel", L"Intel UHD", {intel}, "i1", "", 1, true},
      {"NVIDIA first, Intel second, OpenGL on Intel", L"Intel", L"HD", {nvidia, intel}, "i1", "NVIDIA GeForce", 2, true},
      {"three, OpenGL on the third", L"ATI Technologies Inc.", L"AMD Radeon", {nvidia, intel, amd}, "a1",
       "NVIDIA GeForce", 2, true},
      {"three, OpenGL on the first", L"NVIDIA Corporation", L"GeForce", {nvidia, intel, amd}, "n1", "Intel UHD", 2,
       true},
      {"two, none matches the word", L"Qualcomm", L"Adreno", {nvidia, intel}, "", "NVIDIA GeForce", 2, true},
      {"no word in OpenGL texts", L"ATI Technologies Inc.", L"Radeon HD 5450", {amd, nvidia}, "", "", 1, false},
      {"empty list", L"Intel", L"Intel", {}, "", "", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new isolated machine per case keeps the values saved by one case from being read by the
    // next.
    testing_support::IsolatedMachine machine;
    StoreVendor(L"VelmoroStore.exe", c.vendor, c.renderer);
    GraphicInfoDetector detector(Options());
    detector.ApplyCardList(c.cards);
    const GraphicFacts f = detector.facts();
    EXPECT_EQ(f.opengl_driver_version, c.driver_version);
    EXPECT_EQ(f.second_gc_renderer, c.second);
    EXPECT_EQ(f.graphic_card_count, c.count);
    if (c.saved) {
      EXPECT_EQ(ReadRegistryQword(Hive::kLocalMachine, GraphicKey(L"dxdiag.exe"), L"GraphicCardCount", 0),
                static_cast<uint64_t>(c.count));
      if (*c.second) EXPECT_EQ(Dx(L"SecondGCRenderer"), Utf8ToWide(c.second));
    } else {
      // Cases that save nothing must not even create the count value.
      EXPECT_FALSE(RegistryQwordExists(GraphicKey(L"dxdiag.exe"), L"GraphicCardCount"));
    }
  }
}

TEST_F(SecondCardTest, OnlyTheFirstListIsApplied) {
  StoreVendor(L"VelmoroStore.exe", L"Intel", L"UHD");
  GraphicInfoDetector detector(Options());
  detector.ApplyCardList({});
  // The empty list above already used the detector's one application, so this two-card list leaves
  // no second card and no saved count.
  detector.ApplyCardList({Card("Intel UHD", "Intel", "i1"), Card("NVIDIA", "NVIDIA", "n1")});
  EXPECT_EQ(detector.facts().second_gc_renderer, "");
  EXPECT_FALSE(RegistryQwordExists(GraphicKey(L"dxdiag.exe"), L"GraphicCardCount"));
}

TEST_F(SecondCardTest, OnlyNonEmptyTextsAreSaved) {
  StoreVendor(L"VelmoroStore.exe", L"Intel", L"UHD");
  WriteRegistryString(Hive::kLocalMachine, GraphicKey(L"dxdiag.exe"), L"OpenglDriverPublishDate", L"kept");
  WriteRegistryString(Hive::kLocalMachine, GraphicKey(L"dxdiag.exe"), L"SecondGCVendor", L"kept too");
  GraphicInfoDetector detector(Options());
  // Empty manufacturer and date fields must not overwrite what is already stored, while the
  // non-empty version and name do.
  detector.ApplyCardList({GpuCard{"Intel UHD", "", "i1", ""}, GpuCard{"Other", "", "o1", ""}});
  EXPECT_EQ(Dx(L"OpenglDriverVersion"), L"i1");
  EXPECT_EQ(Dx(L"OpenglDriverPublishDate"), L"kept");
  EXPECT_EQ(Dx(L"SecondGCVendor"), L"kept too");
  EXPECT_EQ(Dx(L"SecondGCRenderer"), L"Other");
}

TEST_F(SecondCardTest, CardsBeforeTheVendorIsKnownWaitForTheProbe) {
  GraphicInfoDetector::Options o = Options();
  o.dxdiag = WriteSampleReport;
  o.prober = [](const auto&, const std::function<bool()>&) {
    platform::OpenGlFacts f;
    f.vendor = "Intel";
    f.renderer = "Intel(R) UHD Graphics";
    f.version = "4.6";
    return std::optional(f);
  };
  GraphicInfoDetector detector(o);
  detector.DxdiagScanThread();  // vendor still unknown: parked
  EXPECT_EQ(detector.facts().second_gc_renderer, "");
  detector.FetchOpenglInfo();  // the probe applies the parked list
  // The list parked by the scan thread is applied with the prober's texts, which point at the
  // second parsed card, so the first card becomes the second card.
  detector.WaitForScan();
  EXPECT_EQ(detector.facts().second_gc_renderer, " NVIDIA GeForce RTX 3060 Laptop GPU");
  EXPECT_EQ(detector.facts().opengl_driver_version, " 30.0.101.1340");
}

// A report whose read fails after its first part is no report: the cards it named so far
// must not pass for the machine's.
TEST_F(SecondCardTest, AReportThatFailsHalfWayGivesNoCards) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "read fails" : "read whole");
    testing_support::IsolatedMachine machine;
    // The installer starts no scan of its own: this one is the only reader.
    GraphicInfoDetector::Options o = Options(L"VelmoroInstaller.exe");
    o.dxdiag = WriteSampleReport;
    o.prober = [](const auto&, const std::function<bool()>&) {
      platform::OpenGlFacts f;
      f.vendor = "Intel";
      f.renderer = "Intel(R) UHD Graphics";
      return std::optional(f);
    };
    int reads = 0;
    // Counts the reads of the report in both passes, but only in the failing pass returns a
    // write-fault code on the second read, part way through the file.
    platform::files::SetFaultHookForTesting([&](platform::files::Op op, std::wstring_view path) -> uint32_t {
      if (op != platform::files::Op::kRead || path.find(L"dxdiag.log") == std::wstring_view::npos) return 0;
      return ++reads == 2 && fail ? platform::files::kErrorWriteFault : 0;
    });
    GraphicInfoDetector detector(o);
    // Waiting for the probe first means the vendor is known, so the scan thread applies its list
    // directly instead of parking it.
    detector.FetchOpenglInfoAndWait();
    detector.DxdiagScanThread();
    // Cleared before the next pass and before later tests, which would otherwise inherit the
    // fault.
    platform::files::SetFaultHookForTesting({});
    // The sample report takes exactly two reads, so failing the second one hits the middle of the
    // report.
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(detector.facts().second_gc_renderer, fail ? "" : " NVIDIA GeForce RTX 3060 Laptop GPU");
  }
}

TEST_F(SecondCardTest, DelayedScanRunsOnceForTheStoreWithoutStoredCount) {
  struct Case {
    const char* name;
    const wchar_t* exe;
    bool stored_count;
    bool scans;
  };
  const Case cases[] = {
      {"store, nothing stored", L"VelmoroStore.exe", false, true},
      {"store, count stored", L"VelmoroStore.exe", true, false},
      {"installer", L"VelmoroInstaller.exe", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::IsolatedMachine machine;
    StoreVendor(c.exe, L"Intel", L"Intel UHD");
    // Seeds this executable's FetchOpenglInfo time at kNow under DurationKey, the same instant the
    // fixed clock returns.
    WriteRegistryQword(Hive::kCurrentUser, DurationKey(), std::wstring(L"FetchOpenglInfo") + c.exe, kNow);
    if (c.stored_count) WriteRegistryQword(Hive::kLocalMachine, GraphicKey(L"dxdiag.exe"), L"GraphicCardCount", 1);
    // Atomic because the dxdiag callback runs on the detector's scan thread, not on the test
    // thread.
    std::atomic<int> runs{0};
    GraphicInfoDetector::Options o = Options(c.exe);
    o.dxdiag = [&runs](const std::wstring& path) {
      ++runs;
      std::ofstream(platform::ToHostPathForWrite(platform::Machine::Current(), path), std::ios::binary) << kReport;
      return true;
    };
    GraphicInfoDetector detector(o);
    detector.FetchOpenglInfo();
    // The second call must not start another scan: the store with no stored count runs dxdiag
    // exactly once, the other cases never.
    detector.FetchOpenglInfo();
    detector.WaitForScan();
    EXPECT_EQ(runs.load(), c.scans ? 1 : 0);
    if (c.scans) EXPECT_EQ(Dx(L"SecondGCRenderer"), L" NVIDIA GeForce RTX 3060 Laptop GPU");
  }
}

TEST_F(SecondCardTest, ExitStopsTheDelayedScan) {
  StoreVendor(L"VelmoroStore.exe", L"Intel", L"Intel UHD");
  WriteRegistryQword(Hive::kCurrentUser, DurationKey(), L"FetchOpenglInfoVelmoroStore.exe", kNow);
  std::atomic<int> runs{0};
  {
    GraphicInfoDetector::Options o = Options();
    // A one-hour delay keeps the scan waiting when the detector is destroyed at the end of the
    // block below.
    o.delay_tick = std::chrono::hours(1);
    // The comma expression counts the run, then reports failure.
    o.dxdiag = [&runs](const std::wstring&) { return ++runs, false; };
    GraphicInfoDetector detector(o);
    detector.FetchOpenglInfo();
  }
  // Destroying the detector must stop the waiting scan without running dxdiag, and must return
  // without waiting out the hour.
  EXPECT_EQ(runs.load(), 0);
}

// The stand-in tool as the machine's System32\dxdiag.exe, over a PCI folder of our own.
class DxdiagToolTest : public EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    pci_ = machine_.root() / "pci";
    // Two devices have display class 0x03xxxx and the 0x020000 one does not, so only two are
    // expected to be listed as display devices.
    AddPci("0000:00:02.0", "0x030000", "0x8086", "0x9bc4", "i915");
    AddPci("0000:00:03.0", "0x020000", "0x1af4", "0x1041", "virtio-pci");
    AddPci("0000:01:00.0", "0x030200", "0x10de", "0x2520", "nvidia");
    setenv("VELMORO_PCI_DEVICES", pci_.c_str(), 1);
    const fs::path system32 = platform::ToHostPath(machine_.machine(), L"C:\\Windows\\System32");
    fs::copy_file(VELMORO_DXDIAG, system32 / "dxdiag.exe", fs::copy_options::overwrite_existing);
  }
  // The variable is removed so later tests do not see this folder.
  void TearDown() override { unsetenv("VELMORO_PCI_DEVICES"); }
  void AddPci(const char* slot, const char* cls, const char* vendor, const char* device, const char* driver) {
    const fs::path dir = pci_ / slot;
    fs::create_directories(dir);
    std::ofstream(dir / "class") << cls << "\n";
    std::ofstream(dir / "vendor") << vendor << "\n";
    std::ofstream(dir / "device") << device << "\n";
    fs::create_directories(pci_ / "drivers" / driver);
    // The driver name is carried by the last part of this link's target, as a PCI device folder
    // presents it.
    fs::create_symlink(pci_ / "drivers" / driver, dir / "driver");
  }
  fs::path pci_;
};

TEST_F(DxdiagToolTest, DisplayDevicesFromPci) {
  const auto devices = platform::EnumDisplayDevices(pci_);
  ASSERT_EQ(devices.size(), 2u);
  // The id is built from the vendor and device files in upper-case hex without "0x"; the network
  // device in between is skipped.
  EXPECT_EQ(devices[0].device_id, "PCI\\VEN_8086&DEV_9BC4");
  EXPECT_EQ(devices[0].driver, "i915");
  EXPECT_EQ(devices[1].device_id, "PCI\\VEN_10DE&DEV_2520");
  EXPECT_EQ(devices[1].manufacturer, "NVIDIA");
}

TEST_F(DxdiagToolTest, ReportOnAPathWithBlanks) {
  const std::wstring path = L"C:\\Dx Reports\\my report.log";
  fs::create_directories(platform::ToHostPath(machine_.machine(), L"C:\\") / "Dx Reports");
  // The report path has blanks in a folder and in the file name, so the tool must receive it as a
  // single argument.
  EXPECT_TRUE(RunDxdiag(path));
  std::ifstream in(platform::ToHostPath(machine_.machine(), path), std::ios::binary);
  const auto cards = ParseDxdiagReport(in);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].manufacturer, " Intel Corporation");
  EXPECT_EQ(cards[1].manufacturer, " NVIDIA");
  EXPECT_EQ(cards[1].driver_date, " 6/8/2023 8:00:00 AM");
}

TEST_F(DxdiagToolTest, StoreScanEndToEnd) {
  WriteRegistryString(Hive::kLocalMachine, GraphicKey(L"VelmoroStore.exe"), L"OpenglVendor", L"NVIDIA Corporation");
  GraphicInfoDetector::Options o;
  o.exe_name = L"VelmoroStore.exe";
  o.prober = [](const auto&, const std::function<bool()>&) { return std::optional<platform::OpenGlFacts>(); };
  GraphicInfoDetector detector(o);
  const auto cards = detector.ScanDxdiagDisplayDevices();
  ASSERT_EQ(cards.size(), 2u);
  // The store's scan writes its report into product temp dir 0 under the name MakeDxdiagLogName
  // gives.
  const fs::path log = platform::ToHostPath(machine_.machine(), ProductPaths::GetInstance().GetProductTempDir(0) +
                                                     L"\\VelmoroStore_dxdiag.log");
  EXPECT_TRUE(fs::exists(log));
  detector.ApplyCardList(cards);
  // The stored vendor points at one of the two cards, so the card that is left becomes the second
  // card.
  EXPECT_EQ(ReadRegistryString(Hive::kLocalMachine, GraphicKey(L"dxdiag.exe"), L"SecondGCRenderer", L""),
            L" Intel(R) Graphics");
}

TEST_F(DxdiagToolTest, BareNameRunsFromSystem32Only) {
  // Not found on PATH, not in the current folder: only System32 counts.
  fs::remove(platform::ToHostPath(machine_.machine(), L"C:\\Windows\\System32\\dxdiag.exe"));
  // With the System32 copy gone, the run fails even though the tool is still on disk elsewhere.
  EXPECT_FALSE(RunDxdiag(L"C:\\r.log"));
  // A bare "sh", found on any PATH, must still not start, so bare names are not looked up on PATH.
  EXPECT_EQ(ShellExecuteOpenBounded(L"sh", L"-c true", L"", 0, 1000).outcome, ShellRunResult::kNotStarted);
}

}  // namespace
