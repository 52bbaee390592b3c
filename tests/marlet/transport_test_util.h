// Shared pieces of the report transport tests: a machine root with the SDK's log and
// store folders, requests as the client makes them, and the sqlite3 tool as an outside
// eye on the store file.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "marlet_sdk/src/report/client/marlet_client.h"
#include "marlet_sdk/src/report/log/marlet_logger.h"
#include "marlet_sdk/src/report/marlet_config.h"
#include "marlet_sdk/src/report/packaging/request_packaging.h"
#include "marlet_sdk/src/report/storage/request_storage.h"
#include "marlet_sdk/src/report/transport/marlet_request.h"
#include "platform/child_process.h"
#include "platform/named_objects.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace marlet_test {

inline constexpr char kAppKey[] = "VELMORO0TEST0KEY";
inline constexpr wchar_t kLogFolder[] = L"C:\\Apps\\Report";
inline constexpr char kDbDir[] = "C:\\Apps\\Report\\db";

inline Marlet::ParamMap EventParams(int n) {
  char log_id[40];
  std::snprintf(log_id, sizeof log_id, "00000000-0000-0000-0000-%012d", n);
  return {{"log_id", log_id}, {"event_time", std::to_string(1700000000000LL + n)}, {"report_count", "0"},
          {"n", std::to_string(n)}};
}

inline std::shared_ptr<MarletRequest> NewRequest(int n, const std::string& code = "velmoro_test_event") {
  auto request = std::make_shared<MarletRequest>(code, EventParams(n));
  request->event_time = 1700000000000LL + n;
  return request;
}

// Runs the sqlite3 tool on `file`; its standard output, or "" when it failed.
inline std::string SqliteTool(const std::filesystem::path& file, const std::string& sql, bool json = true) {
  std::vector<std::string> argv = {"/usr/bin/sqlite3"};
  if (json) argv.push_back("-json");
  argv.push_back(file.string());
  argv.push_back(sql);
  uint32_t error = 0;
  platform::StartOptions options;
  options.capture_output = true;
  auto child = platform::ChildProcess::StartHost(argv, options, &error);
  if (!child) return "";
  if (child->Wait(60000) != platform::ProcessWait::kExited || child->exit_code() != 0u) {
    ADD_FAILURE() << "sqlite3 failed: " << child->output();
    return "";
  }
  return child->output();
}

// Rows as JSON objects (an empty array for no rows).
inline nlohmann::json SqliteRows(const std::filesystem::path& file, const std::string& sql) {
  const std::string out = SqliteTool(file, sql);
  if (out.find_first_not_of(" \r\n") == std::string::npos) return nlohmann::json::array();
  return nlohmann::json::parse(out);
}

// Polls `done` until it holds; the ctest time-out is the only bound.
inline bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits until `done` holds, for at most `bound`: a few times what the wait takes on a busy
// machine, so that a fault fails the test soon. The failure says what did not come.
inline testing::AssertionResult Within(std::chrono::milliseconds bound, const std::string& what,
                                       const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return testing::AssertionFailure() << "not within " << bound.count() << " ms: " << what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return testing::AssertionSuccess();
}

// Waits up to `bound` for `child` to exit; one still running then is killed, so that it
// outlives no failed test. The exit code is the caller's to check.
inline testing::AssertionResult ExitsWithin(const std::unique_ptr<platform::ChildProcess>& child,
                                            std::chrono::milliseconds bound, const std::string& what) {
  if (!child) return testing::AssertionFailure() << "never started: " << what;
  if (child->Wait(static_cast<uint32_t>(bound.count())) == platform::ProcessWait::kExited) {
    return testing::AssertionSuccess();
  }
  child->Kill();
  child->Wait(10000);
  return testing::AssertionFailure() << "not within " << bound.count() << " ms: " << what << "; output: "
                                     << child->output();
}

// Kills the child if it still runs when the test leaves, so that none outlives a failed test.
class KillAtEnd {
 public:
  explicit KillAtEnd(platform::ChildProcess* child) : child_(child) {}
  ~KillAtEnd() {
    if (child_ && child_->Kill()) child_->Wait(10000);
  }
  KillAtEnd(const KillAtEnd&) = delete;
  KillAtEnd& operator=(const KillAtEnd&) = delete;

 private:
  platform::ChildProcess* child_;
};

