/*
 * Tests the report parameter builders. InitStaticParams fills a key-to-value map once, and
 * InitVolatileParams fills a key-to-getter map whose getters are called at each report. Fakes()
 * wires every Sources callback to a fixture field, so a test can change the display, memory,
 * graphics or CPUID answers between calls. Evaluate runs each getter once. The tests pin the key
 * sets, the number formatting, the CPU instruction flags from CPUID leaves 1 and 7, live registry
 * reads, the caching of q36 and the physical memory rounding.
 */
#include "env/report_params.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/env/env_fixture.h"

namespace {

using env_testing::EnvTest;

class FakeCpuid : public platform::CpuidSource {
 public:
  std::map<uint32_t, platform::CpuidRegisters> leaves;
  platform::CpuidRegisters Query(uint32_t leaf, uint32_t) const override {
    auto it = leaves.find(leaf);
    // As Intel does for a leaf beyond the highest: the highest leaf's answer.
    if (it == leaves.end()) return leaves.empty() ? platform::CpuidRegisters{} : leaves.rbegin()->second;
    return it->second;
  }
};

// Builds leaf 0 with `highest` as its first register, leaf 1 carrying leaf1_ecx and leaf 7
// carrying leaf7_ebx.
FakeCpuid Cpu(uint32_t highest, uint32_t leaf1_ecx, uint32_t leaf7_ebx) {
  FakeCpuid cpu;
  cpu.leaves[0] = {highest, 0x756e6547, 0x6c65746e, 0x49656e69};  // "GenuineIntel"
  if (highest >= 1) cpu.leaves[1] = {0, 0, leaf1_ecx, 0};
  if (highest >= 7) cpu.leaves[7] = {0, leaf7_ebx, 0, 0};
  else cpu.leaves[highest] = {0, leaf7_ebx, leaf1_ecx, 0};  // what a beyond-range leaf 7 would answer
  return cpu;
}

class ReportParamsTest : public EnvTest {
 protected:
  param::Sources Fakes() {
    param::Sources s;
    s.device_id = [] { return std::string("0123456789abcdef0123456789abcdef"); };
    // Captures the id written back, so a test can check that the guid is stored.
    s.store_device_id = [this](const std::string& id) { stored_id_ = id; };
    s.cpuid = &cpu_;
    s.graphics = [this] { return graphics_; };
    s.security_software_type = [] { return 10010; };
    s.opengl_demo_result = [] { return -10240; };
    s.display = [this] { return display_; };
    s.available_memory = [this] { return memory_; };
    s.power_status = [](PowerStatus&) {};  // unreadable: the record keeps its defaults
    return s;
  }
  std::map<std::string, std::string> Evaluate(const param::Sources& s) {
    param::VolatileParams getters;
    param::InitVolatileParams(getters, s);
    std::map<std::string, std::string> out;
    // Calls each getter once; a getter that reads live state is evaluated at this moment.
    for (const auto& [key, get] : getters) out[key] = get();
    return out;
  }

  // Highest leaf 7 with no feature bits set.
  FakeCpuid cpu_ = Cpu(7, 0, 0);
  GraphicFacts graphics_;
  std::optional<platform::DisplayDescription> display_;
  std::optional<uint64_t> memory_;
  std::string stored_id_;
};

TEST_F(ReportParamsTest, KeySets) {
  param::StaticParams params;
  param::InitStaticParams(params, Fakes());
  std::set<std::string> keys;
  for (const auto& [k, v] : params) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"architecture", "biz_id", "cpu_core_number", "logic_cpu_core_number",
                                         "windows_manufacturer", "guid", "locale", "system_type", "system_version",
                                         "physical_memory", "session_id", "install_source", "cpu_vendor", "cpu_model",
                                         "laptop", "ac_status", "power_strategy", "opengl_demo_enable"}));
  param::VolatileParams getters;
  param::InitVolatileParams(getters, Fakes());
  keys.clear();
  for (const auto& [k, v] : getters) keys.insert(k);
  EXPECT_EQ(keys,
            (std::set<std::string>{
                "main_version", "korrin_version", "applet_version", "velmoro_version", "image_version", "client_type",
                "hyperv_enable", "vt_enable", "media_channel", "exp_id", "dpi", "screen_inch", "resolution", "imei",
                "login_openid", "login_type", "region", "memory_avail_phys", "graphics_type", "graphics_vendor",
                "opengl_version", "graphics_driver_version", "graphics_driver_publish_date", "graphics_card_count",
                "second_graphics_type", "second_graphics_vendor", "second_graphics_driver_version",
                "second_graphics_driver_publish_date", "vdi_disc_type", "vdi_disk_bus_type",
                "cpu_special_instruction", "security_software_type", "q36", "is_system_tray_mode",
                "image_boot_count"}));
}

