// The report SDK's client interface: the parameters every event carries, the device id
// shared by the processes of one executable, the debug switch, the settings file behind
// "A100", the executable's exports, and events on their way to the collector stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "marlet_sdk/src/report/client/marlet_client.h"
#include "marlet_sdk/src/report/machine_id/seq_id_generator.h"
#include "marlet_sdk/src/report/settings/settings_store.h"
#include "marlet_sdk/src/report/transport/transport_mgr.h"
#include "marlet_sdk/src/report/utils/marletutils.h"
#include "platform/codepage.h"
#include "platform/named_objects.h"
#include "platform/text.h"
#include "report/report.h"
#include "tests/marlet/transport_test_util.h"
#include "tests/support/installer_services.h"
#include "tests/support/service_process.h"
#include "platform/host_path.h"

using namespace marlet_test;
namespace fs = std::filesystem;

namespace {

// Bounds on the waits, a few times what they take on a busy machine: a child run from start
// to exit, and events on their way through the collector stand-in (stored ones wait for
// the store's first load).
constexpr std::chrono::seconds kChildBound(30);
constexpr std::chrono::seconds kDeliveryBound(30);

struct Exposed : MarletClient {
  using MarletClient::PrepareParams;
};

constexpr char kCode[] = "velmoro_client_event";

// Two lowercase hex digits per byte; the three-character buffer holds both digits and the
// terminator. For example {0x00, 0x11} gives "0011".
std::string Hex(const uint8_t* b, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", b[i]);
    out += two;
  }
  return out;
}

// "KEY=value" lines of a child's output.
std::multimap<std::string, std::string> Lines(const std::string& output) {
  // A line is kept only if its '=' is past the first character and any space comes after the '='.
  // find returns npos when there is no space, and npos is larger than any position, so "ID=abc"
  // gives ("ID", "abc") while "[ RUN ] a=b" is skipped. The multimap keeps repeated keys, such as
  // the two A100 lines.
  std::multimap<std::string, std::string> out;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && eq > 0 && line.find(' ') > eq) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// Clears the client and the settings both on construction and on destruction, so each test starts
// with no common parameters, seq at 0 and fresh log numbers, under the test app key.
class Client : public TransportFixture {
 protected:
  Client() {
    Marlet::ResetClientForTesting();
    ResetSettingsForTesting();
    Configure([](MarletConfig& c) { c.app_key = kAppKey; });
  }
  ~Client() override {
    Marlet::ResetClientForTesting();
    ResetSettingsForTesting();
    // Sets the ANSI code page back to 936, because Utf8RepairTable switches it case by case.
    platform::SetAnsiCodePage(936);
  }

  // Returns an empty map when the child could not be started. Otherwise it expects an exit within
  // kChildBound with code 0 and parses the captured output.
  std::multimap<std::string, std::string> RunChild(const std::string& mode,
                                                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
    auto child = StartChild(mode, env);
    if (!child) return {};
    EXPECT_TRUE(ExitsWithin(child, kChildBound, "the child in mode " + mode));
    EXPECT_EQ(child->exit_code(), 0u) << child->output();
    return Lines(child->output());
  }
  std::string ChildId(const std::string& output) {
    const auto lines = Lines(output);
    // An empty string when the child printed no ID line.
    return lines.count("ID") ? lines.find("ID")->second : "";
  }
  std::wstring Roaming() { return machine_.machine().KnownFolderPath(platform::KnownFolder::kRoamingAppData); }
  // The id the machine-id generator gives on this machine root (made once, then kept in
  // its profile file, so every process of the root agrees with it).
  std::string MachineId() {
    // Runs the generator directly and hex-encodes its 16 bytes, so the result can be compared with
    // the 32-character device id.
    uint8_t id[16] = {};
    SentrixMacID::CSeqIDGenerator().Generate(id);
    return Hex(id, 16);
  }
  // Opens the shared device slot by name on first use and keeps it open in slot_ for the fixture's
  // lifetime. The tests read a 32-bit state word at offset 0 and the 16 id bytes at offset 16.
  uint8_t* Slot() {
    if (!slot_.data()) {
      EXPECT_TRUE(slot_.Open(Marlet::DeviceSlotName(), Marlet::kDeviceSlotSize));
    }
    return static_cast<uint8_t*>(slot_.data());
  }
  // The state word is read and written through atomic_ref because child processes change it in the
  // same shared memory while the test reads it.
  uint32_t SlotState() { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(Slot())).load(); }
  void SetSlotState(uint32_t state) { std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(Slot())).store(state); }

  platform::kobj::SharedMemory slot_;
};

