// Self-update against the local service stand-in: the policy answer's rules, the download
// over verified TLS into a private folder, the optional hash, the hand-over to the new
// installer (a fixture program that records its argv), and the real installer's start-up.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <openssl/evp.h>

#include "common/http_transport.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "platform/text.h"
#include "config/global_config.h"
#include "platform/files.h"
#include "src/tool/self_update.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::ServiceOptions;
using testing_support::ServiceProcess;

constexpr char kPolicy[] = "/pc_lumo/zozode_get_downloader_policy";

// Two lower-case hex digits per byte, high nibble first: for example, 0xAB becomes "ab".
std::string Hex(const unsigned char* d, unsigned n) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += {k[d[i] >> 4], k[d[i] & 15]};
  return s;
}

// Digest by OpenSSL's one-shot interface, apart from the streaming code under test.
std::string Digest(const std::string& bytes, const EVP_MD* md) {
  // EVP_Digest sets n to the digest's length, 32 bytes for SHA-256 and 16 for MD5, giving 64 and
  // 32 hex digits.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  return Hex(out, n);
}

// Splits the peer's record on NUL bytes; text after the last NUL is dropped, which loses nothing
// because the peer ends every argument with one.
std::vector<std::string> Args(const std::string& bytes) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : bytes) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

// Polls every 20 ms for up to 1500 rounds (about 30 s) and reports whether the file exists at the
// end.
bool WaitForFile(const fs::path& file) {
  for (int i = 0; i < 1500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(file);
}

// Sets the variable for the object's lifetime; name_ keeps only the pointer, so the name must
// outlive the object (the fixture passes string literals).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The static folder is shared by all tests, so the installer is copied only once; the service
// serves this folder's files under /files.
fs::path FixtureFiles() {
  static testing_support::TempDir dir;
  const fs::path installer = dir.path() / "installer.exe";
  if (!fs::exists(installer)) fs::copy_file(VELMORO_STORE_PEER, installer);
  return dir.path();
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so work_ exists before record_env_ reads its path, and
  // the service runs before its addresses are placed in the environment.
  SelfUpdateTest()
      : service_(ServiceOptions{.files = FixtureFiles(), .https = true, .collector = true}),
        policy_host_("VELMORO_POLICY_HOST", service_.BaseUrl()),
        ca_("VELMORO_CA_FILE", service_.CaFile().string()),
        record_env_("PEER_RECORD", (work_.path() / "argv").string()) {}

  void SetUp() override {
    ProductPaths::GetInstance().Init(L"Velmoro");
    auto* g = GlobalConfig::GetInstance();
    g->install_config = InstallConfig();
    g->install_config.version = "2.0.0.1";
    g->report_data = R"({"channel":7})";
    g->disable_self_update = false;
    // Resets the limits, which a test such as the stalled-policy one lowers.
    SetSelfUpdateLimits({});
    // A new logger, as in a process of its own: only a logger's first open takes effect.
    Logger::ResetForTesting();
    Logger::GetInstance().OpenIn(log_dir_.windows(), "update", std::ios::app);
    // The downloaded file and the digests given in answers are compared with these bytes.
    installer_ = ReadFile(FixtureFiles() / "installer.exe");
  }
  void TearDown() override { Logger::GetInstance().Close(); }

  // Closes the logger so every line is in the file; call it only as a test's last look at the log.
  std::string Log() {
    Logger::GetInstance().Close();
    return ReadFile(log_dir_.path() / "update.log");
  }
  // Occurrences of `needle` in the open log, waiting for the writer thread to reach `at_least`.
  size_t LogCount(const std::string& needle, size_t at_least) {
    size_t n = 0;
    for (int i = 0; i < 500; ++i) {
      const std::string log = ReadFile(log_dir_.path() / "update.log");
      n = 0;
      for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
      if (n >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return n;
  }
  std::string InstallerUrl() const { return service_.HttpsBaseUrl() + "/files/installer.exe"; }
  // Each call replaces the route's answer, so the latest answer wins.
  void Answer(const nlohmann::json& data, const std::string& msg = "SUCCESS") {
    service_.SetRoute(kPolicy, 200, nlohmann::json{{"msg", msg}, {"data", data}}.dump());
  }
  // An answer that needs an update: need_update 1, both ids, and an https download address with no
  // digests.
  nlohmann::json Good() const {
    return {{"need_update", 1}, {"policy_id", 3}, {"supply_id", 4}, {"download_url", InstallerUrl()}};
  }
  fs::path Record() const { return work_.path() / "argv"; }

  testing_support::IsolatedMachine m_;
  testing_support::TempDir work_;
  testing_support::MachineFolder log_dir_;
  ServiceProcess service_;
  ScopedEnv policy_host_, ca_, record_env_;
  std::string installer_;
};

// Only msg "SUCCESS", exactly so, with need_update 1 or true asks for an update; any malformed
// field refuses the whole answer.
TEST_F(SelfUpdateTest, PolicyAnswers) {
  struct Case {
    const char* name;
    std::string body;
    bool need;
    const char* log;  // a line the answer must leave, or ""
  };
  auto answer = [](const nlohmann::json& data, const char* msg = "SUCCESS") {
    return nlohmann::json{{"msg", msg}, {"data", data}}.dump();
  };
  nlohmann::json good = Good();
  auto with = [&](const char* key, const nlohmann::json& v) {
    nlohmann::json d = good;
    d[key] = v;
    return d;
  };
  auto without = [&](const char* key) {
    nlohmann::json d = good;
    d.erase(key);
    return d;
  };
  const Case cases[] = {
      {"need_update 1", answer(good), true, ""},
      {"need_update true", answer(with("need_update", true)), true, ""},
      {"need_update 2", answer(with("need_update", 2)), false, ""},
      {"need_update 0", answer(with("need_update", 0)), false, ""},
      {"lower-case success", answer(good, "success"), false, ""},
      {"http download address", answer(with("download_url", "http://127.0.0.1:1/x.exe")), false,
       "self update refused, download_url is not https: http://127.0.0.1:1/x.exe"},
      {"no download address", answer(without("download_url")), false, "json parse fail, message: "},
      {"no supply id", answer(without("supply_id")), false, "json parse fail, message: "},
      {"need_update as text", answer(with("need_update", "1")), false, "json parse fail, message: "},
      {"need_update out of range", answer(with("need_update", 1e20)), false, "json parse fail, message: "},
      {"short sha256", answer(with("sha256", "abcd")), false, "json parse fail, message: "},
      {"md5 not hex", answer(with("md5", std::string(32, 'z'))), false, "json parse fail, message: "},
      {"not JSON", "<html>", false, "json parse fail, message: "},
      {"an array", "[1]", false, "json parse fail, message: "},
      {"msg not a string", R"({"msg":1,"data":{}})", false, "json parse fail, message: "},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), false, "json parse fail, message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.SetRoute(kPolicy, 200, c.body);
    // Counting matches before the call keeps a line left by an earlier case from passing for this
    // case's line.
    const size_t before = *c.log ? LogCount(c.log, 0) : 0;
    EXPECT_EQ(IsNeedSelfUpdate(), c.need);
    if (*c.log) EXPECT_EQ(LogCount(c.log, before + 1), before + 1);
  }
  // The request: compact JSON, keys in byte order.
  const auto requests = service_.RequestsTo(kPolicy);
  ASSERT_FALSE(requests.empty());
  const std::string body = requests.back()["body"].get<std::string>();
  const auto sent = nlohmann::json::parse(body);
  // The body equals its own compact re-serialisation, which holds only for compact JSON with keys
  // in sorted order.
  EXPECT_EQ(body, sent.dump());
  EXPECT_TRUE(sent.at("env_info").is_object());
  EXPECT_EQ(sent.at("report_data"), R"({"channel":7})");
  EXPECT_EQ(sent.at("version"), "2.0.0.1");
}

// A 500 answer asks for no update; at least two requests show the second transport was tried after
// the first.
TEST_F(SelfUpdateTest, FailedServiceGivesNoUpdateAndLogsTheWinHttpAnswer) {
  service_.SetRoute(kPolicy, 500, "{}");
  EXPECT_FALSE(IsNeedSelfUpdate());
  // libcurl first, then one WinHTTP request of up to three attempts.
  EXPECT_GE(service_.RequestsTo(kPolicy).size(), 2u);
  EXPECT_NE(Log().find("http request fail, error_code: 0, http_code: 500"), std::string::npos);
}

// With one-second limits, a route that never answers still ends in a logged failure.
TEST_F(SelfUpdateTest, StalledPolicyServiceEndsByItsTimeOut) {
  SetSelfUpdateLimits({.policy_timeout_ms = 1000, .connect_timeout_ms = 1000, .download_stall_ms = 1000});
  service_.SetFault(kPolicy, "stall");
  EXPECT_FALSE(IsNeedSelfUpdate());
  EXPECT_NE(Log().find("http request fail, error_code: "), std::string::npos);
}

// A disabled self-update asks nothing: the route records no request and no installer is started.
TEST_F(SelfUpdateTest, DisabledMakesNoRequest) {
  Answer(Good());
  GlobalConfig::GetInstance()->disable_self_update = true;
  EXPECT_FALSE(HandOverToUpdatedInstaller());
  EXPECT_TRUE(service_.RequestsTo(kPolicy).empty());
  EXPECT_FALSE(fs::exists(Record()));
}

// With matching digests, the file lands under the temp path in a fresh random-named folder and the
// new installer gets the two arguments.
TEST_F(SelfUpdateTest, GoodAnswerDownloadsIntoAPrivateFolderAndHandsOver) {
  nlohmann::json data = Good();
  data["sha256"] = Digest(installer_, EVP_sha256());
  data["md5"] = Digest(installer_, EVP_md5());
  Answer(data);
  ASSERT_TRUE(HandOverToUpdatedInstaller());
  const std::wstring path = UpdatedInstallerPath();
  const std::string narrow = platform::WideToUtf8(path);
  std::string temp = platform::WideToUtf8(m_.machine().TempPath());
  // A trailing separator is removed so the prefix below is checked with exactly one backslash.
  if (!temp.empty() && temp.back() == '\\') temp.pop_back();
  ASSERT_EQ(narrow.rfind(temp + "\\", 0), 0u) << narrow;
  EXPECT_TRUE(std::regex_match(narrow.substr(temp.size()),
                               std::regex(R"(\\velmoro_update_[0-9a-f]{32}\\velmoro_installer_[0-9a-f]{16}\.exe)")))
      << narrow;
  const fs::path host = platform::ToHostPath(m_.machine(), path);
  EXPECT_EQ(ReadFile(host), installer_);
  struct stat st {};
  ASSERT_EQ(::stat(host.parent_path().c_str(), &st), 0);
  // Only the owner may read, write or enter the download folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(WaitForFile(Record()));
  EXPECT_EQ(Args(ReadFile(Record())), (std::vector<std::string>{"--disable-self-update", "1"}));
  EXPECT_NE(Log().find("self update, exit..."), std::string::npos);
}

TEST_F(SelfUpdateTest, RefusedDownloadsDoNotHandOver) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* log;
  } cases[] = {
      {"wrong sha256", [](nlohmann::json& d) { d["sha256"] = std::string(64, 'a'); }, "self update refused, sha256 mismatch"},
      {"wrong md5", [](nlohmann::json& d) { d["md5"] = std::string(32, '0'); }, "self update refused, md5 mismatch"},
      {"missing file", [this](nlohmann::json& d) { d["download_url"] = service_.HttpsBaseUrl() + "/files/nothing.exe"; },
       "http download fail, error_code: 0, http_code: 404"},
      {"redirect to http",
       [this](nlohmann::json& d) {
         // The https download answers with a redirect to the plain http address, which must end
         // the download.
         d["download_url"] = service_.HttpsBaseUrl() + "/files/installer.exe?fault=redirect:" + service_.BaseUrl() +
                             "/files/installer.exe";
       },
       "http download fail, error_code: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json data = Good();
    c.change(data);
    Answer(data);
    // Counts the expected line before the call so only a line added by this case is counted.
    const size_t before = LogCount(c.log, 0);
    EXPECT_FALSE(HandOverToUpdatedInstaller());
    // A refused download leaves no file at the installer path.
    EXPECT_FALSE(fs::exists(platform::ToHostPath(m_.machine(), UpdatedInstallerPath())));
    EXPECT_FALSE(fs::exists(Record()));
    EXPECT_EQ(LogCount(c.log, before + 1), before + 1);
    // The whole log, not just this case's part, must have no exit line.
    EXPECT_EQ(LogCount("self update, exit...", 0), 0u);
  }
}

// A read that fails while the download is checked refuses the file: a digest of what was
// read before the failure must never pass for the file's.
TEST_F(SelfUpdateTest, FailedReadWhileCheckingRefusesTheDownload) {
  nlohmann::json data = Good();
  const std::string sha256 = Digest(installer_, EVP_sha256());
  data["sha256"] = sha256;
  Answer(data);
  int reads = 0;
  // Returning 0 means no fault; only reads of the downloaded installer are counted, and the second
  // one fails.
  platform::files::SetFaultHookForTesting([&reads](platform::files::Op op, std::wstring_view path) -> uint32_t {
    if (op != platform::files::Op::kRead || path.find(L"velmoro_installer_") == std::wstring_view::npos) return 0;
    return ++reads == 2 ? platform::files::kErrorWriteFault : 0;
  });
  const bool handed_over = HandOverToUpdatedInstaller();
  // The hook is cleared before any assertion, so a failing check cannot leave it set for later
  // tests.
  platform::files::SetFaultHookForTesting({});
  EXPECT_FALSE(handed_over);
  // Exactly two reads show that checking stopped at the failed read instead of going on.
  EXPECT_EQ(reads, 2);
  EXPECT_FALSE(fs::exists(platform::ToHostPath(m_.machine(), UpdatedInstallerPath())));
  EXPECT_FALSE(fs::exists(Record()));
  const std::string log = Log();
  const std::string line = "self update refused, sha256 mismatch: expected " + sha256 + ", got ";
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  // The log line ends right after "got ", so no digest of the partial read was printed.
  EXPECT_TRUE(log[at + line.size()] == '\r' || log[at + line.size()] == '\n') << log.substr(at);
}

TEST_F(SelfUpdateTest, UnverifiedTlsIsNoDownload) {
  ::unsetenv("VELMORO_CA_FILE");
  Answer(Good());
  EXPECT_FALSE(HandOverToUpdatedInstaller());
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_NE(Log().find("http download fail, error_code: "), std::string::npos);
}

// The real installer: start-up hands over to the new installer and ends with 0.
TEST_F(SelfUpdateTest, InstallerStartUpHandsOverAndExitsWithZero) {
  Answer(Good());
  testing_support::TempDir root;
  const std::string exe = (testing_support::BuildDir() / "VelmoroInstaller.exe").string();
  // The child gets its own machine root and report settings, then runs the real installer; 127
  // marks an exec that failed.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VELMORO_MACHINE_ROOT", root.path().c_str(), 1);
    ::setenv("VELMORO_REPORT_HOST", service_.CollectorHost().c_str(), 1);
    ::setenv("VELMORO_REPORT_PUBKEY", service_.CollectorKeyVariable().c_str(), 1);
    // A window run starts only with a display or a UI script; the hand-over comes before
    // any window, so the script is never read.
    ::setenv("VELMORO_UI_SCRIPT", "/dev/null", 1);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // The installer must exit normally with 0 after handing over.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(WaitForFile(Record()));
  EXPECT_EQ(Args(ReadFile(Record())), (std::vector<std::string>{"--disable-self-update", "1"}));
  std::string log;
  // The install log is found by its name anywhere under the child's machine root.
  for (const auto& e : fs::recursive_directory_iterator(root.path()))
    if (e.path().filename() == "velmoro_install.log") log = ReadFile(e.path());
  EXPECT_NE(log.find("self update, exit..."), std::string::npos) << log;
}

}  // namespace
