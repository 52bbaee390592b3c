// The store commands: golden URLs from the install configuration, and their delivery to a
// store that runs (a real process named like the store, listening on the messaging layer)
// or to a freshly started store program (a fixture that records its argv).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/logger.h"
#include "common/process_util.h"
#include "common/product_paths.h"
#include "ipc/ipc.h"
#include "ipc/ipc_query.h"
#include "ipc/shm_channel.h"
#include "platform/child_process.h"
#include "platform/text.h"
#include "config/global_config.h"
#include "src/tool/store_launch.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;

struct Inputs {
  std::string install_json;
  std::string app_id = "com.obrisk.game";
  int32_t app_type = 3;
  int32_t client_type = -1;
  int32_t pullup_type = 1;
  int32_t install_priority = 0;
  int32_t app_pullup_type = 0;
};

void Apply(const Inputs& in) {
  auto* g = GlobalConfig::GetInstance();
  g->install_config = InstallConfig();
  g->install_config.channel_id = 2042;
  g->install_config.app_id = in.app_id;
  g->install_config.app_type = in.app_type;
  g->install_config.client_type = in.client_type;
  g->install_config.pullup_type = in.pullup_type;
  g->install_config.install_priority = in.install_priority;
  g->install_config.app_pullup_type = in.app_pullup_type;
  g->install_json = in.install_json;
}

// The arguments a fixture recorded, NUL-separated.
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

bool WaitForFile(const fs::path& file) {
  for (int i = 0; i < 1500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(file);
}

class StoreLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductPaths::GetInstance().Init(L"Velmoro");
    // A new logger, as in a process of its own: only a logger's first open takes effect.
    Logger::ResetForTesting();
    Logger::GetInstance().OpenIn(log_dir_.windows(), "launch", std::ios::app);
  }
  void TearDown() override { Logger::GetInstance().Close(); }
  std::string Log() {
    Logger::GetInstance().Close();
    return ReadFile(log_dir_.path() / "launch.log");
  }

  testing_support::IsolatedMachine m_;
  testing_support::MachineFolder log_dir_;
};

struct UrlCase {
  const char* name;
  Inputs in;
  std::string call_app;
  std::string window_active;
  std::string notice_downloader;
};