// Runs one case per row, giving the order in which PrepareParams picks a key's value. A getter
// beats everything else. The fixed keys (seq, A3, event_code, report_count, platform) beat common
// parameters. Common parameters beat the event's own.
TEST_F(Client, PrecedenceTable) {
  const std::string id = MarletClient::MarletDeviceId();
  struct Case {
    const char* name;
    Marlet::ParamMap event, common;
    std::map<std::string, std::string> getters;
    std::string key, want;
  } cases[] = {
      {"event only", {{"k", "e"}}, {}, {}, "k", "e"},
      {"common over event", {{"k", "e"}}, {{"k", "c"}}, {}, "k", "c"},
      {"common beside event", {{"k", "e"}}, {{"j", "c"}}, {}, "k", "e"},
      {"seq over event", {{"seq", "e"}}, {}, {}, "seq", "0"},
      {"A3 over common", {}, {{"A3", "mine"}}, {}, "A3", id},
      {"A3 over event", {{"A3", "e"}}, {}, {}, "A3", id},
      {"event_code over both", {{"event_code", "e"}}, {{"event_code", "c"}}, {}, "event_code", kCode},
      {"report_count over event", {{"report_count", "7"}}, {}, {}, "report_count", "0"},
      {"platform over common", {}, {{"platform", "linux"}}, {}, "platform", "win"},
      {"getter over common", {{"k", "e"}}, {{"k", "c"}}, {{"k", "g"}}, "k", "g"},
      {"getter over seq", {}, {}, {{"seq", "g"}}, "seq", "g"},
      {"getter over A3", {}, {{"A3", "mine"}}, {{"A3", "g"}}, "A3", "g"},
      {"A50 is the device id under an A3 getter", {}, {}, {{"A3", "g"}}, "A50", id},
      {"empty getter", {{"k", "e"}}, {}, {{"k", ""}}, "k", ""},
  };
  for (const auto& c : cases) {
    // Reset for each row so seq restarts at 0 and no common parameter or getter from an earlier
    // row is left over.
    Marlet::ResetClientForTesting();
    MarletClient::set_common_params(c.common);
    MarletClient::GetterMap getters;
    // Each getter returns the value it captured, so the "empty getter" row checks that an empty
    // result still wins over the event's "e".
    for (const auto& [key, value] : c.getters) getters[key] = [value] { return value; };
    MarletClient::set_common_param_getters(getters);
    const auto params = Exposed::PrepareParams(kCode, c.event, 1700000000123);
    ASSERT_TRUE(params.count(c.key)) << c.name;
    EXPECT_EQ(params.at(c.key), c.want) << c.name;
  }
}

// Without an A3 of the caller's, set_common_params adds the device id as A3. A later call merges
// new keys in and leaves the existing ones in place.
TEST_F(Client, CommonParamsKeepTheCallersA3AndAddTheDeviceIdOtherwise) {
  MarletClient::set_common_params({{"x", "1"}});
  EXPECT_EQ(MarletClient::common_params(), (Marlet::ParamMap{{"x", "1"}, {"A3", MarletClient::MarletDeviceId()}}));
  Marlet::ResetClientForTesting();
  MarletClient::set_common_params({{"A3", "mine"}});
  MarletClient::set_common_params({{"y", "2"}});  // merges; keeps what is there
  EXPECT_EQ(MarletClient::common_params(), (Marlet::ParamMap{{"A3", "mine"}, {"y", "2"}}));
}

