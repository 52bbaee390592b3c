// Collection into a working folder and its 7z archive, on a fixture machine with every
// source filled, read back with the 7z tool.
#include "env/diagnosis_collect.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <chrono>
#include <thread>

#include "common/http_transport.h"
#include "common/product_paths.h"
#include "env/diagnosis_log.h"
#include "platform/event_log.h"
#include "platform/event_log_host.h"
#include "platform/nofollow_fs.h"
#include "platform/win.h"
#include "tests/diagnosis/diag_util.h"
#include "tests/support/isolated_machine.h"

namespace {

using namespace diag_test;
using testing_support::ReadFile;
using Names = std::multiset<std::string>;

// Formats the moment `ago` hours before now as UTC text ending in Z, the form the fixture's
// channel files carry in TimeCreated. Tests use 71 against 73 hours to land on either side of the
// export's time window, and 1 hour to land well inside it.
std::string UtcAgo(std::chrono::hours ago) {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return text;
}

// Each test gets a new fixture, so machine_ is a fresh isolated machine every time. SetUp prepares
// paths, the packing library and fixed diagnosis sources. archive_ holds the Windows-form archive
// path and w_ the host path of the working folder a collection uses.
class CollectTest : public ::testing::Test {
 protected:
  // ProductPaths is initialised before the temp-folder lookups that follow, since every path below
  // is derived from it.
  void SetUp() override {
    ProductPaths::GetInstance().Init(L"Velmoro");
    // The packing library is copied out of the test binary's CUSTOM resource 103 into the
    // install-resources temp folder. FailedPackRemovesTheWorkingFolder deletes it again to make
    // packing fail, so collection packs with this copy.
    const auto lib = platform::FindResourceData(L"CUSTOM", 103);
    ASSERT_FALSE(lib.empty());
    WriteBytes(Host(GetProductTempDir(kTempDirInstallResources)) / "7za.dll", std::string(lib.begin(), lib.end()));
    // Fixed sources make diagnosis.log predictable. EverySourceArrivesUnderItsName checks that it
    // opens with "CPU: Test CPU" and CRLF.
    DiagnosisSources fixed;
    fixed.cpu_brand = [] { return std::string("Test CPU"); };
    fixed.windows_version = [] { return std::string("10.0.19045"); };
    fixed.display_devices = [] { return std::vector<std::string>{"Adapter A"}; };
    SetDiagnosisSources(std::move(fixed));
    archive_ = Join(GetProductTempDir(kTempDirProduct), L"diag.7z");
    // The working folder is VelmoroDiagnosis in the product temp folder. Tests check it is gone
    // after a collection, or plant links in it.
    w_ = Host(GetProductTempDir(kTempDirProduct)) / "VelmoroDiagnosis";
  }
  // Undoes any budget override a test set, because the budget is process-wide and would otherwise
  // carry into the next test.
  void TearDown() override { SetDiagnosisBudgetForTesting(0); }

  // Adds exactly one backslash between the parts. Join(L"C:\\t", L"x") and Join(L"C:\\t\\", L"x")
  // both give C:\t\x, and an empty `a` gives `b` unchanged.
  static std::wstring Join(std::wstring a, const std::wstring& b) {
    if (!a.empty() && a.back() != L'\\') a += L'\\';
    return a + b;
  }
  fs::path Host(const std::wstring& windows) { return platform::ToHostPath(machine_.machine(), windows); }
  fs::path Data() { return Host(ProductPaths::GetInstance().GetDataPath()); }
  fs::path UserTemp() { return Host(machine_.machine().TempPath()); }
  fs::path ProductTemp() { return Host(GetProductTempDir(kTempDirProduct)); }
  // A folder under the machine root that no source walks. Links point here so tests can prove
  // nothing outside was read into the archive or changed.
  fs::path Outside() { return machine_.root() / "outside"; }