// A machine root, the SDK log switched on in its own folder, the kept configuration with
// a store folder, and the process package key forgotten.
class TransportFixture : public testing::Test {
 protected:
  TransportFixture() {
    // Named objects follow the machine root of the binary, shared by the test processes
    // that ctest runs at once: each test takes a tag of its own.
    tag_ = "mt" + std::to_string(std::hash<std::string>{}(machine_.root().string()) % 1000000007u);
    platform::kobj::SetNamespaceTagForTesting(tag_);
    // The device id of an earlier test lives in another namespace's slot.
    Marlet::ResetDeviceIdForTesting();
    std::filesystem::create_directories(platform::ToHostPath(machine_.machine(), kLogFolder));
    Marlet::Logger::ResetForTesting();
    Marlet::Logger::SetFolderForTesting(kLogFolder);
    Marlet::SetLogDisabled(false);
    MarletConfig config;
    config.app_key = kAppKey;
    config.db_dir = kDbDir;
    Marlet::SetKeptConfig(config);
    Marlet::ResetPackageKeyForTesting();
  }
  ~TransportFixture() override {
    Marlet::Logger::ResetForTesting();
    Marlet::Logger::SetFolderForTesting(L"");
    Marlet::SetKeptConfig(MarletConfig{});
    Marlet::ResetPackageKeyForTesting();
    unsetenv(Marlet::kPublicKeyVariable);
    unsetenv(Marlet::kReportHostVariable);
    platform::kobj::RemoveNamespaceForTesting();
  }

  // Starts this test binary again as a child running MarletChild.DISABLED_Run in `mode`,
  // on this test's machine root and named-object tag. `env` adds variables.
  std::unique_ptr<platform::ChildProcess> StartChild(const std::string& mode,
                                                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::pair<std::string, std::string>> all = {
        {"MARLET_CHILD_MODE", mode}, {"MARLET_CHILD_TAG", tag_}, {"VELMORO_MACHINE_ROOT", machine_.root().string()}};
    all.insert(all.end(), env.begin(), env.end());
    std::vector<std::pair<std::string, std::string>> saved;
    for (auto& [name, value] : all) {
      const char* old = std::getenv(name.c_str());
      saved.emplace_back(name, old ? old : std::string("\x01unset"));
      setenv(name.c_str(), value.c_str(), 1);
    }
    platform::StartOptions options;
    options.capture_output = true;
    uint32_t error = 0;
    auto child = platform::ChildProcess::StartHost(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=MarletChild.DISABLED_Run",
         "--gtest_also_run_disabled_tests"},
        options, &error);
    for (auto& [name, value] : saved) {
      if (value == "\x01unset")
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    EXPECT_NE(child, nullptr) << "error " << error;
    return child;
  }
  // A file in the test's root that children and the test use as signals.
  std::filesystem::path Signal(const std::string& name) { return machine_.root() / ("signal_" + name); }

  void Configure(const std::function<void(MarletConfig&)>& change) {
    MarletConfig config = Marlet::KeptConfig();
    change(config);
    Marlet::SetKeptConfig(config);
  }
  // The SDK log so far (the writer is stopped first, so every line is in).
  std::string SdkLog() {
    Marlet::Logger::TearDown();
    std::string text = testing_support::ReadFile(platform::ToHostPath(machine_.machine(), kLogFolder) / "marlet_report.log");
    Marlet::Logger::ResetForTesting();
    return text;
  }
  std::filesystem::path DbFile() {
    return platform::ToHostPath(machine_.machine(), L"C:\\Apps\\Report\\db") / RequestStorage::FileName(kAppKey);
  }
  // Rows still stored to be sent; -1 before the store exists.
  int64_t StoredRows() {
    if (!std::filesystem::exists(DbFile())) return -1;
    return SqliteRows(DbFile(), "SELECT COUNT(*) AS n FROM marlet_events")[0]["n"];
  }
  // Reports go to the stand-in's collector, sealed with its key.
  static void UseCollector(const testing_support::ServiceProcess& service) {
    setenv(Marlet::kPublicKeyVariable, service.CollectorKeyVariable().c_str(), 1);
    setenv(Marlet::kReportHostVariable, service.CollectorHost().c_str(), 1);
    Marlet::ResetPackageKeyForTesting();
  }

  testing_support::IsolatedMachine machine_;
  std::string tag_;
};

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace marlet_test