// A88 is read from the timestamp in the [seq_time] section of the PexoConfig ini under roaming app
// data, and the last check shows the file is left byte for byte as written. A34 repeats
// event_time. log_id is copied from the result because it is random; its shape is checked in
// LogIdShape.
TEST_F(Client, FixedKeysOfOneEvent) {
  const fs::path pexo = platform::ToHostPath(machine_.machine(), Roaming() + L"\\Obrisk\\PexoConfig\\VELMORO0TEST0KEY.ini");
  fs::create_directories(pexo.parent_path());
  std::ofstream(pexo, std::ios::binary) << "[seq_time]\r\ntimestamp=1699999999\r\n";
  const auto p = Exposed::PrepareParams(kCode, {{"mine", "v"}}, 1700000000123);
  const std::string id = MarletClient::MarletDeviceId();
  const Marlet::ParamMap want = {{"mine", "v"},
                                 {"event_time", "1700000000123"},
                                 {"event_code", kCode},
                                 {"seq", "0"},
                                 {"log_version", "1.1.2.3"},
                                 {"log_id", p.count("log_id") ? p.at("log_id") : ""},
                                 {"report_count", "0"},
                                 {"platform", "win"},
                                 {"A3", id},
                                 {"A34", "1700000000123"},
                                 {"A99", "Y"},
                                 {"A100", "1"},
                                 {"A50", id},
                                 {"A67", "marlet_client_test"},
                                 {"A88", "1699999999"}};
  EXPECT_EQ(p, want);
  EXPECT_EQ(std::string(testing_support::ReadFile(pexo)), "[seq_time]\r\ntimestamp=1699999999\r\n");
}

TEST_F(Client, SeqIsUniqueAcrossThreadsAndStartsAtZero) {
  // The first call after the fixture's reset gets "0". The threads' 8 × 40 = 320 calls must then
  // yield exactly "1" to "320": any duplicate or gap makes the sets differ.
  EXPECT_EQ(Exposed::PrepareParams(kCode, {}, 1).at("seq"), "0");
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) seen[t].push_back(Exposed::PrepareParams(kCode, {}, 1).at("seq"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : seen) all.insert(list.begin(), list.end());
  std::set<std::string> want;
  for (int i = 1; i <= kThreads * kEach; ++i) want.insert(std::to_string(i));
  EXPECT_EQ(all, want);
}

TEST_F(Client, LogIdShape) {
  // An uppercase version-4 UUID shape: "4" starts the third group and one of 8, 9, A, B starts the
  // fourth. The set checks that 50 calls give 50 distinct ids.
  const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = Exposed::PrepareParams(kCode, {}, 1).at("log_id");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
}

