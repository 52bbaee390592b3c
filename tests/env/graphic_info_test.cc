/*
 * Tests the detector that gathers OpenGL facts for an executable name. It caches those facts under
 * a per-executable HKLM GraphicInfo sub-key and uses an HKCU Duration stamp to decide whether to
 * probe again. GraphicInfoTest builds Options with a fixed clock, a fake prober that counts calls,
 * keeps the ladder it was given and returns answer_, and a dxdiag hook that reports false. The
 * helper tests instead drive platform::ProbeOpenGl against shell scripts written into the isolated
 * machine. Stops are exercised in three forms: a thread's HttpStopScope, detector.Stop() called
 * from another thread, and the process-wide StopGraphicsDetection.
 */
#include "env/graphic_info.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/http_transport.h"
#include "common/text_encoding.h"
#include "platform/gl_probe.h"
#include "platform/gl_probe_host.h"
#include "tests/env/env_fixture.h"

namespace {

using env_testing::EnvTest;
using Ladder = std::vector<std::pair<int, int>>;

// kDay is 86,400 s × 1000, so both constants are in milliseconds, and kNow - 8 * kDay is a stamp
// eight days before the pinned clock.
constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kDay = 86'400'000;
// The name picks both the GraphicInfo sub-key and the stamp value name, which is "FetchOpenglInfo"
// followed by the name.
const std::wstring kExe = L"VelmoroInstaller.exe";

// A nullopt core means the driver granted no core-profile context, which is the case checked by
// NoCoreContextKeepsTheLoadedVersions.
platform::OpenGlFacts Facts(std::optional<std::pair<int, int>> core, std::string vendor, std::string renderer,
                            std::string version) {
  platform::OpenGlFacts f;
  f.core_version = core;
  f.vendor = std::move(vendor);
  f.renderer = std::move(renderer);
  f.version = std::move(version);
  return f;
}

class GraphicInfoTest : public EnvTest {
 protected:
  // The clock is pinned at kNow, so any stamp the detector writes must equal kNow exactly, and the
  // fake prober ignores the stop callback it is handed.
  GraphicInfoDetector::Options Options(const std::wstring& exe = kExe) {
    GraphicInfoDetector::Options o;
    o.exe_name = exe;
    o.clock = [] { return kNow; };
    // The lambda captures this, so the detector must not outlive the fixture; each call bumps
    // probes_ and saves the ladder for comparison with OpenglCoreLadder().
    o.prober = [this](const Ladder& ladder, const std::function<bool()>&) {
      ++probes_;
      seen_ladder_ = ladder;
      return answer_;
    };
    o.dxdiag = [](const std::wstring&) { return false; };
    return o;
  }
  // Seeds the five values the detector loads at construction and writes back after a probe, all
  // under the HKLM sub-key for exe.
  void StoreOpengl(const std::wstring& exe, const std::wstring& vendor, const std::wstring& renderer,
                   const std::wstring& version, uint64_t major, uint64_t minor) {
    WriteRegistryString(Hive::kLocalMachine, GraphicKey(exe), L"OpenglVendor", vendor);
    WriteRegistryString(Hive::kLocalMachine, GraphicKey(exe), L"OpenglRenderer", renderer);
    WriteRegistryString(Hive::kLocalMachine, GraphicKey(exe), L"OpenglVersion", version);
    WriteRegistryQword(Hive::kLocalMachine, GraphicKey(exe), L"OpenglMajorVersion", major);
    WriteRegistryQword(Hive::kLocalMachine, GraphicKey(exe), L"OpenglMinorVersion", minor);
  }
  // The default of 0 lets the tests read a stamp of 0 as "no stamp written".
  uint64_t Stamp(const std::wstring& exe = kExe) {
    return ReadRegistryQword(Hive::kCurrentUser, DurationKey(), L"FetchOpenglInfo" + exe, 0);
  }
  std::wstring Stored(const std::wstring& exe, const wchar_t* name) {
    // The "<absent>" default tells a missing value apart from a stored empty string.
    return ReadRegistryString(Hive::kLocalMachine, GraphicKey(exe), name, L"<absent>");
  }

