// The child side of the client tests: this binary started again by StartChild, on the
// parent test's machine root and named-object tag. It prints "KEY=value" lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "marlet_sdk/src/report/client/marlet_client.h"
#include "marlet_sdk/src/report/log/marlet_logger.h"
#include "marlet_sdk/src/report/settings/settings_store.h"
#include "marlet_sdk/src/report/utils/marletutils.h"
#include "platform/named_objects.h"
#include "tests/marlet/transport_test_util.h"

namespace {

// Derives from MarletClient only so that the using-declaration makes the protected PrepareParams
// callable from this test body.
struct Exposed : MarletClient {
  using MarletClient::PrepareParams;
};

// Writes one "KEY=value" line, which is the only output shape the parent's parser keeps.
void Print(const std::string& key, const std::string& value) {
  std::printf("%s=%s\n", key.c_str(), value.c_str());
  // Flushes after each line so the parent sees everything printed so far even though stdout is
  // captured through a pipe.
  std::fflush(stdout);
}

// Gives an empty string for an unset variable, so a missing mode fails as unknown and a missing
// MARLET_CHILD_UNTIL skips the wait.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

// gtest skips DISABLED_ tests unless told to run them, so this body runs only when the binary is
// started as a child with MARLET_CHILD_MODE set.
TEST(MarletChild, DISABLED_Run) {
  const std::string mode = Env("MARLET_CHILD_MODE");
  // Set before any SDK call, so the device slot and other named objects this process opens are the
  // ones the parent opened.
  platform::kobj::SetNamespaceTagForTesting(Env("MARLET_CHILD_TAG"));
  Marlet::Logger::SetFolderForTesting(marlet_test::kLogFolder);
  MarletConfig config;
  config.app_key = marlet_test::kAppKey;
  config.db_dir = marlet_test::kDbDir;
  if (mode == "device-id") {
    Print("ID", MarletClient::MarletDeviceId());
  } else if (mode == "prepare") {
    Marlet::SetKeptConfig(config);
    // Two calls in one process, so the parent sees A100 rise within a run (1, 2) and across runs
    // (3, 4 in the second child).
    for (int i = 0; i < 2; ++i) Print("A100", Exposed::PrepareParams("velmoro_client_event", {}, 1).at("A100"));
  } else if (mode == "init") {
    config.debug = Env("MARLET_CHILD_DEBUG") == "1";
    config.use_db = 0;
    MarletClient::InitSDK(config);
    Print("KEY", MarletClient::config().app_key);
    Print("KEPT", Marlet::KeptConfig().app_key);
    Print("INI", utils::Utf16ToUtf8(GetMarletIniPath().c_str(), -1));
    MarletClient::UninitSDK();
    Marlet::Logger::TearDown();
  } else if (mode == "report") {
    MarletClient::InitSDK(config);
    MarletClient::set_common_params({{"common", "1"}});
    MarletClient::Report("velmoro_client_a", {{"p", "x"}}, Marlet::RequestPriority{});
    // An empty event code: the parent checks that this event reaches neither the collector nor the
    // store.
    MarletClient::Report("", {{"p", "dropped"}}, Marlet::RequestPriority{});
    MarletClient::Report("velmoro_client_b", {}, Marlet::RequestPriority{});
    const std::string until = Env("MARLET_CHILD_UNTIL");
    if (!until.empty()) {
      // Runs until the test saw what it waits for (what an earlier run stored, say).
      marlet_test::Eventually([&] { return std::filesystem::exists(until); });
    }
    MarletClient::UninitSDK();
    // Printed after UninitSDK; the parent compares it with the A3 of every event that reached the
    // collector.
    Print("ID", MarletClient::MarletDeviceId());
  } else if (mode == "keep") {
    // Events reported, kept for a later run, and reported again, as a quit hands them over.
    MarletClient::InitSDK(config);
    for (int i = 0; i < 3; ++i)
      MarletClient::Report("velmoro_client_before", {{"n", std::to_string(i)}}, Marlet::RequestPriority{});
    std::vector<Marlet::KeptEvent> kept;
    // Four kept events with event times 1700000000000 to 1700000000003, handed over between three
    // reports before and two after.
    for (int i = 0; i < 4; ++i) kept.push_back({"velmoro_client_kept", {{"n", std::to_string(i)}}, 1700000000000 + i});
    Print("KEPT", std::to_string(MarletClient::Keep(std::move(kept))));
    for (int i = 0; i < 2; ++i)
      MarletClient::Report("velmoro_client_after", {{"n", std::to_string(i)}}, Marlet::RequestPriority{});
    MarletClient::UninitSDK();
  } else {
    FAIL() << "unknown mode " << mode;
  }
}