// A string that is not valid UTF-8 is read in the current ANSI code page and converted. Valid
// UTF-8, including ASCII and empty strings, passes unchanged. A code page that cannot convert
// gives the literal "Invalid UTF-8 String". The same holds for common parameters, event parameters
// and getter results.
TEST_F(Client, Utf8RepairTable) {
  struct Case {
    uint32_t code_page;
    std::string in, want;
  } cases[] = {
      {936, "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},  // GBK for the two characters of "hello"
      {936, "plain", "plain"},
      {936, "\xE4\xBD\xA0", "\xE4\xBD\xA0"},  // already UTF-8
      {936, "", ""},
      {1252, "caf\xE9", "caf\xC3\xA9"},
      {54321, "caf\xE9", "Invalid UTF-8 String"},  // no such code page
  };
  for (const auto& c : cases) {
    // The code page is switched before the reset, so the common parameters set next are converted
    // under it.
    platform::SetAnsiCodePage(c.code_page);
    Marlet::ResetClientForTesting();
    MarletClient::set_common_params({{"common", c.in}});
    MarletClient::set_common_param_getters({{"getter", [&] { return c.in; }}});
    const auto p = Exposed::PrepareParams(kCode, {{"event", c.in}}, 1);
    // The stored common parameters are already converted by set_common_params, not only the
    // prepared event.
    EXPECT_EQ(MarletClient::common_params().at("common"), c.want) << c.in;
    EXPECT_EQ(p.at("common"), c.want) << c.in;
    EXPECT_EQ(p.at("event"), c.want) << c.in;
    EXPECT_EQ(p.at("getter"), c.want) << c.in;
  }
}

// Comparing addresses shows that every call returns a reference to one stored string. Its value is
// the generator's 16 bytes in lowercase hex, and the slot holds the same bytes in its ready state.
TEST_F(Client, DeviceIdIsMadeOnceAndEqualForEveryCall) {
  const std::string& first = MarletClient::MarletDeviceId();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
  EXPECT_EQ(&MarletClient::MarletDeviceId(), &first);
  EXPECT_EQ(first, MachineId());
  EXPECT_EQ(SlotState(), Marlet::kSlotReady);
  EXPECT_EQ(Hex(Slot() + 16, 16), first);
}

TEST_F(Client, ProcessesOfOneExecutableShareTheSlot) {
  const std::string machine_id = MachineId();
  // The fixture opened the slot before any child, so it starts empty and the three concurrent
  // children race to fill it.
  ASSERT_EQ(SlotState(), Marlet::kSlotEmpty);  // this test opened it first
  std::vector<std::unique_ptr<platform::ChildProcess>> children;
  for (int i = 0; i < 3; ++i) children.push_back(StartChild("device-id"));
  for (auto& child : children) {
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(child->Wait(120000), platform::ProcessWait::kExited);
    ASSERT_EQ(child->exit_code(), 0u) << child->output();
    EXPECT_EQ(ChildId(child->output()), machine_id);
  }
  EXPECT_EQ(SlotState(), Marlet::kSlotReady);
  EXPECT_EQ(Hex(Slot() + 16, 16), machine_id);

  // A ready slot is read, never made again: a child takes whatever it holds.
  for (int i = 0; i < 16; ++i) Slot()[16 + i] = static_cast<uint8_t>(i * 0x11);
  EXPECT_EQ(RunChild("device-id").find("ID")->second, "00112233445566778899aabbccddeeff");
}

TEST_F(Client, StaleFillingStateIsTakenOver) {
  const std::string machine_id = MachineId();
  // A slot left in the filling state must not block a later process: the child fills it again with
  // the machine id and marks it ready.
  SetSlotState(Marlet::kSlotFilling);  // as a filler that died
  const auto lines = RunChild("device-id");
  ASSERT_TRUE(lines.count("ID"));
  EXPECT_EQ(lines.find("ID")->second, machine_id);
  EXPECT_EQ(SlotState(), Marlet::kSlotReady);
  EXPECT_EQ(Hex(Slot() + 16, 16), machine_id);
}

// With MARLET_CHILD_DEBUG=1 the child's app key becomes kDebugAppKey in both the live and the kept
// config, and the ini path follows the key. The init lines appear in the log only in debug.
TEST_F(Client, DebugSwitchTable) {
  struct Case {
    bool debug;
    std::string key;
    bool init_line;
  } cases[] = {{true, Marlet::kDebugAppKey, true}, {false, kAppKey, false}};
  ASSERT_STRNE(Marlet::kDebugAppKey, kAppKey);
  ASSERT_TRUE(std::regex_match(std::string(Marlet::kDebugAppKey), std::regex("[0-9A-Z]{16}")));
  for (const auto& c : cases) {
    const fs::path log = platform::ToHostPath(machine_.machine(), kLogFolder) / "marlet_report.log";
    // Removed before each row, so a log written by the debug row cannot satisfy or fail the
    // non-debug row.
    fs::remove(log);
    const auto lines = RunChild("init", {{"MARLET_CHILD_DEBUG", c.debug ? "1" : "0"}});
    ASSERT_TRUE(lines.count("KEY")) << c.debug;
    EXPECT_EQ(lines.find("KEY")->second, c.key);
    EXPECT_EQ(lines.find("KEPT")->second, c.key);
    EXPECT_EQ(lines.find("INI")->second,
              utils::Utf16ToUtf8(Roaming().c_str(), -1) + "\\Obrisk\\MarletConfig\\" + c.key + ".ini");
    const std::string text = fs::exists(log) ? testing_support::ReadFile(log) : "";
    EXPECT_EQ(text.find("sdk init debug:true, db path:C:\\Apps\\Report\\db") != std::string::npos, c.init_line)
        << text;
    EXPECT_EQ(text.find("MarletClient::InitSDK") != std::string::npos, c.init_line);
  }
}

TEST_F(Client, LogNumberGrowsAcrossRuns) {
  const auto first = RunChild("prepare");
  const auto second = RunChild("prepare");
  auto values = [](const std::multimap<std::string, std::string>& lines) {
    std::vector<std::string> out;
    // equal_range of a multimap keeps equal keys in insertion order, so the values come out in the
    // order the child printed them.
    for (auto [it, end] = lines.equal_range("A100"); it != end; ++it) out.push_back(it->second);
    return out;
  };
  EXPECT_EQ(values(first), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(values(second), (std::vector<std::string>{"3", "4"}));
  const fs::path ini = platform::ToHostPath(machine_.machine(), Roaming() + L"\\Obrisk\\MarletConfig\\VELMORO0TEST0KEY.ini");
  // The count persists in the ini's logid under the [marlet_client_test] section, which after four
  // numbers holds 4.
  EXPECT_EQ(testing_support::ReadFile(ini), "[marlet_client_test]\r\nlogid=4\r\n");
}

// Kept events take their log numbers ("A100") from the same count as reported ones: one
// each, after the events reported before them and before those reported after, as their
// "seq" runs. Read from the store's rows by the sqlite3 tool.
TEST_F(Client, KeptEventsContinueTheLogNumbers) {
  // Nothing is sent: every event stays in the store.
  const auto lines = RunChild("keep", {{Marlet::kReportHostVariable, "127.0.0.1:1"}});
  ASSERT_TRUE(lines.count("KEPT"));
  // Keep's return value, printed by the child: all four kept events were accepted.
  EXPECT_EQ(lines.find("KEPT")->second, "4");
  const auto rows =
      SqliteRows(DbFile(), "SELECT event_code, CAST(event_content AS TEXT) AS content FROM marlet_events");
  // Keyed by seq so the rows are checked in seq order whatever order sqlite returns them in. A
  // failed emplace means two rows share a seq.
  std::map<long long, std::pair<std::string, std::string>> by_seq;  // seq: event code, A100
  for (const auto& row : rows) {
    const auto content = nlohmann::json::parse(row["content"].get<std::string>());
    EXPECT_TRUE(by_seq.emplace(std::stoll(content["seq"].get<std::string>()),
                               std::make_pair(row["event_code"].get<std::string>(), content["A100"].get<std::string>()))
                    .second)
        << row.dump();
  }
  // The order the child produced them in: three reported, four kept, two reported. That is nine
  // events with seq 0 to 8 and A100 1 to 9.
  const std::vector<std::string> codes = {"velmoro_client_before", "velmoro_client_before", "velmoro_client_before",
                                          "velmoro_client_kept",   "velmoro_client_kept",   "velmoro_client_kept",
                                          "velmoro_client_kept",   "velmoro_client_after",  "velmoro_client_after"};
  ASSERT_EQ(by_seq.size(), codes.size()) << rows.dump();
  long long seq = 0;
  for (const auto& [got_seq, value] : by_seq) {
    EXPECT_EQ(got_seq, seq);
    EXPECT_EQ(value.first, codes[static_cast<size_t>(seq)]) << "seq " << seq;
    EXPECT_EQ(value.second, std::to_string(seq + 1)) << "the log number of seq " << seq << " (" << value.first << ")";
    ++seq;
  }
  const fs::path ini = platform::ToHostPath(machine_.machine(), Roaming() + L"\\Obrisk\\MarletConfig\\VELMORO0TEST0KEY.ini");
  // logid ends at 9, the number of events counted across reported and kept ones.
  EXPECT_EQ(testing_support::ReadFile(ini), "[marlet_client_test]\r\nlogid=9\r\n");
}

// Lists the executable's defined dynamic symbols with nm, demangled (-DC). Each entry must appear
// as text in that listing; " T " marks a symbol in the text (code) section. "> const&,
// Marlet::RequestPriority)" matches the end of Report's signature.
TEST_F(Client, ExecutableExportsTheClient) {
  const fs::path exe = testing_support::BuildDir() / "VelmoroInstaller.exe";
  ASSERT_TRUE(fs::exists(exe));
  platform::StartOptions options;
  options.capture_output = true;
  uint32_t error = 0;
  auto nm = platform::ChildProcess::StartHost({"/usr/bin/nm", "-DC", "--defined-only", exe.string()}, options, &error);
  ASSERT_NE(nm, nullptr) << error;
  ASSERT_EQ(nm->Wait(120000), platform::ProcessWait::kExited);
  ASSERT_EQ(nm->exit_code(), 0u);
  const std::string symbols = nm->output();
  for (const char* name :
       {" T MarletClient::InitSDK(MarletConfig const&)", " T MarletClient::UninitSDK()",
        " T MarletClient::set_common_params(std::map<", " T MarletClient::common_params[abi:cxx11]()",
        " T MarletClient::set_common_param_getters(std::map<", " T MarletClient::common_param_getters[abi:cxx11]()",
        " T MarletClient::config()", " T MarletClient::Report(std::__cxx11::basic_string<",
        "> const&, Marlet::RequestPriority)", " T MarletClient::MarletDeviceId[abi:cxx11]()",
        " T MarletClient::PrepareParams(std::__cxx11::basic_string<"}) {
    EXPECT_NE(symbols.find(name), std::string::npos) << name;
  }
}

class ClientDelivery : public Client {
 protected:
  int64_t StoredRows() {
    // -1 when the store's database file does not exist yet, which differs from an existing store
    // with no rows.
    if (!fs::exists(DbFile())) return -1;
    return SqliteRows(DbFile(), "SELECT COUNT(*) AS n FROM marlet_events")[0]["n"];
  }
  // A multiset, so an event delivered twice shows up as a count of two.
  static std::multiset<std::string> Codes(const nlohmann::json& events) {
    std::multiset<std::string> out;
    for (const auto& e : events) out.insert(e["event_code"].get<std::string>());
    return out;
  }
};

TEST_F(ClientDelivery, EventsReachTheCollectorAndAnEmptyCodeIsDropped) {
  testing_support::ServiceProcess service({.collector = true});
  // The child stays until its events are seen: delivery while it runs is what this checks,
  // not the short exchanges left to a process on its way out (a loaded machine may miss those,
  // and the events then wait in the store for the next run).
  auto child = StartChild("report", {{Marlet::kPublicKeyVariable, service.CollectorKeyVariable()},
                                     {Marlet::kReportHostVariable, service.CollectorHost()},
                                     {"MARLET_CHILD_UNTIL", Signal("seen").string()}});
  ASSERT_NE(child, nullptr);
  // The result is kept rather than asserted at once, so the signal file is still written and the
  // child still ends when delivery times out.
  const bool delivered = Within(kDeliveryBound, "the child's two events at the collector",
                                [&] { return service.CollectorEvents().size() >= 2; });
  // Creating this file ends the child's wait on MARLET_CHILD_UNTIL.
  std::ofstream(Signal("seen")) << "1";
  ASSERT_TRUE(ExitsWithin(child, kChildBound, "the child, told to end"));
  EXPECT_EQ(child->exit_code(), 0u) << child->output();
  ASSERT_TRUE(delivered);
  const auto lines = Lines(child->output());
  ASSERT_TRUE(lines.count("ID"));
  const auto events = service.CollectorEvents();
  EXPECT_EQ(Codes(events), (std::multiset<std::string>{"velmoro_client_a", "velmoro_client_b"}));
  for (const auto& e : events) {
    const auto& p = e["params"];
    EXPECT_EQ(e["app_key"], kAppKey);
    EXPECT_EQ(p["A3"], lines.find("ID")->second);
    EXPECT_EQ(p["common"], "1");
    // a gets seq 0 and b gets seq 1: the dropped empty-code report between them took no seq
    // number.
    EXPECT_EQ(p["seq"], e["event_code"] == "velmoro_client_a" ? "0" : "1");
    EXPECT_EQ(p["event_time"], e["event_time"].is_string() ? e["event_time"].get<std::string>()
                                                           : std::to_string(e["event_time"].get<int64_t>()));
    if (e["event_code"] == "velmoro_client_a") {
      EXPECT_EQ(p["p"], "x");
    }
  }
  // Zero rows: every event the child reported was sent while it ran, and none was left in the
  // store.
  EXPECT_EQ(StoredRows(), 0);
}

TEST_F(ClientDelivery, UnpackedRequestIsStoredAndSentByALaterRun) {
  const fs::path junk = machine_.root() / "junk.pem";
  std::ofstream(junk) << "not a key";
  testing_support::ServiceProcess service({.collector = true});
  // The key variable points at a file holding no key, so the request cannot be packed: nothing is
  // sent and both events stay in the store.
  RunChild("report", {{Marlet::kPublicKeyVariable, platform::WideToUtf8(platform::ToWindowsPath(machine_.machine(), junk))},
                      {Marlet::kReportHostVariable, service.CollectorHost()}});
  EXPECT_EQ(service.CollectorEvents().size(), 0u);
  const auto rows = SqliteRows(DbFile(), "SELECT event_code FROM marlet_events ORDER BY event_code");
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["event_code"], "velmoro_client_a");
  EXPECT_EQ(rows[1]["event_code"], "velmoro_client_b");

  // A later run with a usable key sends its own events and the stored ones.
  auto later = StartChild("report", {{Marlet::kPublicKeyVariable, service.CollectorKeyVariable()},
                                     {Marlet::kReportHostVariable, service.CollectorHost()},
                                     {"MARLET_CHILD_UNTIL", Signal("seen").string()}});
  ASSERT_NE(later, nullptr);
  // Both conditions are needed: four events means the stored pair was sent besides the later run's
  // own, and zero rows means the store was emptied.
  const auto all = Within(kDeliveryBound, "both runs' events at the collector and an empty store",
                          [&] { return service.CollectorEvents().size() >= 4 && StoredRows() == 0; });
  std::ofstream(Signal("seen")) << "1";
  ASSERT_TRUE(ExitsWithin(later, kChildBound, "the later run, told to end"));
  EXPECT_EQ(later->exit_code(), 0u) << later->output();
  ASSERT_TRUE(all);
  EXPECT_EQ(Codes(service.CollectorEvents()), (std::multiset<std::string>{"velmoro_client_a", "velmoro_client_a",
                                                                          "velmoro_client_b", "velmoro_client_b"}));
}

// Events handed to the installer's report queue from two threads in bursts, some with the
// installer's common parameters, some without: the SDK numbers them ("seq") in the order
// handed in, with no gap, and each reaches the collector once.
TEST_F(ClientDelivery, EventsFromTwoThreadsAreNumberedInTheOrderHandedIn) {
  testing_support::ServiceProcess service({.collector = true});
  UseCollector(service);
  auto& reporter = velmoro_report::Reporter::GetInstance();
  reporter.ResetForTesting();
  reporter.SetSdkForTesting({});
  reporter.Init(Marlet::KeptConfig(), {{"common", "1"}}, {});
  constexpr int kBursts = 6, kBurst = 40;
  std::mutex order;  // makes "handed in" one order across the threads
  int next = 0;
  auto hand_in = [&](bool with_common) {
    for (int b = 0; b < kBursts; ++b) {
      for (int i = 0; i < kBurst; ++i) {
        std::lock_guard lock(order);
        const std::string n = std::to_string(next++);
        if (with_common) {
          ReportWithCommonParams("velmoro_order_common", {{"n", n}});
        } else {
          reporter.Report("velmoro_order_own", {{"n", n}});
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  std::thread a(hand_in, false), b(hand_in, true);
  a.join();
  b.join();
  constexpr size_t kEvents = 2 * kBursts * kBurst;
  // A 90-second bound for all 480 events.
  const bool all = Within(std::chrono::seconds(90), std::to_string(kEvents) + " events at the collector",
                          [&] { return service.CollectorEvents().size() >= kEvents; });
  reporter.StopBy(std::chrono::steady_clock::time_point::max());
  TransportMgr::GetInstance().Stop();
  ASSERT_TRUE(all) << service.CollectorEvents().size() << " arrived";
  std::map<long long, nlohmann::json> by_seq;
  for (const auto& e : service.CollectorEvents()) {
    const auto& p = e["params"];
    ASSERT_TRUE(p.contains("seq") && p.contains("n")) << e.dump();
    EXPECT_TRUE(by_seq.emplace(std::stoll(p["seq"].get<std::string>()), p).second) << "seq sent twice: " << e.dump();
  }
  ASSERT_EQ(by_seq.size(), kEvents);
  // Starts at the lowest seq. i is the event's position from there, and the n it carries must
  // equal i.
  long long expected_seq = by_seq.begin()->first;
  int mismatches = 0;
  std::string first_mismatch;
  for (const auto& [seq, p] : by_seq) {
    const long long i = expected_seq - by_seq.begin()->first;
    EXPECT_EQ(seq, expected_seq) << "a gap in seq";
    // Every mismatch is counted but only the first is described, to keep the failure message
    // short.
    if (p["n"] != std::to_string(i)) {
      if (!mismatches++) first_mismatch = "seq " + std::to_string(seq) + " carries the event handed in as " +
                                          p["n"].get<std::string>() + ", expected " + std::to_string(i);
    }
    // Only the events handed in with common parameters carry installer_version.
    EXPECT_EQ(p["event_code"] == "velmoro_order_common", p.contains("installer_version")) << seq;
    ++expected_seq;
  }
  EXPECT_EQ(mismatches, 0) << "the SDK's order differs from the order handed in: " << first_mismatch;
  // The first event handed in got seq 0.
  EXPECT_EQ(by_seq.begin()->first, 0);
}

// The installer itself: its events travel through the queue, the SDK and the transport to
// the collector, under the installer's app key and device id.
TEST(InstallerReports, EventsOfARunReachTheCollector) {
  testing_support::UseServiceStandIn();
  testing_support::TempDir root;
  testing_support::ServiceProcess service({.collector = true});
  const std::string exe = (testing_support::BuildDir() / "VelmoroInstaller.exe").string();
  const std::vector<std::pair<std::string, std::string>> env = {
      {"VELMORO_MACHINE_ROOT", root.path().string()},
      {Marlet::kReportHostVariable, service.CollectorHost()},
      {Marlet::kPublicKeyVariable, service.CollectorKeyVariable()}};
  // The variables are set in this process only around StartHost so the installer inherits them,
  // then put back. One that was unset or empty before is removed.
  std::vector<std::pair<std::string, std::string>> saved;
  for (const auto& [name, value] : env) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? old : "");
    setenv(name.c_str(), value.c_str(), 1);
  }
  platform::StartOptions options;
  options.capture_output = true;
  uint32_t error = 0;
  // Runs the built installer in mode 2 with self-update disabled, on a temporary machine root.
  auto run = platform::ChildProcess::StartHost({exe, "--mode", "2", "--disable-self-update=1"}, options, &error);
  for (const auto& [name, value] : saved) {
    if (value.empty()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ASSERT_NE(run, nullptr) << error;
  ASSERT_EQ(run->Wait(180000), platform::ProcessWait::kExited);
  EXPECT_EQ(run->exit_code(), 0u) << run->output();
  // Events may still arrive after the installer exits, so this waits up to 10 seconds for the
  // first one.
  ASSERT_TRUE(Eventually([&] { return service.CollectorEvents().size() >= 1; }, std::chrono::seconds(10)));
  std::set<std::string> codes, seqs, devices;
  for (const auto& e : service.CollectorEvents()) {
    EXPECT_EQ(e["app_key"], kReportAppKey);
    codes.insert(e["event_code"].get<std::string>());
    seqs.insert(e["params"]["seq"].get<std::string>());
    devices.insert(e["params"]["A3"].get<std::string>());
  }
  // Every event must carry the installer's app key and one single 32-character lowercase hex
  // device id, and one of them must carry seq 0.
  EXPECT_TRUE(seqs.count("0"));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(std::regex_match(*devices.begin(), std::regex("[0-9a-f]{32}")));
  // The event count and codes are printed for information only; nothing asserts on them.
  std::printf("installer events: %zu (", service.CollectorEvents().size());
  for (const auto& c : codes) std::printf(" %s", c.c_str());
  std::printf(" )\n");
}

}  // namespace
