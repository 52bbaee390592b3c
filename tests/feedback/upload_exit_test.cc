// Shutdown's end of a diagnosis upload that a slow service holds: the transfer is ended
// within the bound, its failure is logged, and the archive does not stay behind.
#include <chrono>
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

}  // namespace
}  // namespace feedback_test