  // Every source of a collection, with the names they should arrive under.
  Names FillEverySource() {
    // Writes files that must arrive alongside decoys whose content is "no", and returns the
    // multiset of archive entry names expected. Under Component only folders named logs count,
    // nested ones included, and entries are prefixed by the folder above logs: a/b/logs/x.log
    // arrives as [setup-b]x.log, while notlogs/y.log does not.
    auto& paths = ProductPaths::GetInstance();
    const fs::path component = Data() / "Component";
    WriteBytes(component / "engine" / "logs" / "setup.log", "setup");
    WriteBytes(component / "engine" / "logs" / "nested" / "deep.log", "deep");
    WriteBytes(component / "a" / "b" / "logs" / "x.log", "b");
    WriteBytes(component / "engine" / "notlogs" / "y.log", "no");
    const fs::path app = Host(paths.GetComponentRootDir(kComponentMain));
    for (const char* name : {"main.log", "trace.xlog", "logcatd_1", "tombstone_07", "context_menu.dat", "Main.LOG",
                             "main.log.1", "log.txt", "mylogcatd.txt"})
      WriteBytes(app / "5.8.1.4002" / "logs" / name, name);
    WriteBytes(app / "5.8.1" / "logs" / "three.log", "no");
    WriteBytes(app / "backup" / "logs" / "backup.log", "no");
    WriteBytes(app / "1.2.3.4x" / "logs" / "bad.log", "no");
    WriteBytes(Host(paths.GetComponentInstallDir(kComponentEngine)) / "logs" / "k.log", "k");
    WriteBytes(Host(paths.GetComponentInstallDir(kComponentImage)) / "logs" / "i.log", "i");
    // Two files named x.log in different nested folders both map to [vorn]x.log. The expected set
    // holds that name once, and the content test later accepts either text.
    WriteBytes(Host(paths.GetDataAppDir()) / "logs" / "one" / "two" / "x.log", "first");
    WriteBytes(Host(paths.GetDataAppDir()) / "logs" / "other" / "x.log", "second");
    // Only the installer, uninstall and CEF logs arrive from the product temp folder, each under
    // its own prefix; unrelated.log stays behind.
    for (const char* name : {"velmoro_install.log", "uninstall.log", "CEF_Velmoro.log", "CEF_VelmoroStore.log",
                             "CEF_VelmoroAiAssistant.log", "unrelated.log"})
      WriteBytes(ProductTemp() / name, name);
    WriteBytes(UserTemp() / "AndroidEmulator" / "r.log", "r");
    WriteBytes(Data() / "trova_data" / "log" / "t.log", "t");
    WriteBytes(UserTemp() / "yastel_cgsdk" / "deep" / "c.xlog", "c");
    // Only context_menu_1.txt is expected from this folder; other.txt is a decoy.
    WriteBytes(Host(paths.GetAppDataDir(kAppDataContextMenu)) / "context_menu_1.txt", "cm");
    WriteBytes(Host(paths.GetAppDataDir(kAppDataContextMenu)) / "other.txt", "no");
    // diagnosis.log and both event exports are listed even though nothing here writes them,
    // because every collection produces them.
    return {"diagnosis.log", "Application.evtx", "System.evtx",
            "[setup-engine]setup.log", "[setup-engine]deep.log", "[setup-b]x.log",
            "[velmoro-5.8.1.4002]main.log", "[velmoro-5.8.1.4002]trace.xlog", "[velmoro-5.8.1.4002]logcatd_1",
            "[velmoro-5.8.1.4002]tombstone_07", "[velmoro-5.8.1.4002]context_menu.dat",
            "[korrin]k.log", "[image]i.log", "[vorn]x.log",
            "[temp-install]velmoro_install.log", "[temp-uninstall]uninstall.log", "[temp-cef]CEF_Velmoro.log",
            "[temp-cef]CEF_VelmoroStore.log", "[temp-cef]CEF_VelmoroAiAssistant.log",
            "[render]r.log", "[trova]t.log", "[cloud_sdk]c.xlog", "[context_menu]context_menu_1.txt"};
  }