TEST_F(StoreLaunchTest, GoldenUrls) {
  const std::string report = "%7B%22a%22%3A%22x%20y%22%2C%22b%22%3A1%7D";  // {"a":"x y","b":1}
  const UrlCase cases[] = {
      {"empty install json", {},
       "velmoro://app/callAppAutoAdaptiveEnv?lumo_downloader_channel_id=2042&pkgname=com.obrisk.game&game_type=3"
       "&extra_info=&report_info=&silent=0&app_pullup_type=0&client_type=-1",
       "velmoro://client/windowActive?lumo_downloader_channel_id=2042&report_info=&silent=0&client_type=-1",
       "velmoro://app/installAndNoticeDownloader?lumo_downloader_channel_id=2042&pkgname=com.obrisk.game&game_type=3"
       "&apk_channel=&silent=1&client_type=-1"},
      {"object report info, string extra info, silent by pull-up 2",
       {R"({"report_info":{"b":1,"a":"x y"},"extra_info":"abc"})", "com.obrisk.game", 0, 2, 2, 0, 2},
       "velmoro://app/callAppAutoAdaptiveEnv?lumo_downloader_channel_id=2042&pkgname=com.obrisk.game&game_type=0"
       "&extra_info=%22abc%22&report_info=" + report + "&silent=1&app_pullup_type=1&client_type=2",
       "velmoro://client/windowActive?lumo_downloader_channel_id=2042&report_info=" + report + "&silent=1&client_type=2",
       "velmoro://app/installAndNoticeDownloader?lumo_downloader_channel_id=2042&pkgname=com.obrisk.game&game_type=0"
       "&apk_channel=&silent=1&client_type=2"},
      {"apk channel from an extra info object, silent by install priority",
       {R"({"extra_info":{"apk_channel":"ch 1&x=y"}})", "com.obrisk.game", 3, 0, 0, 1, 1},
       "velmoro://app/callAppAutoAdaptiveEnv?lumo_downloader_channel_id=2042&pkgname=com.obrisk.game&game_type=3"
       "&extra_info=%7B%22apk_channel%22%3A%22ch%201%26x%3Dy%22%7D&report_info=&silent=1&app_pullup_type=0"
       "&client_type=0",
       "velmoro://client/windowActive?lumo_downloader_channel_id=2042&report_info=&silent=0&client_type=0",
       "velmoro://app/installAndNoticeDownloader?lumo_downloader_channel_id=2042&pkgname=com.obrisk.game&game_type=3"
       "&apk_channel=ch%201%26x%3Dy&silent=1&client_type=0"},
      {"hostile app id cannot add or override keys",
       {"", "a&client_type=9&pkgname=b c", 3, -1, 1, 0, 0},
       "velmoro://app/callAppAutoAdaptiveEnv?lumo_downloader_channel_id=2042&pkgname=a%26client_type%3D9%26pkgname%3Db"
       "%20c&game_type=3&extra_info=&report_info=&silent=0&app_pullup_type=0&client_type=-1",
       "velmoro://client/windowActive?lumo_downloader_channel_id=2042&report_info=&silent=0&client_type=-1",
       "velmoro://app/installAndNoticeDownloader?lumo_downloader_channel_id=2042&pkgname=a%26client_type%3D9%26pkgname"
       "%3Db%20c&game_type=3&apk_channel=&silent=1&client_type=-1"},
      {"install json that is not an object", {"[1,2]"},
       "velmoro://app/callAppAutoAdaptiveEnv?lumo_downloader_channel_id=2042&pkgname=com.obrisk.game&game_type=3"
       "&extra_info=&report_info=&silent=0&app_pullup_type=0&client_type=-1",
       "velmoro://client/windowActive?lumo_downloader_channel_id=2042&report_info=&silent=0&client_type=-1",
       "velmoro://app/installAndNoticeDownloader?lumo_downloader_channel_id=2042&pkgname=com.obrisk.game&game_type=3"
       "&apk_channel=&silent=1&client_type=-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Apply(c.in);
    EXPECT_EQ(BuildCallAppAutoAdaptiveEnvUrl(), c.call_app);
    EXPECT_EQ(BuildWindowActiveUrl(), c.window_active);
    EXPECT_EQ(BuildInstallAndNoticeDownloaderUrl(), c.notice_downloader);
  }
}

TEST_F(StoreLaunchTest, BrokenInputsGiveEmptyValuesAndALogLine) {
  struct Case {
    const char* json;
    std::string extra, report, apk;
  } cases[] = {
      {R"({"extra_info":)", "", "", ""},
      {R"({"extra_info":{"apk_channel":5}})", R"({"apk_channel":5})", "", ""},
      {R"({"extra_info":"{\"apk_channel\":\"x\"}"})", R"("{\"apk_channel\":\"x\"}")", "", ""},
      {"\"just a string\"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Inputs in;
    in.install_json = c.json;
    Apply(in);
    EXPECT_EQ(GetExtraInfo(), c.extra);
    EXPECT_EQ(GetReportInfo(), c.report);
    EXPECT_EQ(GetApkChannel(), c.apk);
  }
  // Deeply nested input is refused, not recursed into.
  Inputs deep;
  deep.install_json = "{\"extra_info\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  Apply(deep);
  EXPECT_EQ(GetExtraInfo(), "");
  const std::string log = Log();
  EXPECT_NE(log.find("json parse fail, message: "), std::string::npos);
  EXPECT_NE(log.find("type must be string"), std::string::npos);  // the non-string apk_channel
}

// Delivery tests start programs named like the store: CTest gives them a lock of their own.
class StoreDeliveryTest : public StoreLaunchTest {
 protected:
  void SetUp() override {
    StoreLaunchTest::SetUp();
    store_ = platform::ToHostPathForWrite(m_.machine(), GetStoreProgramPath());
    fs::create_directories(store_.parent_path());
    fs::copy_file(VELMORO_STORE_PEER, store_, fs::copy_options::overwrite_existing);
    fs::permissions(store_, fs::perms::owner_all);
    record_ = work_.path() / "argv";
    ::setenv("PEER_RECORD", record_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PEER_RECORD");
    ::unsetenv("PEER_LISTEN");
    ::unsetenv("PEER_SLEEP_MS");
    if (peer_) {
      if (listening_) std::ofstream(listen_.string() + ".stop") << "1";
      if (!listening_ || peer_->Wait(10000) != platform::ProcessWait::kExited) peer_->Kill();
      peer_->Wait(platform::kWaitInfinite);
    }
    StoreLaunchTest::TearDown();
  }
  // Starts the peer under the store's name from a folder of its own (not where the
  // launcher would start it, so a start by the code under test is told apart).
  void StartRunningStore(bool listen) {
    const fs::path running = work_.path() / "running" / "VelmoroStore.exe";
    fs::create_directories(running.parent_path());
    fs::copy_file(VELMORO_STORE_PEER, running);
    listen_ = work_.path() / "received";
    platform::StartOptions options;
    ::unsetenv("PEER_RECORD");
    listening_ = listen;
    if (listen) {
      ::setenv("PEER_LISTEN", listen_.c_str(), 1);
    } else {
      ::setenv("PEER_SLEEP_MS", "30000", 1);
    }
    uint32_t error = 0;
    peer_ = platform::ChildProcess::StartHost({running.string()}, options, &error);
    ::unsetenv("PEER_LISTEN");
    ::unsetenv("PEER_SLEEP_MS");
    ::setenv("PEER_RECORD", record_.c_str(), 1);
    ASSERT_TRUE(peer_) << error;
    if (listen) {
      ASSERT_TRUE(WaitForFile(listen_.string() + ".ready"));
    }
    for (int i = 0; i < 500 && FindProcessIdByName(L"VelmoroStore.exe") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  void ExpectStuckStoreHoldsNeitherTheCommandNorAQuery(int posts);
  // The packets posted here to the store whose sends have ended (sent or given up).
  static uint64_t PostedSends() {
    uint64_t n = 0;
    for (const auto& [key, stat] : ipc::GetIpcContext().quality_monitor->send_stats()) {
      if (key.from == kPoster && key.to == ipc::kAppStore) n += stat.total;
    }
    return n;
  }
  // Posts come from the engine; the command and the query from this process's own type.
  static constexpr int32_t kPoster = ipc::kInstaller;

  testing_support::TempDir work_;
  fs::path store_, record_, listen_;
  std::unique_ptr<platform::ChildProcess> peer_;
  bool listening_ = false;
};

TEST_F(StoreDeliveryTest, NotRunningStartsTheStoreWithItsExactCommandLine) {
  ASSERT_EQ(FindProcessIdByName(L"VelmoroStore.exe"), 0u) << "another store runs on this host";
  struct Case {
    int32_t pullup;
    std::vector<std::string> argv;
  } cases[] = {
      {1, {"--from", "1002", "--pseudo-protocol", "velmoro://client/windowActive?lumo_downloader_channel_id=2042"
                                                  "&report_info=%22r%22&silent=0&client_type=-1"}},
      {0, {"--from", "1002", "--pseudo-protocol",
           "velmoro://client/windowActive?lumo_downloader_channel_id=2042&report_info=%22r%22&silent=0&client_type=-1",
           "--silent", ""}},
      {2, {"--from", "1002", "--pseudo-protocol",
           "velmoro://client/windowActive?lumo_downloader_channel_id=2042&report_info=%22r%22&silent=1&client_type=-1",
           "--silent", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pullup);
    fs::remove(record_);
    Inputs in;
    in.install_json = R"({"report_info":"r"})";
    in.pullup_type = c.pullup;
    Apply(in);
    std::string url;
    ASSERT_TRUE(LaunchMarketWindowActive(url));
    ASSERT_TRUE(WaitForFile(record_));
    EXPECT_EQ(Args(ReadFile(record_)), c.argv);
    EXPECT_EQ(url, c.argv[3]);
  }
}

TEST_F(StoreDeliveryTest, MissingStoreProgramFailsWithItsErrorCode) {
  ASSERT_EQ(FindProcessIdByName(L"VelmoroStore.exe"), 0u) << "another store runs on this host";
  fs::remove(store_);
  EXPECT_FALSE(LaunchMarketEx("velmoro://client/windowActive?x=1"));
  EXPECT_NE(Log().find("execute store fail, error_code: 2, protocol_string: velmoro://client/windowActive?x=1"),
            std::string::npos);
}

TEST_F(StoreDeliveryTest, RunningStoreReceivesTheCommandOverIpc) {
  StartRunningStore(true);
  Inputs in;
  in.app_id = "a&b";
  Apply(in);
  std::string url;
  ASSERT_TRUE(LaunchMarketCallAppAutoAdaptiveEnv(url));
  ASSERT_TRUE(WaitForFile(listen_));
  std::string line;
  for (int i = 0; i < 500; ++i) {
    line = ReadFile(listen_);
    if (line.find('\n') != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string expected = "10003 0 " + nlohmann::json{{"content", url}}.dump() + "\n";
  EXPECT_EQ(line, expected);
  EXPECT_NE(url.find("pkgname=a%26b&"), std::string::npos);
  // Nothing was started.
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(StoreDeliveryTest, StoreThatDoesNotListenIsStartedAnyway) {
  StartRunningStore(false);
  ASSERT_TRUE(LaunchMarketEx("velmoro://client/windowActive?y=2"));
  ASSERT_TRUE(WaitForFile(record_));
  EXPECT_EQ(Args(ReadFile(record_)),
            (std::vector<std::string>{"--from", "1002", "--pseudo-protocol", "velmoro://client/windowActive?y=2"}));
  EXPECT_NE(Log().find("ipc pseudo protocol fail, protocol_string: velmoro://client/windowActive?y=2"),
            std::string::npos);
}

// A receiver on the store's channel that reads nothing and says all along that it is alive,
// as the store's own receive loop does while its handlers hold it back: once the channel's ring
// is full, a write waits for it for as long as it says so.
class StuckReceiver {
 public:
  StuckReceiver() : rx_(ipc::GetClientName(ipc::kAppStore), true) {
    joined_ = rx_.connect(true);
    thread_ = std::thread([this] {
      while (!stop_) {
        rx_.mark_alive();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~StuckReceiver() { Unstick(); }
  bool joined() const { return joined_; }
  // From now on it reads nothing and says nothing: a write forces it out as a dead one.
  void Unstick() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  ipc::shm::channel_info rx_;
  bool joined_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The store runs and listens, but its channel is held by a receiver stuck in its handlers and
// alive, and the ring is full: a send without a bound waits on it for 10 s. The store command
// gives up at its 1 s bound and starts the store program as if none ran; a query to the store
// ends at its own 1 s send bound, not at the query's 60 s time-out. With `posts` packets
// posted to the store before them (status messages of the engine), the command and the query
// wait behind those, which go out one by one and each waits 10 s for room: they end at their
// bound there too.
void StoreDeliveryTest::ExpectStuckStoreHoldsNeitherTheCommandNorAQuery(int posts) {
  StartRunningStore(true);
  StuckReceiver stuck;
  ASSERT_TRUE(stuck.joined());
  {
    // Until a write finds no room for 1.5 s. A write that gave the receiver less than the
    // time between its signs of life could force it out and make room.
    ipc::shm::channel_info raw(ipc::GetClientName(ipc::kAppStore), true);
    ASSERT_TRUE(raw.connect(false));
    int sent = 0;
    for (std::string text; sent < 1000; ++sent) {
      text = ipc::ToWire(ipc::IpcPacket(ipc::kInstaller, ipc::kAppStore, ipc::kMsgStoreCommand,
                                        nlohmann::json{{"filler", sent}}, false));
      text.push_back('\0');
      if (!raw.send(text.data(), text.size(), 1000, 1500)) break;
    }
    ASSERT_LT(sent, 1000) << "the ring never filled: the stuck receiver reads";
  }
  const uint64_t posted_before = PostedSends();
  for (int i = 0; i < posts; ++i) {
    ASSERT_TRUE(ipc::Post(std::make_shared<ipc::IpcPacket>(kPoster, ipc::kAppStore, ipc::kMsgStoreCommand,
                                                           nlohmann::json{{"posted", i}}, false),
                          true));
  }
  using Clock = std::chrono::steady_clock;
  struct Timings {
    bool launched = false;
    Clock::duration command{}, query{};
    ipc::QueryStatus status = ipc::kQueryAnswered;
  };
  auto calls = std::async(std::launch::async, [] {
    Timings t;
    auto start = Clock::now();
    t.launched = LaunchMarketEx("velmoro://client/windowActive?z=3");
    t.command = Clock::now() - start;
    start = Clock::now();
    t.status = ipc::IpcQuerier::DoQuery(ipc::kAppStore, ipc::kQueryStopDownload, nullptr, 60000, true).status;
    t.query = Clock::now() - start;
    return t;
  });
  // Hang bounds only: each call takes about 1 s. A send without a bound gives up only after
  // finding no room for ten times its wait for a silent receiver (10 s), at any load, and
  // each posted packet ahead holds the channel that long.
  constexpr auto kCallBound = std::chrono::seconds(8);
  if (calls.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // A receiver that no longer says it is alive is forced out: the sends end, and so do the calls.
    stuck.Unstick();
    calls.wait();
    FAIL() << "the store command and the query were still waiting on the stuck store after 30 s";
  }
  const Timings t = calls.get();
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf("[send bound] %d posted ahead: store command %.2f s, query %.2f s\n", posts, seconds(t.command),
              seconds(t.query));
  EXPECT_LT(t.command, kCallBound) << "the store command waited on the stuck store past its bound";
  EXPECT_LT(t.query, kCallBound) << "the query waited on the stuck store past its send bound";
  EXPECT_TRUE(t.launched);
  EXPECT_EQ(t.status, ipc::kQuerySendFailed);
  ASSERT_TRUE(WaitForFile(record_)) << "the store program was not started after the command gave up";
  EXPECT_EQ(Args(ReadFile(record_)),
            (std::vector<std::string>{"--from", "1002", "--pseudo-protocol", "velmoro://client/windowActive?z=3"}));
  const std::string log = Log();
  EXPECT_NE(log.find("ipc pseudo protocol fail, protocol_string: velmoro://client/windowActive?z=3"),
            std::string::npos)
      << log;
  // The posted packets are still queued behind the stuck receiver: once it says nothing any
  // more it is forced out and they go, so no sending thread is left waiting on it.
  stuck.Unstick();
  for (int i = 0; i < 3000 && PostedSends() < posted_before + static_cast<uint64_t>(posts); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(PostedSends(), posted_before + static_cast<uint64_t>(posts)) << "the posted packets never went";
}

TEST_F(StoreDeliveryTest, AStoreStuckButAliveHoldsNeitherTheCommandNorAQuery) {
  ExpectStuckStoreHoldsNeitherTheCommandNorAQuery(0);
}

TEST_F(StoreDeliveryTest, PacketsPostedToAStuckStoreHoldNeitherTheCommandNorAQuery) {
  ExpectStuckStoreHoldsNeitherTheCommandNorAQuery(3);
}

}  // namespace
