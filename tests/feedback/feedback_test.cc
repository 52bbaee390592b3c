// The feedback actions: the diagnosis throttle and upload, the clipboard text, the
// group link and the forum page's address.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "src/tool/recall.h"
#include "common/machine_probes.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "common/win_util.h"
#include "platform/clipboard.h"
#include "platform/clipboard_host.h"
#include "platform/system_info.h"
#include "config/global_config.h"
#include "src/tool/feedback.h"
#include "tests/feedback/feedback_fixture.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace feedback_test {
namespace {

// Builds the remote path that an upload of the archive stamped `ticks` must land at. The date
// folders are fixed to kNoon's local date, so every tick value passed here must fall on that same
// day. The archive is named by the raw tick count: kNoon + 61 * kSecond names a file 610000000
// ticks past kNoon's.
std::string ExpectedPath(const std::string& device_id, int64_t ticks) {
  return "velmoro/diagnosis/2026/12/12/" + device_id + "/" + std::to_string(ticks) + ".7z";
}

// Three lines (path, then channel, then codes) with no trailing newline. The channel is passed as
// text: "2000" where the test writes no ChannelId, and "4294967295" where it writes 0xFFFFFFFF.
std::string ExpectedClipboard(const std::string& path, const std::string& channel, const std::string& codes) {
  return "Diagnosis Path: " + path + "\nChannel Id: " + channel + "\n" + codes;
}

// Both requests fall inside the throttle's sixty-second window. The second one starts no upload
// and names the first one's archive, stamped kNoon. The link still opens both times, so the
// browser log holds it twice.
TEST_F(FeedbackTest, TwoRequestsThirtySecondsApartMakeOneUploadThatBothCopiesName) {
  const std::string link = "https://kiwa.example/join?group_code=42";
  JoinKiwaGroup(link, true);
  const auto first = ClipboardText();
  // This is inside the window, whose edge ThrottleEdge places at exactly 60 * kSecond.
  now += 30 * kSecond;
  JoinKiwaGroup(link, true);
  const auto second = ClipboardText();

  ASSERT_EQ(DeviceId().size(), 32u);
  const std::string path = ExpectedPath(DeviceId(), kNoon);
  // UploadedPaths waits for every started upload to end, so a multiset of one proves the second
  // request made no upload of its own.
  EXPECT_EQ(UploadedPaths(), std::multiset<std::string>{path});
  const std::string text = ExpectedClipboard(path, "2000", "code-0-d0-0-d1-0-d2-0-d3-0");
  EXPECT_EQ(first, text);
  EXPECT_EQ(second, text);
  EXPECT_EQ(BrowserLog(), link + "\n" + link + "\n");
  // The upload took its archive away.
  EXPECT_FALSE(std::filesystem::exists(platform::ToHostPath(machine.machine(), 
      GetProductTempDir(kTempDirProduct) + L"VelmoroDiagnosis-" + std::to_wstring(kNoon) + L".7z")));
}

// Waiting for the first upload to end before moving the clock keeps the two uploads apart. At 61 s
// the window has passed, so the second request gets a path named by the later clock.
TEST_F(FeedbackTest, RequestsSixtyOneSecondsApartMakeTwoUploads) {
  EXPECT_EQ(UploadDiagnosis(), ExpectedPath(DeviceId(), kNoon));
  ASSERT_TRUE(WaitForDiagnosisUploads(120000));
  now += 61 * kSecond;
  EXPECT_EQ(UploadDiagnosis(), ExpectedPath(DeviceId(), kNoon + 61 * kSecond));
  EXPECT_EQ(UploadedPaths(), (std::multiset<std::string>{ExpectedPath(DeviceId(), kNoon),
                                                         ExpectedPath(DeviceId(), kNoon + 61 * kSecond)}));
}

// Each case resets the throttle and the clock, starts once at kNoon, then asks again `after` ticks
// later. One tick short of 60 s is still throttled, exactly 60 s starts anew, and a clock moved
// back 5 s counts as inside the window.
TEST_F(FeedbackTest, ThrottleEdge) {
  struct Case {
    int64_t after;  // ticks after the first start
    bool starts;
  };
  for (const Case c : {Case{60 * kSecond - 1, false}, Case{60 * kSecond, true}, Case{-5 * kSecond, false}}) {
    ResetDiagnosisThrottleForTesting();
    now = kNoon;
    UploadDiagnosis();
    now = kNoon + c.after;
    // The returned path tells which happened: kNoon's path when throttled, the new clock's path
    // when a new upload started.
    EXPECT_EQ(UploadDiagnosis(), ExpectedPath(DeviceId(), c.starts ? kNoon + c.after : kNoon)) << c.after;
    // Lets this case's upload end before the next case resets the throttle, so uploads from
    // different cases never overlap.
    ASSERT_TRUE(WaitForDiagnosisUploads(120000));
  }
}

// The text joins error_code and the four detail codes as code-<n>-d0-<n>-... Negative values keep
// their sign, which gives double dashes such as "code--1". The int32 extremes print in full.
TEST_F(FeedbackTest, ErrorCodeText) {
  struct Case {
    int32_t code, d0, d1, d2, d3;
    const char* text;
  };
  const Case cases[] = {
      {2, 28, 0, 0, 0, "code-2-d0-28-d1-0-d2-0-d3-0"},
      {0, 0, 0, 0, 0, "code-0-d0-0-d1-0-d2-0-d3-0"},
      {-1, INT_MIN, INT_MAX, 7, -7, "code--1-d0--2147483648-d1-2147483647-d2-7-d3--7"},
  };
  for (const Case& c : cases) {
    // Each case sets all five fields of the shared config, so no value carries over from the case
    // before.
    auto* g = GlobalConfig::GetInstance();
    g->error_code = c.code;
    g->detail_code_0 = c.d0;
    g->detail_code_1 = c.d1;
    g->detail_code_2 = c.d2;
    g->detail_code_3 = c.d3;
    EXPECT_EQ(ErrorCodeText(), c.text);
  }
}

// ChannelId is stored as a QWORD of 0xFFFFFFFF and must appear as 4294967295, that is, read as
// unsigned rather than as -1.
TEST_F(FeedbackTest, ClipboardTextAndChannelIdAsUnsigned) {
  const std::wstring key = ProductPaths::GetInstance().product_key;
  ASSERT_TRUE(WriteRegistryQword(Hive::kLocalMachine, key, L"ChannelId", 0xFFFFFFFFu));
  CopyDiagnosisInfo("velmoro/diagnosis/x.7z", "code-1-d0-0-d1-0-d2-0-d3-0");
  EXPECT_EQ(ClipboardText(), ExpectedClipboard("velmoro/diagnosis/x.7z", "4294967295", "code-1-d0-0-d1-0-d2-0-d3-0"));
  // A later copy replaces it whole.
  CopyDiagnosisInfo("p", "e");
  // The short path and codes show that the earlier text was replaced, not appended to.
  EXPECT_EQ(ClipboardText(), ExpectedClipboard("p", "4294967295", "e"));
}

// Holds the clipboard's lock from another process until killed.
class ClipboardHolder {
 public:
  // The pipe makes the constructor wait until the child holds the exclusive flock. The child
  // writes its byte only after locking, and exits without writing if open or flock fails. The
  // parent closes its write end first, so that once the child is gone the read sees end of file
  // and held_ stays false.
  explicit ClipboardHolder(const std::filesystem::path& lock_file) {
    int ready[2];
    // Without a pipe no child is made: pid_ stays -1 and held_ false, so the destructor kills
    // nothing.
    if (pipe(ready) != 0) return;
    pid_ = fork();
    // In the child: open or create the lock file, then block until the exclusive lock is granted.
    if (pid_ == 0) {
      const int fd = open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      (void)!write(ready[1], "x", 1);
      // The child keeps the lock by staying alive until the destructor's SIGKILL ends it, and its
      // lock with it.
      for (;;) pause();
    }
    close(ready[1]);
    char c;
    // If fork failed, the parent holds no write end, so read also returns end of file here.
    held_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  // Kills and reaps the child, so the lock is released by the time the holder's scope ends and no
  // zombie remains.
  ~ClipboardHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// While another process holds the clipboard lock, OpenClipboard fails with last error 5. The forum
// action with diagnosis must then leave the previous text in place and still open the page.
TEST_F(FeedbackTest, ClipboardHeldElsewhereLeavesNoTextAndThePageStillOpens) {
  CopyDiagnosisInfo("old", "text");
  const auto before = ClipboardText();
  {
    ClipboardHolder holder(platform::ClipboardLockFile(machine.root()));
    ASSERT_TRUE(holder.held());
    EXPECT_FALSE(platform::OpenClipboard(nullptr));
    EXPECT_EQ(platform::GetLastError(), 5u);
    OpenFeedbackForum(true);
    EXPECT_EQ(ClipboardText(), before);  // not emptied, not written
  }
  // Checked after the holder is destroyed; only the page's prefix is compared.
  EXPECT_EQ(BrowserLog().rfind("https://support.example/product/300815?nickname=", 0), 0u) << BrowserLog();
  // Released: the clipboard works again.
  CopyDiagnosisInfo("new", "text");
  EXPECT_EQ(ClipboardText(), ExpectedClipboard("new", "2000", "text"));
}

// Each case makes one named clipboard step fail with error 1234; the empty name fails nothing and
// is the success case. block_allocated says whether a memory block exists when that step fails,
// which is false for OpenClipboard and GlobalAlloc. On success, SetClipboardData takes the block,
// so nothing is freed.
TEST_F(FeedbackTest, EachFailingClipboardStepClosesTheClipboardAndFreesWhatWasNotHandedOver) {
  struct Case {
    const char* step;
    bool block_allocated;
  };
  const Case cases[] = {{"", true},          {"OpenClipboard", false}, {"GlobalAlloc", false},
                        {"GlobalLock", true}, {"GlobalUnlock", true},  {"SetClipboardData", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    RecordingWinSystem system;
    // `system` is local to the iteration, so it is unset at the end of each iteration before it is
    // destroyed.
    SetWinSystem(&system);
    system.FailClipboardStep(c.step, 1234);
    CopyDiagnosisInfo("p", "e");
    const bool ok = std::string(c.step).empty();
    EXPECT_EQ(system.clipboard_text(), ok ? std::optional<std::string>("Diagnosis Path: p\nChannel Id: 2000\ne")
                                          : std::nullopt);
    EXPECT_FALSE(system.clipboard_open());
    // The guard frees a block only when it was made and not handed over.
    EXPECT_EQ(system.freed_memory().size(), (!ok && c.block_allocated) ? 1u : 0u);
    SetWinSystem(nullptr);
  }
}

TEST_F(FeedbackTest, GroupLinksOtherThanHttpsOpenTheBuiltInGroup) {
  const std::string builtin = KiwaGroupCfg{}.kiwa_group_link;
  // The fallback must itself be an https link, or a rejected link would be swapped for one that
  // fails the same test.
  ASSERT_EQ(builtin.rfind("https://", 0), 0u);
  struct Case {
    std::string link;
    bool kept;
  };
  const Case cases[] = {
      {"https://kiwa.example/join?group_code=7", true},
      {"HTTPS://kiwa.example/join", true},
      {"http://kiwa.example/join", false},
      {"file:///etc/passwd", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"", false},
      {std::string("https://kiwa.example/\x01", 22), false},
  };
  for (const Case& c : cases) {
    // Clearing the log makes each comparison see only this case's single opened link.
    std::filesystem::remove(machine.root() / "browser.log");
    JoinKiwaGroup(c.link, false);
    EXPECT_EQ(BrowserLog(), (c.kept ? c.link : builtin) + "\n") << c.link;
  }
  // Without diagnosis nothing is uploaded or copied.
  EXPECT_TRUE(UploadedPaths().empty());
  // JoinKiwaGroup with false neither uploads nor copies, so the clipboard was never written in
  // this test.
  EXPECT_FALSE(ClipboardText().has_value());
}

// The query of a page address, in order, decoded.
std::vector<std::pair<std::string, std::string>> Query(const std::string& url, std::string* path_out) {
  // Splits at the first '?', then splits each &-separated pair at its first '=' and
  // percent-decodes the value, keeping order and duplicates. Since npos + 1 wraps to 0, a missing
  // '?' makes the whole url the query, and a pair without '=' is its own value.
  const size_t q = url.find('?');
  *path_out = url.substr(0, q);
  std::vector<std::pair<std::string, std::string>> out;
  std::stringstream s(url.substr(q + 1));
  std::string pair;
  while (std::getline(s, pair, '&')) {
    const size_t eq = pair.find('=');
    out.emplace_back(pair.substr(0, eq), PercentDecode(pair.substr(eq + 1)));
  }
  return out;
}

// Lays out one device folder of class, vendor and device files, each a hex string plus newline,
// under the folder that VELMORO_PCI_DEVICES points to.
void WritePciDevice(const std::filesystem::path& dir, const char* cls, const char* vendor, const char* device) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "class") << cls << "\n";
  std::ofstream(dir / "vendor") << vendor << "\n";
  std::ofstream(dir / "device") << device << "\n";
}

TEST_F(FeedbackTest, FeedbackPageAddress) {
  testing_support::TempDir pci;
  WritePciDevice(pci.path() / "0000:01:00.0", "0x030000", "0x10de", "0x2484");
  WritePciDevice(pci.path() / "0000:02:00.0", "0x030000", "0x10de", "0x2484");  // the same adapter again
  WritePciDevice(pci.path() / "0000:00:02.0", "0x030000", "0x8086", "0x9bc4");
  WritePciDevice(pci.path() / "0000:00:1f.3", "0x040300", "0x8086", "0x02c8");  // audio, not a display
  ::setenv("VELMORO_PCI_DEVICES", pci.path().c_str(), 1);
  const std::wstring key = ProductPaths::GetInstance().product_key;
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, key, L"Version", L"5.8.1.1001"));
  ASSERT_TRUE(WriteRegistryString(Hive::kCurrentUser, ProductPaths::GetInstance().GetRegistryKey(1), L"Version",
                                  L"5.8.1.2002"));
  CpuVendor vendor;
  std::string brand;
  GetCpuVendorAndBrand(vendor, brand);
  // clientInfo joins the CPU brand, the adapter names split by ';', and physical memory in whole
  // GiB, all separated by '|'. The repeated adapter shows up once and the 0x0403 class device not
  // at all. The >> 30 truncates: 17179869184 bytes give 16.
  const std::string client_info =
      brand + "|Intel(R) Graphics;NVIDIA Graphics Adapter|" + std::to_string(platform::TotalPhysicalMemory() >> 30);

