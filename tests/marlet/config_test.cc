/*
 * Tests the process-wide kept config and the socket pool sizing. The first test reads the defaults
 * before any set, stores a full record, reads it back from four threads at once and then field by
 * field. It ends by storing a default-constructed MarletConfig, so later tests start from that.
 */
#include "marlet_sdk/src/report/marlet_config.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(MarletConfig, DefaultsUntilSetThenTheKeptCopy) {
  const MarletConfig defaults = Marlet::KeptConfig();
  EXPECT_EQ(defaults.app_key, "");
  EXPECT_TRUE(defaults.tcp_upload);
  EXPECT_FALSE(defaults.debug);
  EXPECT_EQ(defaults.db_dir, "");
  EXPECT_EQ(defaults.use_db, 1);
  EXPECT_EQ(defaults.stop_wait_ms, 1000);

  // The positional order matches the checks below: app_key, tcp_upload, three spare texts, debug,
  // db_dir, use_db, stop_wait_ms.
  MarletConfig mine{"ABCDEFGHIJKLMNOP", false, "s1", "s2", "s3", true, "C:\\db", 0, 250};
  Marlet::SetKeptConfig(mine);
  // Readers on other threads see whole records.
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([] {
      for (int k = 0; k < 100; ++k) EXPECT_EQ(Marlet::KeptConfig().app_key, "ABCDEFGHIJKLMNOP");
    });
  for (auto& t : readers) t.join();
  const MarletConfig kept = Marlet::KeptConfig();
  EXPECT_EQ(kept.app_key, "ABCDEFGHIJKLMNOP");
  EXPECT_FALSE(kept.tcp_upload);
  EXPECT_EQ(kept.spare_text_3, "s3");
  EXPECT_TRUE(kept.debug);
  EXPECT_EQ(kept.db_dir, "C:\\db");
  EXPECT_EQ(kept.use_db, 0);
  EXPECT_EQ(kept.stop_wait_ms, 250);
  Marlet::SetKeptConfig(MarletConfig{});
}

TEST(MarletConfig, SocketPoolSizeFollowsTheHardwareThreads) {
  const struct {
    unsigned threads;
    int pool;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {64, 4}};
  for (const auto& c : cases) EXPECT_EQ(Marlet::SocketPoolSize(c.threads), c.pool) << c.threads;
}

}  // namespace
