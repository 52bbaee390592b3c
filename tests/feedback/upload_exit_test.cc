// Shutdown's end of a diagnosis upload that a slow service holds: the transfer is ended
// within the bound, its failure is logged, and the archive does not stay behind.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/product_paths.h"
#include "env/diagnosis_collect.h"
#include "src/tool/feedback.h"
#include "tests/diagnosis/log_capture.h"
#include "tests/feedback/feedback_fixture.h"
#include "platform/host_path.h"
#include "platform/named_objects.h"
#include "platform/nofollow_fs.h"

namespace feedback_test {
namespace {

// How long past the product's bound a stopped diagnosis may take on a loaded test machine.
constexpr int kStoppedDiagnosisToleranceMs = 8000;

// The collection lock of this process's own: another test process collecting at the same
// time would otherwise hold it, and the next run's clean-up rightly leaves the folder then.
struct OwnCollectionLock {
  OwnCollectionLock() { platform::kobj::SetNamespaceTagForTesting("fx" + std::to_string(::getpid())); }
  ~OwnCollectionLock() { platform::kobj::RemoveNamespaceForTesting(); }
};

TEST_F(FeedbackTest, ShutdownEndsAnUploadTheServiceTrickles) {
  LogCapture::Get().Begin();
  // 2 bytes a second: neither the low-speed limit nor a quick end would ever come.
  service.SetRoute("/upload/callback_log", 200, std::string(1000, 'x'), "text/plain");
  service.SetFault("/upload/callback_log", "slow:2");
  UploadDiagnosis();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUploadBoundMs);
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < give_up) {
    held = !service.RequestsTo("/upload/callback_log").empty();
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(held) << "the upload did not reach the service within " << kUploadBoundMs << " ms";
  // Nothing waited for: the stop alone must end the transfer, within its own bound.
  EXPECT_TRUE(FinishDiagnosisUploads(0)) << "the upload outlived the shutdown's bound";
  const std::string log = LogCapture::Get().End();
  // Ended by the stop (42), whatever status line had come before.
  EXPECT_NE(log.find("upload diagnosis fail, error code [42], http code ["), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(platform::ToHostPath(machine.machine(), 
      GetProductTempDir(kTempDirProduct) + L"VelmoroDiagnosis-" + std::to_wstring(kNoon) + L".7z")));
}

// Four logs of 48 MiB that do not compress, and a service that reads 2 bytes a second: the
// shutdown's stop ends the collection where it stands (copying or packing), the failure is
// logged before the log would close, and nothing is left. Left to run, this collection
// packs for tens of seconds; how far inside the product's 3 s bound the stop lands on a
// quiet machine is printed for the table of exit bounds, not asserted, as a loaded test
// machine can stretch it.
TEST_F(FeedbackTest, ShutdownEndsALargeDiagnosisWithinItsBound) {
  const std::wstring temp = GetProductTempDir(kTempDirProduct);
  std::mt19937_64 random(45);
  std::vector<uint64_t> block((48u << 20) / sizeof(uint64_t));
  for (const wchar_t* name : {L"uninstall.log", L"launcher.log", L"silent_process.log", L"CEF_Velmoro.log"}) {
    for (uint64_t& v : block) v = random();
    std::ofstream(platform::ToHostPathForWrite(machine.machine(), temp + name), std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  LogCapture::Get().Begin();
  service.SetRoute("/upload/callback_log", 200, std::string(1000, 'x'), "text/plain");
  service.SetFault("/upload/callback_log", "slow:2");
  UploadDiagnosis();
  // Into its copies and its packing; the user closes the installer.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto stop = std::chrono::steady_clock::now();
  const bool within_bound = FinishDiagnosisUploads(0);
  // A collection that ignored the stop would still be packing long after this.
  // What the temporary folder holds tells where a collection that did not end stood:
  // copies in the working folder, or a ".part" archive being packed.
  const auto listing = [&] {
    std::string text;
    std::error_code ec;
    const auto host = platform::ToHostPath(machine.machine(), temp);
    for (auto it = std::filesystem::recursive_directory_iterator(host, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      text += "\n  " + std::filesystem::relative(it->path(), host, ec).string() + " " +
              std::to_string(it->file_size(ec));
    }
    return text;
  };
  EXPECT_TRUE(within_bound || WaitForDiagnosisUploads(12000))
      << "the stop did not end the collection; the temporary folder holds:" << listing();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - stop;
  std::printf("[exit bound] large diagnosis, service at 2 bytes/s: stop to last worker ended %.2f s%s\n",
              took.count(), within_bound ? "" : " (past the product's bound: a loaded machine?)");
  const std::string log = LogCapture::Get().End();
  EXPECT_NE(log.find("upload diagnosis fail, error code [42], http code ["), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(platform::ToHostPath(machine.machine(), temp + L"VelmoroDiagnosis-" + std::to_wstring(kNoon) + L".7z")));
  EXPECT_FALSE(std::filesystem::exists(platform::ToHostPath(machine.machine(), temp + L"VelmoroDiagnosis")));
}

// Thousands of one-byte logs, and shutdown's stop lands once they are all copied:
// while the packer looks up its sources, or while the working folder is removed. The stop
// is taken there, the failure is logged within the bound, no archive is left, and what the
// removal could not finish in its moment goes when the next run starts.
TEST_F(FeedbackTest, AStopAmongTensOfThousandsOfSmallLogsEndsTheDiagnosisInTime) {
  const OwnCollectionLock own_lock;
  const std::wstring temp = GetProductTempDir(kTempDirProduct);
  const auto working = platform::ToHostPath(machine.machine(), temp + L"VelmoroDiagnosis");
  const auto source = platform::ToHostPathForWrite(machine.machine(), machine.machine().TempPath() + L"AndroidEmulator");
  // Tens of thousands, not the hundred thousand and more a real temporary folder may hold:
  // each copy and each removal costs the same, and the sanitizers make each one slow.
  for (int logs : {20000}) {
    SCOPED_TRACE(logs);
    std::filesystem::remove_all(source);
    // Two folders: one listing takes at most 100,000 names.
    for (int i = 0; i < logs; ++i) {
      const auto folder = source / (i % 2 ? "a" : "b");
      if (i < 2) std::filesystem::create_directories(folder);
      std::ofstream(folder / ("r" + std::to_string(i) + ".log")) << 'x';
    }
    ResetDiagnosisThrottleForTesting();
    now += 120 * kSecond;
    LogCapture::Get().Begin();
    service.SetRoute("/upload/callback_log", 200, std::string(1000, 'x'), "text/plain");
    service.SetFault("/upload/callback_log", "slow:2");
    UploadDiagnosis();
    // Until every log is in the working folder (or the collection has gone past it).
    const auto copied = [&] {
      size_t n = 0;
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator(working, ec); !ec && it != std::filesystem::directory_iterator();
           it.increment(ec)) {
        n += it->path().filename().string().rfind("[render]", 0) == 0 ? 1 : 0;
      }
      return n;
    };
    bool all_copied = false;
    for (int i = 0; i < 1200 && !all_copied; ++i) {
      all_copied = copied() >= static_cast<size_t>(logs) || WaitForDiagnosisUploads(0);
      if (!all_copied) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(all_copied) << "the logs were not copied within two minutes";
    const auto stop = std::chrono::steady_clock::now();
    const bool within_bound = FinishDiagnosisUploads(0);
    // Past the product's bound only on a loaded machine; a packer and a removal that
    // ignore the stop held it 14 s for 20,000 logs on a busy machine (ASan); a
    // stopped one took up to 6 s there (TSan).
    EXPECT_TRUE(within_bound || WaitForDiagnosisUploads(kStoppedDiagnosisToleranceMs))
        << "the stop did not end the collection";
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - stop;
    std::error_code ec;
    const bool left = std::filesystem::exists(working, ec);
    std::fflush(stdout);
    std::printf("[exit bound] diagnosis of %d one-byte logs: stop to last worker ended %.2f s%s%s\n", logs,
                took.count(), within_bound ? "" : " (past the product's bound: a loaded machine?)",
                left ? ", part of the working folder left" : "");
    const std::string log = LogCapture::Get().End();
    EXPECT_NE(log.find("upload diagnosis fail, error code [42], http code ["), std::string::npos) << log;
    for (const auto& e : std::filesystem::directory_iterator(platform::ToHostPath(machine.machine(), temp))) {
      EXPECT_NE(e.path().filename().string().rfind("VelmoroDiagnosis-", 0), 0u) << "archive left: " << e.path();
    }
    // What the next run's start does.
    RemoveLeftDiagnosisFolder(temp);
    EXPECT_FALSE(std::filesystem::exists(working));
  }
}

// A stopped diagnosis can leave a working folder of 150,000 copies or more (a temporary folder with
// that many logs); the next collection starts by removing it, and shutdown's stop lands
// there. The removal goes on only for its bound past the stop, the stopped collection ends
// within the shutdown's bound, and what is left goes at the next run's start.
TEST_F(FeedbackTest, AStopWhileAHundredAndFiftyThousandCopiesAreRemovedEndsTheDiagnosisInTime) {
  const OwnCollectionLock own_lock;
  const std::wstring temp = GetProductTempDir(kTempDirProduct);
  const auto working = platform::ToHostPathForWrite(machine.machine(), temp + L"VelmoroDiagnosis");
  const auto make_copies = [](const std::filesystem::path& folder, int copies) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < copies; ++i) std::ofstream(folder / ("[render]r" + std::to_string(i) + ".log"));
  };
  // At least 150,000 copies, and as many as the product's removal takes some 4 s to remove
  // on this disk: a removal that ends within its bound anyway would pass with the bound gone.
  int copies = 150000;
  {
    constexpr int kProbe = 20000;
    make_copies(platform::ToHostPathForWrite(machine.machine(), temp + L"RemovalProbe"), kProbe);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::nofollow::Remove(temp + L"RemovalProbe"));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    copies = std::clamp(static_cast<int>(4.0 / std::max(took.count(), 1e-6) * kProbe), copies, 1000000);
  }
  const int kCopies = copies;
  make_copies(working, kCopies);
  // Names from both ends of the listing and spread between: the first to go shows the
  // removal under way, whichever order it takes them in.
  std::vector<std::filesystem::path> watched;
  {
    std::vector<std::filesystem::path> all;
    for (const auto& e : std::filesystem::directory_iterator(working)) all.push_back(e.path());
    for (size_t i = 0; i < all.size(); ++i)
      if (i < 100 || i + 100 >= all.size() || i % 500 == 0) watched.push_back(all[i]);
  }
  const auto count_left = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(working, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  };
  LogCapture::Get().Begin();
  service.SetRoute("/upload/callback_log", 200, std::string(1000, 'x'), "text/plain");
  service.SetFault("/upload/callback_log", "slow:2");
  UploadDiagnosis();
  bool removing = false;
  for (int i = 0; i < 6000 && !removing; ++i) {
    for (const auto& f : watched) removing = removing || !std::filesystem::exists(f);
    if (!removing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(removing) << "the collection never began to remove the left folder";
  const auto stop = std::chrono::steady_clock::now();
  const bool within_bound = FinishDiagnosisUploads(0);
  EXPECT_TRUE(within_bound || WaitForDiagnosisUploads(kStoppedDiagnosisToleranceMs))
      << "the stop did not end the collection: the removal of the copies ran on past its bound";
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - stop;
  const size_t left = count_left();
  std::fflush(stdout);
  std::printf("[exit bound] diagnosis stopped while removing %d copies: stop to last worker ended %.2f s%s, "
              "%zu copies left for the next run\n",
              kCopies, took.count(), within_bound ? "" : " (past the product's bound: a loaded machine?)", left);
  // Many copies are still there: the removal stopped about a second past the stop. One that
  // ran on to the end held the exit for as long as the whole removal takes.
  EXPECT_GT(left, 0u) << "the removal ran on past its bound after the stop: it removed every copy";
  const std::string log = LogCapture::Get().End();
  EXPECT_NE(log.find("upload diagnosis fail, error code [42], http code ["), std::string::npos) << log;
  RemoveLeftDiagnosisFolder(temp);
  EXPECT_FALSE(std::filesystem::exists(working));
}

}  // namespace
}  // namespace feedback_test