  int probes_ = 0;
  Ladder seen_ladder_;
  // This is the answer of a successful probe for every test that does not set its own, with core
  // 4.5 and version text that carries a suffix after a blank.
  std::optional<platform::OpenGlFacts> answer_ =
      Facts(std::pair{4, 5}, "Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)", "4.5 (Compatibility Profile) Mesa 22.3.6");
};

// The cases show that a stamp exactly seven days old still counts as fresh, while one eight days
// old, or no stamp at all, triggers a probe.
TEST_F(GraphicInfoTest, StampDecidesWhetherToProbe) {
  struct Case {
    const char* name;
    std::optional<int64_t> stamp;
    bool probes;
  };
  const Case cases[] = {
      {"no stamp", std::nullopt, true},
      {"five days", kNow - 5 * kDay, false},
      {"exactly seven days", kNow - 7 * kDay, false},
      {"eight days", kNow - 8 * kDay, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fresh machine, so stored values and the stamp from an earlier case do
    // not carry over.
    testing_support::IsolatedMachine machine;
    probes_ = 0;
    StoreOpengl(kExe, L"Loaded Vendor", L"Loaded Renderer", L"3.0", 3, 0);
    if (c.stamp) WriteRegistryQword(Hive::kCurrentUser, DurationKey(), L"FetchOpenglInfo" + kExe, *c.stamp);
    GraphicInfoDetector detector(Options());
    // Values loaded from the registry do not make the detector ready; only a finished fetch does.
    EXPECT_FALSE(detector.ready());
    detector.FetchOpenglInfoAndWait();
    EXPECT_TRUE(detector.ready());
    EXPECT_EQ(probes_, c.probes ? 1 : 0);
    const GraphicFacts f = detector.facts();
    if (c.probes) {
      EXPECT_EQ(seen_ladder_, OpenglCoreLadder());
      EXPECT_EQ(f.opengl_renderer, "llvmpipe (LLVM 15.0.6, 256 bits)");
      // The version text "4.5 (Compatibility Profile) …" is cut at its first blank, and the stored
      // OpenglVersion holds the same cut text.
      EXPECT_EQ(f.opengl_version, "4.5");
      EXPECT_EQ(f.opengl_major_version, 4);
      EXPECT_EQ(f.opengl_minor_version, 5);
      EXPECT_EQ(Stored(kExe, L"OpenglRenderer"), L"llvmpipe (LLVM 15.0.6, 256 bits)");
      EXPECT_EQ(Stored(kExe, L"OpenglVersion"), L"4.5");
      EXPECT_EQ(Stamp(), static_cast<uint64_t>(kNow));
    } else {
      EXPECT_EQ(f.opengl_vendor, "Loaded Vendor");
      EXPECT_EQ(f.opengl_version, "3.0");
      EXPECT_EQ(f.opengl_major_version, 3);
      // A skipped probe leaves the old stamp as it was; it does not refresh it to kNow.
      EXPECT_EQ(Stamp(), static_cast<uint64_t>(*c.stamp));
    }
  }
}

// The first detector lives in its own scope and is gone before the second is made. Both still
// probe, because "setup (1).exe" has its own stamp, and the second writes only its own sub-key.
TEST_F(GraphicInfoTest, AnotherExecutableNameHasItsOwnStampAndSubKey) {
  {
    GraphicInfoDetector first(Options());
    first.FetchOpenglInfo();
  }
  answer_ = Facts(std::pair{3, 3}, "Other Vendor", "Other Renderer", "3.3");
  GraphicInfoDetector renamed(Options(L"setup (1).exe"));
  renamed.FetchOpenglInfo();
  EXPECT_EQ(probes_, 2);
  EXPECT_EQ(Stored(L"setup (1).exe", L"OpenglRenderer"), L"Other Renderer");
  EXPECT_EQ(Stored(kExe, L"OpenglRenderer"), L"llvmpipe (LLVM 15.0.6, 256 bits)");
  EXPECT_EQ(Stamp(L"setup (1).exe"), static_cast<uint64_t>(kNow));
}

TEST_F(GraphicInfoTest, CoreVersionIsTheFirstRungTheDriverGrants) {
  // A driver granting core profiles up to 3.3: answers as the helper would for the ladder.
  GraphicInfoDetector::Options o = Options();
  // Mimics a driver that grants up to core 3.3 by walking the ladder in order and taking the first
  // rung not above (3,3). std::pair compares lexicographically, so (4,0) is skipped and (3,3)
  // matches. The expected 3.3 holds only if the ladder reaches (3,3) before any lower rung.
  o.prober = [](const Ladder& ladder, const std::function<bool()>&) {
    std::optional<std::pair<int, int>> granted;
    for (const auto& rung : ladder) {
      if (rung <= std::pair{3, 3}) {
        granted = rung;
        break;
      }
    }
    return std::optional(Facts(granted, "V", "R", "3.3.0 Driver 1"));
  };
  GraphicInfoDetector detector(o);
  detector.FetchOpenglInfo();
  EXPECT_EQ(detector.facts().opengl_major_version, 3);
  EXPECT_EQ(detector.facts().opengl_minor_version, 3);
  // The default of 99 makes a missing value fail the check instead of matching by accident.
  EXPECT_EQ(ReadRegistryQword(Hive::kLocalMachine, GraphicKey(kExe), L"OpenglMinorVersion", 99), 3u);
}

TEST_F(GraphicInfoTest, NoCoreContextKeepsTheLoadedVersions) {
  StoreOpengl(kExe, L"V", L"R", L"4.1", 4, 1);
  // With no core version, the loaded 4.1 stays, while vendor and version text come from the new
  // answer, with "2.1 Mesa" cut to "2.1".
  answer_ = Facts(std::nullopt, "New Vendor", "New Renderer", "2.1 Mesa");
  GraphicInfoDetector detector(Options());
  detector.FetchOpenglInfo();
  const GraphicFacts f = detector.facts();
  EXPECT_EQ(f.opengl_major_version, 4);
  EXPECT_EQ(f.opengl_minor_version, 1);
  EXPECT_EQ(f.opengl_vendor, "New Vendor");
  EXPECT_EQ(f.opengl_version, "2.1");
}

// A failed probe writes the loaded values back and renews the stamp to kNow, so the next run
// within the week does not probe again. vendor_class is then derived from the loaded vendor.
TEST_F(GraphicInfoTest, FailedProbeWritesLoadedValuesBackAndRenewsTheStamp) {
  StoreOpengl(kExe, L"NVIDIA Corporation", L"GeForce", L"4.6.0", 4, 6);
  WriteRegistryQword(Hive::kCurrentUser, DurationKey(), L"FetchOpenglInfo" + kExe, kNow - 30 * kDay);
  answer_ = std::nullopt;
  GraphicInfoDetector detector(Options());
  detector.FetchOpenglInfo();
  EXPECT_EQ(probes_, 1);
  EXPECT_EQ(detector.facts().vendor_class, "NVIDIA");
  EXPECT_EQ(Stored(kExe, L"OpenglVendor"), L"NVIDIA Corporation");
  EXPECT_EQ(Stored(kExe, L"OpenglVersion"), L"4.6.0");
  EXPECT_EQ(ReadRegistryQword(Hive::kLocalMachine, GraphicKey(kExe), L"OpenglMajorVersion", 0), 4u);
  EXPECT_EQ(Stamp(), static_cast<uint64_t>(kNow));
}

// A probe that a shutdown's stop cut short is not a failed probe: the next run asks the
// driver again.
TEST_F(GraphicInfoTest, AProbeCutShortByTheStopLeavesTheStampAsItWas) {
  // A thirty-day-old stamp makes the probe due, so the fake prober is reached.
  WriteRegistryQword(Hive::kCurrentUser, DurationKey(), L"FetchOpenglInfo" + kExe, kNow - 30 * kDay);
  // The stop comes while the helper runs; a caller stopped before starts none.
  std::atomic<bool> stopped{false};
  GraphicInfoDetector::Options o = Options();
  // stopped is set before stop() is called, so the scope's predicate turns true only once the
  // helper is running, and the check shows the callback reflects this thread's scope.
  o.prober = [&](const Ladder&, const std::function<bool()>& stop) {
    ++probes_;
    stopped = true;
    EXPECT_TRUE(stop());
    return std::optional<platform::OpenGlFacts>();
  };
  GraphicInfoDetector detector(o);
  {
    const HttpStopScope stop([&] { return stopped.load(); });
    detector.FetchOpenglInfoAndWait();
  }
  EXPECT_EQ(probes_, 1);
  // The stamp keeps its old value instead of taking kNow, so the next run probes again.
  EXPECT_EQ(Stamp(), static_cast<uint64_t>(kNow - 30 * kDay));
  // Nor does a stopped caller start one.
  GraphicInfoDetector later(o);
  {
    // This predicate is true from the start, so later never calls the prober, yet it still becomes
    // ready.
    const HttpStopScope stop([] { return true; });
    later.FetchOpenglInfoAndWait();
  }
  EXPECT_EQ(probes_, 1);
  EXPECT_TRUE(later.ready());
}

// A name of 304 characters makes the HKLM write fail. The stamp is then left unwritten, so the
// second detector probes again and probes_ reaches 2.
TEST_F(GraphicInfoTest, RefusedMachineWriteLeavesNoStamp) {
  // A key name over 255 characters: the HKLM sub-key cannot be made, the HKCU stamp
  // value could.
  const std::wstring long_name = std::wstring(300, L'x') + L".exe";
  GraphicInfoDetector detector(Options(long_name));
  detector.FetchOpenglInfo();
  EXPECT_EQ(probes_, 1);
  EXPECT_EQ(Stamp(long_name), 0u);
  EXPECT_TRUE(detector.ready());
  GraphicInfoDetector again(Options(long_name));
  again.FetchOpenglInfo();
  EXPECT_EQ(probes_, 2);
}

TEST_F(GraphicInfoTest, VersionTextIsCutAtTheFirstBlank) {
  const std::pair<const char*, const char*> cases[] = {
      {"4.6.0 NVIDIA 531.79", "4.6.0"}, {"4.5", "4.5"}, {" 4.5 Mesa", ""}, {"", ""}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    testing_support::IsolatedMachine machine;
    answer_ = Facts(std::pair{4, 5}, "V", "R", text);
    GraphicInfoDetector detector(Options());
    detector.FetchOpenglInfo();
    EXPECT_EQ(detector.facts().opengl_version, want);
  }
}

// With no fetch and no stored values, the facts hold their defaults: an empty version and the
// "UNKNOWN" class.
TEST_F(GraphicInfoTest, LoadedVersionTextWithoutValueIsEmpty) {
  GraphicInfoDetector detector(Options());
  EXPECT_EQ(detector.facts().opengl_version, "");
  EXPECT_EQ(detector.facts().vendor_class, "UNKNOWN");
}

TEST(ClassifyGpuVendorTest, Table) {
  struct Case {
    const char* vendor;
    const char* renderer;
    const char* want;
  };
  // The cases show that a vendor string naming one company wins over a renderer naming another,
  // that lower-case "intel" with renderer "HD" is not classified, and that an upper-case "ATI"
  // inside a longer word still counts.
  const Case cases[] = {
      {"ATI Technologies Inc.", "Radeon HD 5450", "AMD"},
      {"Microsoft Corporation", "GDI Generic", "Microsoft"},
      {"NVIDIA Corporation", "AMD Radeon RX 580", "NVIDIA"},
      {"intel", "HD", "UNKNOWN"},
      {"Intel", "Intel(R) UHD Graphics 630", "Intel"},
      {"Qualcomm", "Adreno (TM) 690", "Qualcomm"},
      {"MICROSOFT", "Basic Render Driver", "Microsoft"},
      {"Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)", "UNKNOWN"},
      {"Mesa", "STATION", "AMD"},  // "ATI" inside a longer upper-case word
      {"", "", "UNKNOWN"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyGpuVendor(c.vendor, c.renderer), c.want) << c.vendor << " / " << c.renderer;
}

TEST_F(GraphicInfoTest, StoredCardCount) {
  const std::pair<std::optional<uint64_t>, int32_t> cases[] = {
      {std::nullopt, 1}, {1, 1}, {0, 1}, {3, 3}, {0xFFFFFFFFFFFFFFFFull, 1}};
  for (const auto& [stored, want] : cases) {
    testing_support::IsolatedMachine machine;
    if (stored) WriteRegistryQword(Hive::kLocalMachine, GraphicKey(L"dxdiag.exe"), L"GraphicCardCount", *stored);
    GraphicInfoDetector detector(Options());
    EXPECT_EQ(detector.facts().graphic_card_count, want);
  }
}

// The helper itself, replaced by scripts that misbehave.
class GlProbeHelperTest : public EnvTest {
 protected:
  // The file is always helper.sh under the machine root, and WriteScript truncates, so each call
  // replaces the previous script.
  std::filesystem::path Script(const std::string& body) {
    const auto path = machine_.root() / "helper.sh";
    WriteScript(path, body);
    return path;
  }
};

// Each body is a distinct way for the helper to misbehave: killed by a signal, outliving the 300
// ms limit, exiting non-zero after valid output, printing nothing, printing random bytes, wrong
// JSON types, a core major beyond int range, or an escaped NUL in a string. Every one must come
// back as nullopt.
TEST_F(GlProbeHelperTest, MisbehavingHelperIsAFailedProbe) {
  const std::pair<const char*, std::string> cases[] = {
      {"crash", "kill -SEGV $$"},
      {"hang", "exec sleep 600"},
      {"exit code", "echo '{\"core\":[4,5],\"vendor\":\"v\",\"renderer\":\"r\",\"version\":\"4.5\"}'; exit 2"},
      {"no answer", "exit 0"},
      {"garbage", "head -c 100000 /dev/urandom"},
      {"wrong types", "echo '{\"core\":\"4.5\",\"vendor\":1}'"},
      {"version out of range", "echo '{\"core\":[4000000000,5]}'"},
      {"NUL in text", "printf '{\"vendor\":\"a\\\\u0000b\"}\\n'"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(platform::ProbeOpenGl(OpenglCoreLadder(), Script(body), 300).has_value());
  }
}

// Output on stderr is ignored, and a JSON null renderer becomes an empty optional rather than a
// failure.
TEST_F(GlProbeHelperTest, AnswerAfterDriverWarningsIsRead) {
  const auto facts = platform::ProbeOpenGl(
      {{4, 6}}, Script("echo 'MESA: warning: something' >&2\n"
                       "echo '{\"core\":[4,6],\"vendor\":\"V\",\"renderer\":null,\"version\":\"4.6 X\"}'"),
      platform::kGlProbeTimeoutMs);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->core_version, (std::pair{4, 6}));
  EXPECT_EQ(facts->vendor, "V");
  EXPECT_FALSE(facts->renderer.has_value());
}

// A 200 ms limit with a helper that only sleeps: FetchOpenglInfoAndWait returns, the stored vendor
// survives, and a non-zero stamp shows the hang was treated as a failed probe.
TEST_F(GlProbeHelperTest, HangingHelperWedgesNothing) {
  // Stored values survive, the stamp is renewed and a waiting reader is released.
  WriteRegistryString(Hive::kLocalMachine, GraphicKey(kExe), L"OpenglVendor", L"Kept");
  const auto helper = Script("exec sleep 600");
  GraphicInfoDetector::Options o;
  o.exe_name = kExe;
  o.prober = [helper](const Ladder& ladder, const std::function<bool()>&) {
    return platform::ProbeOpenGl(ladder, helper, 200);
  };
  GraphicInfoDetector detector(o);
  detector.FetchOpenglInfoAndWait();
  EXPECT_EQ(detector.facts().opengl_vendor, "Kept");
  EXPECT_NE(ReadRegistryQword(Hive::kCurrentUser, DurationKey(), L"FetchOpenglInfo" + kExe, 0), 0u);
}

// A driver that hangs holds a stopped caller only until the next look at its stop, not
// for the helper's whole limit.
TEST_F(GlProbeHelperTest, AStopEndsTheWaitForAHangingHelper) {
  std::atomic<bool> stop{false};
  // The flag flips after 200 ms. Finishing in under half the limit shows that ProbeOpenGl polls
  // the stop predicate instead of waiting out its timeout.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const auto facts = platform::ProbeOpenGl(OpenglCoreLadder(), Script("exec sleep 600"), platform::kGlProbeTimeoutMs,
                                           [&] { return stop.load(); });
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_FALSE(facts.has_value());
  EXPECT_LT(took, std::chrono::milliseconds(platform::kGlProbeTimeoutMs / 2)) << "the stop was not taken";
}

// A helper that never answers (a hung driver) under the product's own limit: it leaves
// its pid in `starts`, one line per start.
class HungHelperTest : public GlProbeHelperTest {
 protected:
  GraphicInfoDetector::Options HungOptions() {
    // The script appends $$ and then execs sleep. exec keeps the pid, so the recorded pid is the
    // pid of the hanging process, which kill(pid, 0) can later look for.
    const auto helper = Script("echo $$ >> '" + starts_.string() + "'\nexec sleep 600");
    GraphicInfoDetector::Options o;
    o.exe_name = kExe;
    o.prober = [helper](const Ladder& ladder, const std::function<bool()>& stopped) {
      // This prober forwards the stop callback, unlike the fixture's fake.
      return platform::ProbeOpenGl(ladder, helper, platform::kGlProbeTimeoutMs, stopped);
    };
    o.dxdiag = [](const std::wstring&) { return false; };
    return o;
  }
  std::vector<pid_t> Starts() const {
    std::vector<pid_t> pids;
    std::ifstream in(starts_);
    // Reads whitespace-separated pids; a missing file gives an empty list.
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }
  bool WaitForStart() const {
    // Polls up to 3000 × 10 ms, that is 30 s, for the helper to record its start.
    for (int i = 0; i < 3000 && Starts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !Starts().empty();
  }
  uint64_t Stamp() const { return ReadRegistryQword(Hive::kCurrentUser, DurationKey(), L"FetchOpenglInfo" + kExe, 0); }

  // machine_ belongs to the base class, so it is built before this member reads its root.
  std::filesystem::path starts_ = machine_.root() / "helper_starts";
};

// Whatever thread probes and whichever of the two calls it makes, a stop from another
// thread ends the helper and both callers at once: the one probing and one that came
// while the probe ran. Neither probes again, and the stamp stays as it was.
TEST_F(HungHelperTest, AStopFromAnotherThreadEndsTheProbeAndEveryWaitOnIt) {
  using Fetch = void (GraphicInfoDetector::*)();
  const std::pair<const char*, Fetch> calls[] = {{"FetchOpenglInfo", &GraphicInfoDetector::FetchOpenglInfo},
                                                 {"FetchOpenglInfoAndWait", &GraphicInfoDetector::FetchOpenglInfoAndWait}};
  for (const auto& [name, fetch] : calls) {
    SCOPED_TRACE(name);
    // Removing the file makes each iteration count only its own helper starts.
    std::filesystem::remove(starts_);
    GraphicInfoDetector detector(HungOptions());
    std::atomic<int> ended{0};
    // fetch = fetch copies the structured binding, because C++17 lambdas cannot capture structured
    // bindings directly.
    std::thread prober([&, fetch = fetch] {
      (detector.*fetch)();
      ++ended;
    });
    // The second caller is started only after the helper has run, so it arrives while the probe is
    // in progress.
    ASSERT_TRUE(WaitForStart());
    std::thread waiter([&, fetch = fetch] {
      (detector.*fetch)();
      ++ended;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After 300 ms neither caller has returned, so both are waiting on the same hung probe.
    EXPECT_EQ(ended.load(), 0) << "a caller did not wait for the running probe";
    const auto stop = std::chrono::steady_clock::now();
    std::thread([&] { detector.Stop(); }).join();
    prober.join();
    waiter.join();
    const auto took = std::chrono::steady_clock::now() - stop;
    // A hang bound only: without the stop both wait out the helper's limit.
    EXPECT_LT(took, std::chrono::milliseconds(platform::kGlProbeTimeoutMs / 2)) << "the stop was not taken";
    EXPECT_TRUE(detector.ready());
    const std::vector<pid_t> pids = Starts();
    ASSERT_EQ(pids.size(), 1u) << "a second probe ran";
    // Signal 0 only tests whether the pid exists; a non-zero result means the helper is gone.
    EXPECT_NE(::kill(pids[0], 0), 0) << "the helper outlived the stop";
    // A probe ended by Stop() writes no stamp, so the value is still the default 0.
    EXPECT_EQ(Stamp(), 0u);
    detector.FetchOpenglInfoAndWait();
    EXPECT_EQ(Starts().size(), 1u) << "a stopped detector probed again";
  }
}

// A stop of the run that comes before the process's detector is made keeps it from
// probing: without it, the missing helper beside this binary is a failed probe that
// renews the stamp.
TEST_F(HungHelperTest, AProcessStopBeforeTheDetectorIsMadeKeepsItFromProbing) {
  // In a process of its own: the process's stop is for good.
  EXPECT_EXIT(
      {
        StopGraphicsDetection();
        GraphicInfoDetector& detector = GraphicInfoDetector::GetInstance();
        detector.FetchOpenglInfoAndWait();
        const uint64_t stamp =
            ReadRegistryQword(Hive::kCurrentUser, DurationKey(), L"FetchOpenglInfo" + detector.exe_name(), 0);
        std::_Exit(detector.ready() && stamp == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A caller whose own thread is stopped (a diagnosis at shutdown) stops waiting for a probe
// another thread runs; the probe goes on for the others.
TEST_F(HungHelperTest, AWaitersOwnStopEndsItsWaitOnly) {
  // The probing thread has no stop scope of its own; only the waiter does.
  GraphicInfoDetector detector(HungOptions());
  std::thread prober([&] { detector.FetchOpenglInfo(); });
  ASSERT_TRUE(WaitForStart());
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    // The waiter's predicate reads stop, which turns true at the flip below.
    HttpStopScope scope([&] { return stop.load(); });
    detector.FetchOpenglInfoAndWait();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  stop = true;
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(platform::kGlProbeTimeoutMs / 2));
  const std::vector<pid_t> pids = Starts();
  ASSERT_EQ(pids.size(), 1u);
  // kill returning 0 means the helper is still alive after the waiter left, so the waiter's stop
  // did not reach the probe.
  EXPECT_EQ(::kill(pids[0], 0), 0) << "the waiter's stop ended the probe of another thread";
  // Stop() ends the hung helper; without it the prober thread would be held until the helper's
  // limit.
  detector.Stop();
  prober.join();
  EXPECT_NE(::kill(pids[0], 0), 0);
}

TEST_F(GlProbeHelperTest, RealProbeOnMesa) {
  // Runs the real helper named by the build macro with no limit or stop argument, and expects the
  // software renderer to grant core 4.5.
  const auto facts = platform::ProbeOpenGl(OpenglCoreLadder(), VELMORO_GLPROBE);
  ASSERT_TRUE(facts.has_value());
  ASSERT_TRUE(facts->core_version.has_value());
  EXPECT_EQ(*facts->core_version, (std::pair{4, 5}));
  ASSERT_TRUE(facts->renderer.has_value());
  EXPECT_NE(facts->renderer->find("llvmpipe"), std::string::npos);

  GraphicInfoDetector::Options o;
  o.exe_name = kExe;
  o.prober = [](const Ladder& ladder, const std::function<bool()>& stopped) {
    return platform::ProbeOpenGl(ladder, VELMORO_GLPROBE, platform::kGlProbeTimeoutMs, stopped);
  };
  GraphicInfoDetector detector(o);
  detector.FetchOpenglInfo();
  const GraphicFacts f = detector.facts();
  EXPECT_EQ(f.opengl_major_version, 4);
  EXPECT_EQ(f.opengl_minor_version, 5);
  EXPECT_EQ(f.opengl_version, "4.5");
  // The stored version text is the cut form, matching opengl_version.
  EXPECT_EQ(ReadRegistryString(Hive::kLocalMachine, GraphicKey(kExe), L"OpenglVersion", L""), L"4.5");
}

}  // namespace