  testing_support::IsolatedMachine machine_;
  std::wstring archive_;
  fs::path w_;
};

TEST_F(CollectTest, EverySourceArrivesUnderItsName) {
  Names expected = FillEverySource();
  const fs::path events = platform::eventlog::ChannelFolder();
  // The Application channel gets an event 71 hours old, one 73 hours old, a non-JSON line and one
  // whose TimeCreated is a number. Only "recent" may reach the export.
  WriteBytes(events / "Application",
             R"({"TimeCreated":")" + UtcAgo(std::chrono::hours(71)) + R"(","Message":"recent"})" "\n" +
                 R"({"TimeCreated":")" + UtcAgo(std::chrono::hours(73)) + R"(","Message":"old"})" "\n" +
                 "not json\n" + R"({"TimeCreated":5})" "\n");
  // Extra files are checked at the size edge: 52428799 bytes arrives and exactly 52428800 does
  // not. A folder and a missing path are skipped without failing the collection, so only small.bin
  // joins the expected names.
  const std::string extra_ok(52428799, 'e');
  WriteBytes(machine_.root() / "drive_c" / "extra" / "small.bin", extra_ok);
  WriteBytes(machine_.root() / "drive_c" / "extra" / "exact.bin", "");
  fs::resize_file(machine_.root() / "drive_c" / "extra" / "exact.bin", 52428800);
  fs::create_directories(machine_.root() / "drive_c" / "extra" / "folder.bin");
  expected.insert("small.bin");

  ASSERT_TRUE(Collect(archive_, {L"C:\\extra\\small.bin", L"C:\\extra\\exact.bin", L"C:\\extra\\folder.bin",
                                 L"C:\\extra\\missing.bin"}));
  EXPECT_FALSE(fs::exists(w_));
  EXPECT_EQ(ArchiveNames(Host(archive_)), expected);
  const fs::path out = machine_.root() / "out";
  TestAndExtract(Host(archive_), out);
  const std::string app_events = ReadFile(out / "Application.evtx");
  EXPECT_NE(app_events.find("recent"), std::string::npos);
  EXPECT_EQ(app_events.find("old"), std::string::npos);
  // No events were written for the System channel here, so its export exists but is empty.
  EXPECT_EQ(ReadFile(out / "System.evtx"), "");
  EXPECT_EQ(ReadFile(out / "[setup-engine]setup.log"), "setup");
  const std::string vorn = ReadFile(out / "[vorn]x.log");
  EXPECT_TRUE(vorn == "first" || vorn == "second") << vorn;
  EXPECT_EQ(ReadFile(out / "small.bin"), extra_ok);
  // The first 16 bytes cover the fixed CPU line, its CRLF and the first letter of the next line.
  EXPECT_EQ(ReadFile(out / "diagnosis.log").substr(0, 16), "CPU: Test CPU\r\nw");
}

TEST_F(CollectTest, MissingChannelPrintsTheExportLine) {
  // Called for its side effect of preparing the channel folder, so that System can then be removed
  // from it.
  platform::eventlog::ChannelFolder();
  fs::remove(platform::eventlog::ChannelFolder() / "System");
  testing::internal::CaptureStdout();
  // The missing System channel prints one failure line while Application is still exported. On the
  // second call, Application meets its earlier file and prints its own failure before System's.
  ExportEventLogs(GetProductTempDir(kTempDirProduct));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "EvtExportLog failed for initial export with 15007.\n");
  EXPECT_TRUE(fs::exists(ProductTemp() / "Application.evtx"));
  // A second export meets the file it wrote.
  testing::internal::CaptureStdout();
  ExportEventLogs(GetProductTempDir(kTempDirProduct));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "EvtExportLog failed for initial export with 80.\nEvtExportLog failed for initial export with 15007.\n");
}

