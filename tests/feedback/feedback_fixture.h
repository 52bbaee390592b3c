// A machine with 7-Zip's library where the diagnosis packer finds it, the service
// stand-in as the upload host, a fixed feedback clock and a fresh throttle.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/isolated_machine.h"
#include "tests/support/service_process.h"

namespace feedback_test {

// 2026-12-12 12:00:00 UTC in 100-ns ticks since 1970: noon, so the local date is the
// 12th in every zone within twelve hours of UTC.
inline constexpr int64_t kNoon = 17970768000000000;
inline constexpr int64_t kSecond = 10'000'000;
// How long a diagnosis upload may take, collection included: a few times what one takes on
// a busy machine, so that an upload that never ends fails the test soon.
inline constexpr int kUploadBoundMs = 20000;

class FeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string BrowserLog() const;
  std::optional<std::string> ClipboardText() const;
  // The remote paths the upload endpoint received, after every started upload ended.
  std::multiset<std::string> UploadedPaths();
  std::string DeviceId() const;

  testing_support::IsolatedMachine machine;
  testing_support::ServiceProcess service;
  std::atomic<int64_t> now{kNoon};
};

// Decodes %XX escapes; anything else is kept.
std::string PercentDecode(const std::string& text);

}  // namespace feedback_test
