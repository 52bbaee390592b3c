// What a child process started by the transport tests does (StartChild): never run on
// its own, since the test is disabled and skips without its mode.
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "marlet_sdk/src/report/transport/transport_mgr.h"
#include "platform/machine.h"
#include "tests/marlet/transport_test_util.h"
#include "platform/host_path.h"

using namespace marlet_test;

namespace {

std::filesystem::path ChildSignal(const std::string& name) {
  return platform::HostRoot(platform::Machine::Current()) / ("signal_" + name);
}

void Touch(const std::string& name) {
  const auto path = ChildSignal(name);
  std::ofstream(path.string() + ".tmp") << "1";
  std::filesystem::rename(path.string() + ".tmp", path);
}

int64_t StoredRows() {
  const auto file = platform::ToHostPath(platform::Machine::Current(), L"C:\\Apps\\Report\\db") / RequestStorage::FileName(kAppKey);
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM marlet_events", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

TEST(MarletChild, DISABLED_Run) {
  const char* mode_text = std::getenv("MARLET_CHILD_MODE");
  if (!mode_text) GTEST_SKIP();
  const std::string mode = mode_text;
  platform::kobj::SetNamespaceTagForTesting(std::getenv("MARLET_CHILD_TAG"));
  Marlet::SetLogDisabled(true);
  MarletConfig config;
  config.app_key = kAppKey;
  config.db_dir = kDbDir;
  Marlet::SetKeptConfig(config);
  const std::string id = std::getenv("MARLET_CHILD_ID") ? std::getenv("MARLET_CHILD_ID") : "child";

  if (mode == "hold" || mode == "open") {
    // Opens the store (the first opener of the key clears running marks) and, for
    // "hold", keeps the process alive until the test releases it.
    RequestStorage store;
    ASSERT_TRUE(store.Init(kDbDir, config));
    Touch("opened_" + id);
    if (mode == "hold") {
      ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ChildSignal("release_" + id)); },
                             std::chrono::seconds(120)));
    }
    return;
  }
  if (mode == "report") {
    // Hands N events to a running transport and waits to be killed.
    const int n = std::atoi(std::getenv("MARLET_CHILD_EVENTS"));
    TransportMgr& manager = TransportMgr::GetInstance();
    manager.Start();
    for (int i = 0; i < n; ++i) manager.Enqueue(NewRequest(i));
    Touch("reported_" + id);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "deliver") {
    // Runs the transport until the store is empty.
    TransportMgr& manager = TransportMgr::GetInstance();
    manager.Start();
    // Within the parent's bound on this child, so the child's own failure is what it reports.
    EXPECT_TRUE(Within(std::chrono::seconds(45), "an empty store", [] { return StoredRows() == 0; }));
    manager.Stop();
    return;
  }
  FAIL() << "unknown mode " << mode;
}

}  // namespace