// Only the timediff form with a non-negative bound is accepted. "*", a negative bound and other
// predicates give kErrorInvalidQuery.
TEST_F(CollectTest, EventQueries) {
  platform::eventlog::ChannelFolder();
  struct Case {
    std::wstring query;
    uint32_t code;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {L"Event[System[TimeCreated[timediff(@SystemTime) <= 259200000]]]", 0},
           {L"Event[System[TimeCreated[timediff(@SystemTime) <= 1]]]", 0},
           {L"*", platform::eventlog::kErrorInvalidQuery},
           {L"Event[System[TimeCreated[timediff(@SystemTime) <= -1]]]", platform::eventlog::kErrorInvalidQuery},
           {L"Event[System[Level=2]]", platform::eventlog::kErrorInvalidQuery}}) {
    // Each case exports to a new file, so an earlier case's output cannot turn a later success
    // into the existing-file failure seen in MissingChannelPrintsTheExportLine.
    const std::wstring target = Join(GetProductTempDir(kTempDirProduct), L"q" + std::to_wstring(n++) + L".evtx");
    EXPECT_EQ(platform::eventlog::ExportLog(L"Application", c.query, target, 1), c.code);
  }
  // A channel name carrying a path component is reported as not found rather than resolved.
  EXPECT_EQ(platform::eventlog::ExportLog(L"..\\x", L"Event[System[TimeCreated[timediff(@SystemTime) <= 1]]]",
                                          Join(GetProductTempDir(kTempDirProduct), L"z.evtx"), 1),
            platform::eventlog::kErrorChannelNotFound);
}

TEST_F(CollectTest, LinksAreNeverFollowedNorCopied) {
  auto& paths = ProductPaths::GetInstance();
  WriteBytes(Outside() / "secret.log", "secret");
  WriteBytes(Outside() / "folder" / "s.log", "secret folder");
  // A file link among real logs.
  WriteBytes(Host(paths.GetComponentInstallDir(kComponentEngine)) / "logs" / "k.log", "k");
  // A file link among real logs: k.log must arrive, leak.log must not.
  fs::create_symlink(Outside() / "secret.log", Host(paths.GetComponentInstallDir(kComponentEngine)) / "logs" / "leak.log");
  // A source root that is a link, and a folder link inside a walked source.
  fs::create_directory_symlink(Outside() / "folder", Host(paths.GetComponentInstallDir(kComponentImage)) / "logs");
  fs::create_directories(Host(paths.GetDataAppDir()) / "logs");
  // A folder link inside a walked logs folder is not descended into, so s.log does not arrive as
  // [vorn]s.log.
  fs::create_directory_symlink(Outside() / "folder", Host(paths.GetDataAppDir()) / "logs" / "into");
  // A temp log that is a link, an extra file that is a link.
  fs::create_symlink(Outside() / "secret.log", ProductTemp() / "launcher.log");
  fs::create_symlink(Outside() / "secret.log", ProductTemp() / "extra.log");
  // A working folder left over, with a link to a folder outside in it.
  fs::create_directories(w_);
  fs::create_directory_symlink(Outside() / "folder", w_ / "keep");
  fs::create_symlink(Outside() / "secret.log", w_ / "old.log");
  // A link at the archive path.
  fs::create_symlink(Outside() / "secret.log", Host(archive_));

  ASSERT_TRUE(Collect(archive_, {Join(GetProductTempDir(kTempDirProduct), L"extra.log")}));
  EXPECT_EQ(ArchiveNames(Host(archive_)), (Names{"diagnosis.log", "Application.evtx", "System.evtx", "[korrin]k.log"}));
  EXPECT_FALSE(fs::is_symlink(Host(archive_)));
  EXPECT_EQ(ReadFile(Outside() / "secret.log"), "secret");
  EXPECT_EQ(ReadFile(Outside() / "folder" / "s.log"), "secret folder");
  EXPECT_FALSE(fs::exists(fs::symlink_status(w_)));
}

