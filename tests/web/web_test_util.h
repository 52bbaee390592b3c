// Shared pieces of the web request tests: an isolated machine, the stand-in, and the
// "cgi_monitor" events reported since the test began.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "common/http_transport.h"
#include "report/report.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/service_process.h"
#include "platform/host_path.h"

namespace web_test {

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

class WebTest : public ::testing::Test {
 protected:
  WebTest() : reports_before_(velmoro_report::Reporter::GetInstance().Sent().size()) { ReportWebRequests(); }
  ~WebTest() override { SetHttpLimits(HttpLimits{}); }

  std::vector<ReportParams> Monitored() const {
    std::vector<ReportParams> out;
    auto sent = velmoro_report::Reporter::GetInstance().Sent();
    for (size_t i = reports_before_; i < sent.size(); ++i)
      if (sent[i].first == "cgi_monitor") out.push_back(sent[i].second);
    return out;
  }

  // A Windows path for a host file under the test's temporary folder.
  std::wstring WinPath(const std::filesystem::path& host) { return platform::ToWindowsPath(machine_.machine(), host); }

  static std::vector<std::string> Keys(const ReportParams& p) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : p) keys.push_back(k);
    return keys;
  }

  static std::string Pattern(size_t offset, size_t length) {
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>((offset + i) % 251);
    return s;
  }

  struct Folder {
    std::filesystem::path folder;
    const std::filesystem::path& path() const { return folder; }
  };
  testing_support::IsolatedMachine machine_;
  Folder files_{machine_.WritableFolder()};
  size_t reports_before_;
};

inline const std::vector<std::string> kSuccessKeys = {"cgi_request_comsume", "cgi_request_method",
                                                      "cgi_request_result", "cgi_request_url"};
inline const std::vector<std::string> kFailureKeys = {
    "cgi_request_body",          "cgi_request_comsume",        "cgi_request_error_code",
    "cgi_request_http_code",     "cgi_request_method",         "cgi_request_response_body",
    "cgi_request_response_header", "cgi_request_result",       "cgi_request_url"};

}  // namespace web_test
