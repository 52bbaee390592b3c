// Shutdown's end of a diagnosis upload that a slow service holds: the transfer is ended
// within the bound, its failure is logged, and the archive does not stay behind.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "common/product_paths.h"
#include "src/tool/feedback.h"
#include "tests/diagnosis/log_capture.h"
#include "tests/feedback/feedback_fixture.h"

namespace feedback_test {
namespace {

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
  EXPECT_FALSE(std::filesystem::exists(machine.machine().ToHostPath(
      GetProductTempDir(kTempDirProduct) + L"VelmoroDiagnosis-" + std::to_wstring(kNoon) + L".7z")));
}

// Four logs of 48 MiB that do not compress, and a service that reads 2 bytes a second: the
// shutdown's stop ends the collection where it stands (copying or packing) within the
// stop's bound, the failure is logged before the log would close, and nothing is left.
TEST_F(FeedbackTest, ShutdownEndsALargeDiagnosisWithinItsBound) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer slows the collection's own steps past the product's 3 s bound; the
  // other sanitizer builds hold the bound as a user's build does.
  GTEST_SKIP() << "timing bound not meaningful under ThreadSanitizer";
#endif
  const std::wstring temp = GetProductTempDir(kTempDirProduct);
  std::mt19937_64 random(45);
  std::vector<uint64_t> block((48u << 20) / sizeof(uint64_t));
  for (const wchar_t* name : {L"uninstall.log", L"launcher.log", L"silent_process.log", L"CEF_Velmoro.log"}) {
    for (uint64_t& v : block) v = random();
    std::ofstream(machine.machine().ToHostPathForWrite(temp + name), std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  LogCapture::Get().Begin();
  service.SetRoute("/upload/callback_log", 200, std::string(1000, 'x'), "text/plain");
  service.SetFault("/upload/callback_log", "slow:2");
  UploadDiagnosis();
  // Into its copies and its packing; the user closes the installer.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto stop = std::chrono::steady_clock::now();
  EXPECT_TRUE(FinishDiagnosisUploads(0)) << "the diagnosis outlived the shutdown's bound";
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - stop;
  EXPECT_LT(took, std::chrono::milliseconds(kDiagnosisUploadStopWaitMs + 1000));
  // For the table of exit bounds; not asserted beyond the bound above.
  std::printf("[exit bound] large diagnosis, service at 2 bytes/s: stop to last worker ended %.2f s\n", took.count());
  const std::string log = LogCapture::Get().End();
  EXPECT_NE(log.find("upload diagnosis fail, error code [42], http code ["), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(machine.machine().ToHostPath(temp + L"VelmoroDiagnosis-" + std::to_wstring(kNoon) + L".7z")));
  EXPECT_FALSE(std::filesystem::exists(machine.machine().ToHostPath(temp + L"VelmoroDiagnosis")));
}

}  // namespace
}  // namespace feedback_test
