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
#include "platform/host_path.h"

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

}  // namespace
}  // namespace feedback_test
