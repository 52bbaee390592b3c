/*
 * Shared set-up for the feedback tests. SetUp fixes the product paths and writes an embedded
 * library into the product temp folder. It points the upload host at the fixture's service, resets
 * the global config and diagnosis throttle, and swaps in a clock that reads the fixture's now.
 * TearDown waits for diagnosis uploads before undoing the clock, the system and the environment.
 * The helpers read what the run left behind: the browser log and clipboard under the machine root,
 * and the upload paths the service received.
 */
#include "tests/feedback/feedback_fixture.h"
#include "platform/host_path.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "common/product_paths.h"
#include "common/win_util.h"
#include "marlet_sdk/src/report/client/marlet_client.h"
#include "platform/clipboard.h"
#include "platform/clipboard_host.h"
#include "platform/ui/skin.h"
#include "platform/win.h"
#include "config/global_config.h"
#include "src/tool/feedback.h"

namespace feedback_test {

void FeedbackTest::SetUp() {
  ProductPaths::GetInstance().Init(L"Velmoro");
  // The CUSTOM resource 103 is written as 7za.dll into the product's install-resources temp
  // folder; SetUp stops if it is empty.
  const auto library = platform::FindResourceData(L"CUSTOM", 103);
  ASSERT_FALSE(library.empty());
  const auto folder = platform::ToHostPathForWrite(machine.machine(), GetProductTempDir(kTempDirInstallResources));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "7za.dll", std::ios::binary)
      .write(reinterpret_cast<const char*>(library.data()), static_cast<std::streamsize>(library.size()));
  ::setenv("VELMORO_UPLOAD_HOST", service.BaseUrl().c_str(), 1);
  ::setenv("VELMORO_FEEDBACK_HOST", "https://support.example", 1);
  auto* g = GlobalConfig::GetInstance();
  g->install_config = InstallConfig{};
  g->error_code = 0;
  g->detail_code_0 = g->detail_code_1 = g->detail_code_2 = g->detail_code_3 = 0;
  SetWinSystem(nullptr);
  ResetDiagnosisThrottleForTesting();
  // The feedback clock reads the fixture's now, so a test moves time by storing to it.
  SetFeedbackClockForTesting([this] { return now.load(); });
  ASSERT_TRUE(ui::SetSkinArchive(platform::FindResourceData(L"ZIPRES", 102)));
}

void FeedbackTest::TearDown() {
  // Uploads still running are awaited, for at most kUploadBoundMs, before the clock and system are
  // reset.
  EXPECT_TRUE(WaitForDiagnosisUploads(kUploadBoundMs)) << "an upload still running as the test ends";
  SetFeedbackClockForTesting(nullptr);
  SetWinSystem(nullptr);
  ::unsetenv("VELMORO_UPLOAD_HOST");
  ::unsetenv("VELMORO_FEEDBACK_HOST");
}

std::string FeedbackTest::BrowserLog() const {
  std::ifstream in(machine.root() / "browser.log");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::string> FeedbackTest::ClipboardText() const { return platform::ReadClipboardText(machine.root()); }

std::multiset<std::string> FeedbackTest::UploadedPaths() {
  EXPECT_TRUE(WaitForDiagnosisUploads(kUploadBoundMs)) << "an upload still running";
  std::multiset<std::string> paths;
  for (const auto& r : service.RequestsTo("/upload/callback_log")) {
    const std::string query = r.value("query", "");
    EXPECT_EQ(query.rfind("remote_path=", 0), 0u) << query;
    // 12 is the length of "remote_path=", so what remains of the query is the path.
    paths.insert(query.substr(12));
  }
  return paths;
}

std::string FeedbackTest::DeviceId() const { return MarletClient::MarletDeviceId(); }

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A % becomes one byte only when two hex digits follow it: "a%2Fb" gives "a/b", while "%zz" or
    // a trailing "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace feedback_test