TEST_F(ReportParamsTest, StaticValues) {
  param::StaticParams params;
  param::InitStaticParams(params, Fakes());
  EXPECT_EQ(params["biz_id"], "Velmoro");
  EXPECT_EQ(params["system_type"], "windows");
  EXPECT_EQ(params["guid"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(stored_id_, params["guid"]);
  // Only the length is pinned.
  EXPECT_EQ(params["session_id"].size(), 36u);
  EXPECT_EQ(params["cpu_vendor"], "Intel");
  EXPECT_EQ(params["laptop"], "0");
  // With the power callback writing nothing, the laptop, ac_status and power_strategy values come
  // from the record's defaults.
  EXPECT_EQ(params["ac_status"], "255");
  EXPECT_EQ(params["power_strategy"], "0");
  // The fake opengl_demo_result is passed through as text.
  EXPECT_EQ(params["opengl_demo_enable"], "-10240");
  EXPECT_EQ(params["install_source"], "");
  EXPECT_FALSE(params["windows_manufacturer"].empty());  // seeded in every new machine
}

TEST_F(ReportParamsTest, Formatting) {
  struct Case {
    const char* name;
    std::optional<platform::DisplayDescription> display;
    std::optional<uint64_t> memory;
    std::map<std::string, std::string> want;
  };
  // dpi is the display dpi over 96 to two places: 120/96 = 1.25. The diagonal goes from mm to
  // inches, to one place: sqrt(344²+194²) ≈ 394.9 mm ≈ 15.5 in. Memory is bytes shifted down by 20
  // and truncated, so 2^20-1 bytes gives 0MB. No display gives 0.00, -1 and 0x0, and no memory
  // figure gives DEFAULT_VALUE.
  const Case cases[] = {
      {"no screen, no memory figure", std::nullopt, std::nullopt,
       {{"dpi", "0.00"}, {"screen_inch", "-1"}, {"resolution", "0x0"}, {"memory_avail_phys", "DEFAULT_VALUE"}}},
      {"laptop screen", platform::DisplayDescription{1920, 1080, 120, 344, 194}, uint64_t{8123} << 20,
       {{"dpi", "1.25"}, {"screen_inch", "15.5"}, {"resolution", "1920x1080"}, {"memory_avail_phys", "8123MB"}}},
      {"plain screen", platform::DisplayDescription{2560, 1440, 96, 597, 336}, (uint64_t{1} << 20) - 1,
       {{"dpi", "1.00"}, {"screen_inch", "27.0"}, {"resolution", "2560x1440"}, {"memory_avail_phys", "0MB"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Fakes lambdas read these fields at each getter call.
    display_ = c.display;
    memory_ = c.memory;
    auto values = Evaluate(Fakes());
    for (const auto& [key, want] : c.want) EXPECT_EQ(values[key], want) << key;
    // These values do not depend on the display or the memory; the two virtualisation values stay
    // empty while nothing is stored in the registry.
    EXPECT_EQ(values["hyperv_enable"], "");
    EXPECT_EQ(values["vt_enable"], "");
    EXPECT_EQ(values["region"], "CN");
    EXPECT_EQ(values["imei"], "");
    EXPECT_EQ(values["security_software_type"], "10010");
    EXPECT_EQ(values["is_system_tray_mode"], "-1");
    EXPECT_EQ(values["image_boot_count"], "0");
    EXPECT_EQ(values["exp_id"], "0");
  }
}

TEST_F(ReportParamsTest, CpuSpecialInstruction) {
  // The expected strings use one decimal digit per feature, with leading zeros dropped: AVX alone
  // is "1", and AVX with AES-NI is "101".
  constexpr uint32_t kAvx = 1u << 28, kAes = 1u << 25, kMovbe = 1u << 22, kAvx2 = 1u << 5;
  struct Case {
    const char* name;
    FakeCpuid cpu;
    const char* want;
  };
  const Case cases[] = {
      {"none", Cpu(7, 0, 0), "0"},
      {"all four", Cpu(0xD, kAvx | kAes | kMovbe, kAvx2), "1111"},
      {"AVX and AES-NI", Cpu(7, kAvx | kAes, 0), "101"},
      {"no leaf 7: its answer is not read", Cpu(5, kAvx, kAvx2 | kAvx), "1"},
      {"no leaf 1", Cpu(0, kAvx, kAvx2), "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cpu_ = c.cpu;
    EXPECT_EQ(Evaluate(Fakes())["cpu_special_instruction"], c.want);
  }
}

TEST_F(ReportParamsTest, RegistryChangesShowInTheNextReport) {
  param::VolatileParams getters;
  param::InitVolatileParams(getters, Fakes());
  const std::wstring product = ProductPaths::GetInstance().GetRegistryKey(0);
  const std::wstring main = ProductPaths::GetInstance().GetRegistryKey(1);
  EXPECT_EQ(getters["main_version"](), "1.0.0.0");
  WriteRegistryString(Hive::kLocalMachine, product, L"Version", L"5.2.1.1001");
  WriteRegistryQword(Hive::kLocalMachine, product, L"HyperVState", 1);
  WriteRegistryQword(Hive::kLocalMachine, product, L"VtState", 0xFFFFFFFFFFFFFFFFull);
  WriteRegistryString(Hive::kCurrentUser, main, L"CurrentDpi", L"1.75");
  WriteRegistryQword(Hive::kCurrentUser, EnvKey(), L"ImageBootCount", 12);
  EXPECT_EQ(getters["main_version"](), "5.2.1.1001");
  EXPECT_EQ(getters["hyperv_enable"](), "1");
  // A VtState with all bits set reads back as -1.
  EXPECT_EQ(getters["vt_enable"](), "-1");
  // A CurrentDpi string under the main key in the current-user hive replaces the value computed
  // from the display.
  EXPECT_EQ(getters["dpi"](), "1.75");
  EXPECT_EQ(getters["image_boot_count"](), "12");
}

TEST_F(ReportParamsTest, GraphicsComeFromTheDetectorAtEachReport) {
  param::VolatileParams getters;
  param::InitVolatileParams(getters, Fakes());
  // Each graphics getter calls the graphics source anew, so edits made after InitVolatileParams
  // show.
  graphics_.graphic_card_count = 1;
  EXPECT_EQ(getters["graphics_card_count"](), "1");
  graphics_.opengl_renderer = "llvmpipe";
  graphics_.vendor_class = "UNKNOWN";
  graphics_.second_gc_vendor = " NVIDIA";
  graphics_.graphic_card_count = 2;
  EXPECT_EQ(getters["graphics_type"](), "llvmpipe");
  EXPECT_EQ(getters["graphics_vendor"](), "UNKNOWN");
  // The vendor text is passed on verbatim, leading space included.
  EXPECT_EQ(getters["second_graphics_vendor"](), " NVIDIA");
  EXPECT_EQ(getters["graphics_card_count"](), "2");
}

TEST_F(ReportParamsTest, Q36IsAskedAgainWhileEmpty) {
  int asks = 0;
  param::Sources s = Fakes();
  s.tamsil_id = [&asks] {
    ++asks;
    // Returns empty for the first two asks and "ID-3" on the third.
    return asks < 3 ? std::string() : "ID-" + std::to_string(asks);
  };
  param::VolatileParams getters;
  param::InitVolatileParams(getters, s);
  EXPECT_EQ(getters["q36"](), "");
  EXPECT_EQ(getters["q36"](), "");
  EXPECT_EQ(getters["q36"](), "ID-3");
  EXPECT_EQ(getters["q36"](), "ID-3");
  // Once non-empty, the value is kept: the fourth read did not ask again.
  EXPECT_EQ(asks, 3);
}

// A nonzero first figure divided by 2^20 gives the GiB value: 16777216 gives 16. A missing or zero
// one falls back to bytes, rounded up to whole GiB. So 17045651456 B (about 15.9 GiB) gives 16,
// and one byte over 16 GiB gives 17.
TEST(PhysicalMemoryTest, Rounding) {
  EXPECT_EQ(param::PhysicalMemoryGib(16777216, 0), "16");
  EXPECT_EQ(param::PhysicalMemoryGib(std::nullopt, 17045651456ull), "16");
  EXPECT_EQ(param::PhysicalMemoryGib(0, uint64_t{16} << 30), "16");
  EXPECT_EQ(param::PhysicalMemoryGib(std::nullopt, (uint64_t{16} << 30) + 1), "17");
}

}  // namespace