// With the working folder path itself a link, collection still succeeds but creates nothing in the
// linked folder and leaves mine.txt as it was.
TEST_F(CollectTest, WorkingFolderReachedThroughALinkIsNotUsed) {
  // The product temporary folder's VelmoroDiagnosis is a link to a folder outside.
  fs::create_directories(Outside() / "w");
  WriteBytes(Outside() / "w" / "mine.txt", "mine");
  fs::create_directory_symlink(Outside() / "w", w_);
  EXPECT_TRUE(Collect(archive_, {}));
  EXPECT_EQ(ReadFile(Outside() / "w" / "mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(Outside() / "w" / "diagnosis.log"));
}

TEST_F(CollectTest, BigLogArrivesAsItsTail) {
  const fs::path big = ProductTemp() / "velmoro_install.log";
  WriteBytes(big, "HEAD");
  // The file is 52428800 + 1000 bytes: HEAD at offset 0, TAIL in the last 4 bytes, and zeros
  // between them from the resize.
  fs::resize_file(big, 52428800 + 1000);
  {
    std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(52428800 + 1000 - 4);
    f << "TAIL";
  }
  ASSERT_TRUE(Collect(archive_, {}));
  const fs::path out = machine_.root() / "out";
  TestAndExtract(Host(archive_), out);
  const std::string got = ReadFile(out / "[temp-install]velmoro_install.log");
  // Only the last 52428800 bytes are kept. The first 1000 bytes, HEAD included, are dropped, so
  // the copy starts with zeros and ends with TAIL.
  ASSERT_EQ(got.size(), 52428800u);
  EXPECT_EQ(got.substr(got.size() - 4), "TAIL");
  EXPECT_EQ(got.substr(0, 4), std::string(4, '\0'));
}

TEST_F(CollectTest, BudgetTakesWhatComesFirst) {
  // A 64 KiB budget. Sources are taken in order: k.log (30 KiB) fits, i.log (40 KiB) would pass
  // the budget and is skipped, then uninstall.log (10 KiB) still fits.
  SetDiagnosisBudgetForTesting(64 * 1024);
  WriteBytes(Host(ProductPaths::GetInstance().GetComponentInstallDir(kComponentEngine)) / "logs" / "k.log",
             std::string(30 * 1024, 'k'));
  WriteBytes(Host(ProductPaths::GetInstance().GetComponentInstallDir(kComponentImage)) / "logs" / "i.log",
             std::string(40 * 1024, 'i'));
  WriteBytes(ProductTemp() / "uninstall.log", std::string(10 * 1024, 'u'));
  ASSERT_TRUE(Collect(archive_, {}));
  // diagnosis.log and the event logs are small; the image log no longer fits, the next one does.
  EXPECT_EQ(ArchiveNames(Host(archive_)),
            (Names{"diagnosis.log", "Application.evtx", "System.evtx", "[korrin]k.log", "[temp-uninstall]uninstall.log"}));
}

TEST_F(CollectTest, ALogThatExactlyFillsTheBudgetIsTakenAndOneByteMoreIsNot) {
  constexpr uint64_t kBudget = 64 * 1024;
  // Bytes already in the working folder count against the budget, leaving kLeft = 54 KiB for the
  // copies.
  constexpr uint64_t kFiller = 10 * 1024;  // already in the working folder
  constexpr uint64_t kLeft = kBudget - kFiller;
  SetDiagnosisBudgetForTesting(kBudget);
  const std::wstring w = Join(GetProductTempDir(kTempDirProduct), L"W");
  const std::wstring source = Join(GetProductTempDir(kTempDirProduct), L"src");
  struct Case {
    const char* name;
    std::vector<uint64_t> logs;  // sizes of the logs in the source folder
    size_t taken;
  };
  // Tracing the cases: kLeft fits exactly; kLeft+1 is refused; kLeft-1000 plus 1000 reaches kLeft
  // and both are taken; kLeft-1000 plus 1001 would reach kLeft+1, so only l0 is taken.
  const Case cases[] = {
      {"one log, exact fit", {kLeft}, 1},
      {"one log, one byte over", {kLeft + 1}, 0},
      {"two logs, the second fills what the first left", {kLeft - 1000, 1000}, 2},
      {"two logs, one byte over together", {kLeft - 1000, 1001}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty W and source folder, so copies from an earlier case do not
    // count against this one.
    fs::remove_all(Host(w));
    fs::remove_all(Host(source));
    WriteBytes(Host(w) / "filler.bin", std::string(kFiller, 'f'));
    std::map<std::string, std::string> logs;
    for (size_t i = 0; i < c.logs.size(); ++i) {
      const std::string name = "l" + std::to_string(i) + ".log";
      logs[name] = std::string(c.logs[i], static_cast<char>('a' + i));
      WriteBytes(Host(source) / name, logs[name]);
    }
    // Copies the source folder's logs into W, naming each copy with the "[src]" prefix before its
    // file name.
    CopyLogs("[src]", source, w);
    size_t taken = 0;
    uint64_t bytes = 0;
    for (const auto& [name, content] : logs) {
      const fs::path copy = Host(w) / ("[src]" + name);
      if (!fs::exists(copy)) continue;
      ++taken;
      EXPECT_EQ(ReadFile(copy), content) << name;
      bytes += content.size();
    }
    EXPECT_EQ(taken, c.taken);
    // Whatever was taken, the copies together stay within what the filler left.
    EXPECT_LE(bytes, kLeft);
  }
}

TEST_F(CollectTest, EventExportsCountInTheBudget) {
  // Event exports draw on the same 64 KiB budget. The Application export (about 40 KiB) is taken,
  // System (about 30 KiB) no longer fits and prints its failure, and the 10 KiB k.log still fits
  // after it.
  SetDiagnosisBudgetForTesting(64 * 1024);
  const fs::path events = platform::eventlog::ChannelFolder();
  const std::string app_line = R"({"TimeCreated":")" + UtcAgo(std::chrono::hours(1)) + R"(","Message":")" +
                               std::string(40 * 1024, 'a') + "\"}\n";
  WriteBytes(events / "Application", app_line);
  WriteBytes(events / "System", R"({"TimeCreated":")" + UtcAgo(std::chrono::hours(1)) + R"(","Message":")" +
                                    std::string(30 * 1024, 's') + "\"}\n");
  WriteBytes(Host(ProductPaths::GetInstance().GetComponentInstallDir(kComponentEngine)) / "logs" / "k.log",
             std::string(10 * 1024, 'k'));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(Collect(archive_, {}));
  // The System export no longer fits beside the Application one; the smaller log after it does.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "EvtExportLog failed for initial export with 112.\n");
  EXPECT_EQ(ArchiveNames(Host(archive_)), (Names{"diagnosis.log", "Application.evtx", "[korrin]k.log"}));
  const fs::path out = machine_.root() / "out";
  TestAndExtract(Host(archive_), out);
  // The fixture's export holds the selected channel lines as written, so the whole Application
  // line comes back unchanged.
  EXPECT_EQ(ReadFile(out / "Application.evtx"), app_line);
}

TEST_F(CollectTest, EventExportLimitTable) {
  const std::string line = R"({"TimeCreated":")" + UtcAgo(std::chrono::hours(1)) + R"(","Message":"m"})" "\n";
  WriteBytes(platform::eventlog::ChannelFolder() / "Application", line + line);
  const std::wstring query = L"Event[System[TimeCreated[timediff(@SystemTime) <= 259200000]]]";
  struct Case {
    uint64_t limit;
    uint32_t code;
  };
  // The limit is compared with the whole export. Exactly two lines' size succeeds, one byte less
  // fails with kErrorDiskFull, and so do a single line's size and 0.
  const Case cases[] = {
      {UINT64_MAX, 0}, {2 * line.size(), 0}, {2 * line.size() - 1, platform::eventlog::kErrorDiskFull},
      {line.size(), platform::eventlog::kErrorDiskFull}, {0, platform::eventlog::kErrorDiskFull},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // A separate target per case, so a file left by one case cannot be mistaken for another's
    // result.
    const std::wstring name = L"limit" + std::to_wstring(n++) + L".evtx";
    EXPECT_EQ(platform::eventlog::ExportLog(L"Application", query, Join(GetProductTempDir(kTempDirProduct), name), 1,
                                            c.limit),
              c.code);
    // A refused export leaves nothing behind; a taken one holds every selected event.
    if (c.code == 0) EXPECT_EQ(ReadFile(ProductTemp() / name), line + line);
    else EXPECT_FALSE(fs::exists(ProductTemp() / name));
  }
}

TEST_F(CollectTest, ConcurrentRunsDoNotShareTheWorkingFolder) {
  const Names expected = FillEverySource();
  const std::wstring second = Join(GetProductTempDir(kTempDirProduct), L"diag2.7z");
  bool a = false, b = false;
  std::atomic<bool> b_done{false};
  std::thread t2;
  // The first run, paused in the middle of its collection, starts the second and gives it
  // a bounded chance to run through (it can only when nothing holds it back).
  std::atomic<int> calls{0};
  DiagnosisSources pause;
  pause.wait_for_graphics = [&] {
    if (calls++ != 0) return;
    t2 = std::thread([&] {
      b = Collect(second, {});
      b_done = true;
    });
    for (int i = 0; i < 200 && !b_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  SetDiagnosisSources(std::move(pause));
  a = Collect(archive_, {});
  t2.join();
  // Replaces the hook, whose lambda captures this test's locals, before they go out of scope.
  SetDiagnosisSources({.wait_for_graphics = [] {}});
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  // Both archives holding every expected entry shows neither run emptied or packed the other's
  // working folder.
  EXPECT_EQ(ArchiveNames(Host(archive_)), expected);
  EXPECT_EQ(ArchiveNames(Host(second)), expected);
}

// Shutdown's stop, taken while the diagnosis log waits for the graphics facts: nothing
// after that wait runs (the description, the process samplers that sleep, the copies,
// the packing), and the working folder goes.
TEST_F(CollectTest, AStopDuringTheDiagnosisLogEndsTheCollectionThere) {
  FillEverySource();
  std::atomic<bool> stop{false};
  std::atomic<int> described{0};
  DiagnosisSources stopping;
  // The stop turns true inside the graphics wait, so the check right after it ends the collection.
  stopping.wait_for_graphics = [&] { stop = true; };
  stopping.system_description = [&] {
    ++described;
    return std::vector<std::pair<std::wstring, std::wstring>>{};
  };
  // SetDiagnosisSources returns the sources it replaced; they are put back after the stop scope
  // closes.
  const DiagnosisSources before = SetDiagnosisSources(std::move(stopping));
  bool packed = true;
  {
    const HttpStopScope scope([&] { return stop.load(); });
    packed = Collect(archive_, {});
  }
  SetDiagnosisSources(before);
  EXPECT_FALSE(packed);
  // A count of 0 proves the description source was never reached after the stop.
  EXPECT_EQ(described.load(), 0);
  EXPECT_FALSE(fs::exists(w_));
  EXPECT_FALSE(fs::exists(Host(archive_)));
}

// A stop that comes a few blocks into the copy of one large log ends that copy at the next
// block: the copy ends at once and leaves no part of the log.
TEST_F(CollectTest, AStopDuringTheCopyOfOneLargeLogEndsIt) {
  WriteBytes(ProductTemp() / "launcher.log", std::string(48u << 20, 'L'));
  const std::wstring w = Join(GetProductTempDir(kTempDirProduct), L"W");
  ASSERT_TRUE(platform::nofollow::OpenFolder(w, /*create=*/true).valid());
  // The copy asks for the stop once before it starts and then between blocks of 64 KiB.
  constexpr int kAnsweredBeforeStop = 8;
  std::atomic<int> asked{0};
  // Written by the ninth answer and read after the copy. If the stop never came, the ASSERT_GT
  // below fails before this is used.
  std::chrono::steady_clock::time_point stopped_at{};
  {
    const HttpStopScope scope([&] {
      if (++asked <= kAnsweredBeforeStop) return false;
      if (asked == kAnsweredBeforeStop + 1) stopped_at = std::chrono::steady_clock::now();
      return true;
    });
    // 48 MiB in 64 KiB blocks gives far more than eight chances to ask, so the stop is sure to
    // come mid-copy.
    CopyLogs("[temp-launcher]", Join(GetProductTempDir(kTempDirProduct), L"launcher.log"), w);
  }
  ASSERT_GT(asked.load(), kAnsweredBeforeStop) << "the copy ended before the stop came";
  const std::chrono::duration<double> after_stop = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_LT(after_stop.count(), 5.0) << "the copy went on after the stop";
  // Exactly nine asks means no block was copied, and no further check made, after the first true
  // answer.
  EXPECT_EQ(asked.load(), kAnsweredBeforeStop + 1) << "blocks were copied after the stop";
  EXPECT_FALSE(fs::exists(Host(w) / "[temp-launcher]launcher.log")) << "a part of the log was left";
}

TEST_F(CollectTest, FailedPackRemovesTheWorkingFolder) {
  // Without the library packing fails. The old archive written next must be gone too, since it is
  // removed before packing starts.
  fs::remove(Host(GetProductTempDir(kTempDirInstallResources)) / "7za.dll");
  WriteBytes(Host(archive_), "old archive");
  EXPECT_FALSE(Collect(archive_, {}));
  EXPECT_FALSE(fs::exists(w_));
  EXPECT_FALSE(fs::exists(Host(archive_))) << "an old archive is removed first";
}

TEST_F(CollectTest, FolderAtTheArchivePathIsRemoved) {
  // A folder tree at the archive path is replaced by the archive file.
  WriteBytes(Host(archive_) / "inner" / "x", "x");
  EXPECT_TRUE(Collect(archive_, {}));
  EXPECT_TRUE(fs::is_regular_file(Host(archive_)));
}

TEST(CollectNames, LogFileFilter) {
  // The cases show case-sensitive .log and .xlog endings, a bare ".log" accepted, and logcatd only
  // counting at the start of a name.
  for (const char* name : {"main.log", "trace.xlog", "logcatd_1", "tombstone_07", "context_menu", ".log"})
    EXPECT_TRUE(IsLogFileName(name)) << name;
  for (const char* name : {"Main.LOG", "main.log.1", "log.txt", "mylogcatd.txt", "x.Log", "xlog", ""})
    EXPECT_FALSE(IsLogFileName(name)) << name;
}

TEST(CollectNames, WindowsFileNames) {
  // Reserved device names are refused with or without an extension and in any letter case, as are
  // COM0 and LPT0. LPT10 passes, and the escaped-byte cases separate accepted from refused COM and
  // LPT forms, with invalid UTF-8 refused.
  for (const char* name : {"main.log", "[setup-engine]setup.log", "CONSOLE.log", "COM\xe2\x81\xb4", "LPT10", "a b.log", "\xe6\x97\xa5\xe5\xbf\x97.log",
                           ".log"})
    EXPECT_TRUE(platform::nofollow::IsValidWindowsFileName(name)) << name;
  // Separators, wildcards, quotes, control characters and a trailing space or dot are all refused.
  for (const char* name : {"", ".", "..", "a:b.log", "a\\b", "a/b", "a|b", "a?b", "a*b", "a<b", "a>b", "a\"b", "x.log ",
                           "x.log.", "CON", "con.log", "NUL.txt", "AUX", "PRN.log", "COM1", "lpt9.log", "COM1 .log",
                           "COM0", "lpt0.log", "COM\xc2\xb9", "lpt\xc2\xb3.log", "CONIN$", "conout$.log", "tab\tname", "bad\xff.log", "\xc3(.log"})
    EXPECT_FALSE(platform::nofollow::IsValidWindowsFileName(name)) << name;
  // 255 characters is the longest name accepted; 256 is refused.
  EXPECT_TRUE(platform::nofollow::IsValidWindowsFileName(std::string(255, 'a')));
  EXPECT_FALSE(platform::nofollow::IsValidWindowsFileName(std::string(256, 'a')));
}

TEST(CollectNames, DottedVersions) {
  // A version needs exactly four non-empty groups of ASCII digits. Leading zeros are fine;
  // surrounding whitespace, letters and non-ASCII bytes are refused.
  for (const char* text : {"5.8.1.4002", "0.0.0.0", "0001.2.3.4"}) EXPECT_TRUE(IsDottedVersion(text)) << text;
  for (const char* text : {"5.8.1", "5.8.1.4002.1", "5.8.1.", ".5.8.1.4", "5..8.1", "a.b.c.d", "5.8.1.4x", "", " 1.2.3.4",
                           "1.2.3.4\n", "\xd9\xa1.2.3.4"})
    EXPECT_FALSE(IsDottedVersion(text)) << text;
  // A 100000-digit first group still counts, so group length is not bounded.
  EXPECT_FALSE(IsDottedVersion(std::string(100000, '1')));
  EXPECT_TRUE(IsDottedVersion(std::string(100000, '1') + ".1.1.1"));
}

}  // namespace