  struct Case {
    const char* what;
    std::string device_id, custom, extra, version;
    // nickname_tail is the device id's last four characters, or the whole id when shorter ("ab").
    // In customInfo's six '|' fields, an empty custom or extra becomes null.
    std::string nickname_tail, client_version, custom_info;
  };
  const Case cases[] = {
      {"plain", "0123456789abcdef0123456789abcdef", "velmoro/diagnosis/a.7z", "", "5.9.0.1", "cdef", "5.9.0.1",
       "velmoro-install|velmoro/diagnosis/a.7z|null|null|null|0"},
      {"no version: the installed ones", "0123456789abcdef0123456789abcdef", "", "x", "", "cdef",
       "5.8.1.1001|5.8.1.2002|Obrisk", "velmoro-install|null|x|null|null|0"},
      {"hostile values stay inside their keys", "ab&c=#d %e", "a&b=c#d e+f%", "?&", "1 & 2", "d %e", "1 & 2",
       "velmoro-install|a&b=c#d e+f%|?&|null|null|0"},
      {"short device id", "ab", "", "", "1", "ab", "1", "velmoro-install|null|null|null|null|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = BuildFeedbackPageUrl(c.device_id, "velmoro-install", c.custom, c.extra, c.version);
    // Space, '#', '"' and '|' must all be percent-encoded, so that a value holding '&', '=' or '#'
    // decodes back intact under its own key.
    EXPECT_EQ(url.find_first_of(" #\"|"), std::string::npos) << url;
    std::string path;
    const auto query = Query(url, &path);
    EXPECT_EQ(path, "https://support.example/product/300815");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"nickname", "隐士" + c.nickname_tail},
        {"avatar", "\"https://support.example/static/desktop/img/products/def-product-logo.png\""},
        {"openid", c.device_id},
        {"clientInfo", client_info},
        {"clientVersion", c.client_version},
        {"osVersion", "windows|" + GetOsVersionString()},
        {"customInfo", c.custom_info},
    };
    // Comparing the whole ordered vector checks the key order and that no hostile value split into
    // extra pairs.
    EXPECT_EQ(query, want) << url;
  }
  ::unsetenv("VELMORO_PCI_DEVICES");
}

// Without diagnosis, customInfo's second field carries the error-code text instead of an upload
// path, and install_config.version becomes clientVersion.
TEST_F(FeedbackTest, ForumWithoutDiagnosisCarriesTheErrorCodes) {
  auto* g = GlobalConfig::GetInstance();
  g->error_code = 2;
  g->detail_code_0 = 28;
  g->install_config.version = "6.0.0.1";
  OpenFeedbackForum(false);
  std::string log = BrowserLog();
  ASSERT_FALSE(log.empty());
  // Drops the newline the browser log adds after each link.
  log.pop_back();
  std::string path;
  const auto query = Query(log, &path);
  // Seven pairs in the order FeedbackPageAddress checks, so indexes 2, 4 and 6 are openid,
  // clientVersion and customInfo.
  ASSERT_EQ(query.size(), 7u) << log;
  EXPECT_EQ(query[2], (std::pair<std::string, std::string>{"openid", DeviceId()}));
  EXPECT_EQ(query[4], (std::pair<std::string, std::string>{"clientVersion", "6.0.0.1"}));
  EXPECT_EQ(query[6].second, "velmoro-install|code-2-d0-28-d1-0-d2-0-d3-0|null|null|null|0");
  EXPECT_TRUE(UploadedPaths().empty());
  EXPECT_FALSE(ClipboardText().has_value());
}

// With diagnosis the forum action uploads and copies, and the page's customInfo names the same
// path the clipboard holds.
TEST_F(FeedbackTest, ForumWithDiagnosisNamesTheUploadInPageAndClipboard) {
  OpenFeedbackForum(true);
  const std::string path = ExpectedPath(DeviceId(), kNoon);
  EXPECT_EQ(UploadedPaths(), std::multiset<std::string>{path});
  EXPECT_EQ(ClipboardText(), ExpectedClipboard(path, "2000", "code-0-d0-0-d1-0-d2-0-d3-0"));
  std::string log = BrowserLog();
  ASSERT_FALSE(log.empty());
  log.pop_back();
  std::string page;
  const auto query = Query(log, &page);
  ASSERT_EQ(query.size(), 7u);
  EXPECT_EQ(query[6].second, "velmoro-install|" + path + "|null|null|null|0");
}

}  // namespace
}  // namespace feedback_test
