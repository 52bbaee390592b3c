/*
 * Tests how the install window downloads, checks and shows its carousel pictures, and how its
 * carousel and store-exit wait behave. A local service process serves hand-written PNGs and
 * injected faults. `DownloadCarouselImages` fills a `CarouselSet` built by `Set`, and
 * `CarouselPicture` then reports, for each of four slots, either the downloaded file or the
 * built-in picture. The window tests run `Exec` on the test thread while a `ui::testing::Driver`
 * on another thread clicks controls and reads them back. State shared through the `GlobalConfig`
 * singleton and the window seams is reset around each case, so later cases do not inherit it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <future>
#include <thread>

#include "common/md5.h"
#include "common/product_paths.h"
#include "platform/child_process.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "config/global_config.h"
#include "config/install_state.h"
#include "src/wrapper/install_window.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/windows/png_fixture.h"
#include "tests/windows/windows_fixture.h"
#include "platform/host_path.h"

namespace windows_test {
namespace {

namespace fs = std::filesystem;
// Name the UI driver uses to find the main install window.
constexpr wchar_t kMain[] = L"velmoro_install";

// A 1x1 PNG written out by hand: signature, IHDR, IDAT, IEND.
std::string TinyPng() {
  const unsigned char bytes[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE, 0x00, 0x00, 0x00, 0x0C, 0x49,
      0x44, 0x41, 0x54, 0x08, 0xD7, 0x63, 0xF8, 0xCF, 0xC0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xDD, 0x8D, 0xB0,
      0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  // `sizeof` gives the exact byte count, so the string keeps the embedded zero bytes that a
  // C-string constructor would stop at.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

class CarouselTest : public WindowsTest {
 protected:
  // Builds one record per url, in order, with only `url` set; slot n of the set matches position n
  // in `urls`, which the download and `CarouselPicture` index by.
  std::shared_ptr<CarouselSet> Set(const std::vector<std::string>& urls) {
    auto set = std::make_shared<CarouselSet>();
    for (auto& u : urls) {
      auto r = std::make_unique<CarouselRecord>();
      r->url = u;
      set->push_back(std::move(r));
    }
    return set;
  }
  // Root passed to `DownloadCarouselImages`; every download folder the tests use sits directly
  // under it.
  std::wstring Root() { return GetProductTempDir(2); }
  // Maps a Windows-style path to the host filesystem, so `std::filesystem` can check files that
  // the code under test wrote by their Windows paths.
  fs::path Host(const std::wstring& w) { return platform::ToHostPath(platform::Machine::Current(), w); }
};

TEST_F(CarouselTest, FolderNames) {
  // A folder name is the number, an underscore and the app id; an empty id falls back to a fixed
  // default name.
  EXPECT_EQ(CarouselFolderName(2000, "com.demo.app"), L"2000_com.demo.app");
  EXPECT_EQ(CarouselFolderName(2000, ""), L"2000_Velmoro");
  for (const std::string& hostile : std::vector<std::string>{"..", "../../x", "a/b", "a\\b", "C:", "x\u00e9", "a..b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(hostile);
    EXPECT_EQ(CarouselFolderName(7, hostile), platform::Utf8ToWide("7_" + Md5Hex(hostile)));
  }
}

TEST_F(CarouselTest, DownloadTable) {
  testing_support::ServiceProcess service;
  // Five picture routes serve the same tiny PNG, so each downloaded file can be compared byte for
  // byte with `TinyPng`.
  for (int i = 0; i < 5; ++i) service.SetRoute("/p" + std::to_string(i) + ".png", 200, TinyPng(), "image/png");
  service.SetRoute("/missing.png", 404, "no");
  const std::string base = service.BaseUrl();
  struct Case {
    const char* what;
    std::vector<std::string> urls;
    std::string fault_path, fault;
    // One expected picture per slot: the marker `f` stands for the downloaded file, and any other
    // value is the built-in path itself.
    std::vector<std::string> pictures;  // 0..3
  };
  // Only ever compared, never opened; no built-in name starts with a drive, so it cannot match one
  // by accident.
  const std::string f = "C:\\";  // marker: a downloaded picture
  // Traced: with no urls, all four slots keep built-ins; with two urls, slots 0–1 are downloaded
  // and 2–3 built-in; with five urls where the fifth fails with 404, all four slots stay built-in,
  // even those whose files arrived; when /p1.png fails once and its retry succeeds, slots 0–2 are
  // downloaded.
  const Case cases[] = {
      {"no urls", {}, "", "", {"img/carousel_0.png", "img/carousel_1.png", "img/carousel_2.png", "img/carousel_3.png"}},
      {"two urls", {base + "/p0.png", base + "/p1.png"}, "", "", {f, f, "img/carousel_2.png", "img/carousel_3.png"}},
      {"fifth is 404",
       {base + "/p0.png", base + "/p1.png", base + "/p2.png", base + "/p3.png", base + "/missing.png"},
       "",
       "",
       {"img/carousel_0.png", "img/carousel_1.png", "img/carousel_2.png", "img/carousel_3.png"}},
      {"first download fails once, the second succeeds",
       {base + "/p0.png", base + "/p1.png", base + "/p2.png"},
       "/p1.png",
       "status:404,times:1",
       {f, f, f, "img/carousel_3.png"}},
  };
  const std::wstring folder = Root() + L"\\2000_com.demo.app";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fault is set only for its own case and cleared at the end of the loop, so the following
    // cases see a healthy route.
    if (!c.fault_path.empty()) service.SetFault(c.fault_path, c.fault);
    // A stale file of an earlier run.
    fs::create_directories(Host(Root()) / "2000_com.demo.app");
    // A leftover file is planted before every run; the check below expects each download to empty
    // the folder first.
    std::ofstream(Host(Root()) / "2000_com.demo.app" / "stale.png") << "old";
    auto set = Set(c.urls);
    DownloadCarouselImages(set, Root(), folder);
    EXPECT_FALSE(fs::exists(Host(folder) / "stale.png"));
    // All four slots are checked whatever the url count, since `CarouselPicture` answers for slots
    // that have no record too.
    for (int n = 0; n < 4; ++n) {
      const std::string pic = CarouselPicture(*set, n);
      if (c.pictures[n] == f) {
        // A downloaded slot is reported as the absolute Windows path in UTF-8, the folder plus
        // carousel_n.png.
        EXPECT_EQ(pic, platform::WideToUtf8(folder + L"\\carousel_" + std::to_wstring(n) + L".png"));
        // Converted back to a wide path and then a host path, to read the file exactly as it was
        // written.
        std::ifstream in(Host(platform::Utf8ToWide(pic)), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), TinyPng());
      } else {
        EXPECT_EQ(pic, c.pictures[n]);
      }
    }
    if (!c.fault_path.empty()) service.SetFault(c.fault_path, "");
  }
}

// TinyPng with a private chunk of `n` bytes before its IEND: still a whole PNG.
std::string PaddedPng(size_t n) {
  const std::string png = TinyPng();
  // PNG lengths and CRCs are big-endian 32-bit values, most significant byte first.
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The CRC covers the chunk type and data but not the length; with n = 100, the chunk adds 4 + 4
  // + 100 + 4 = 112 bytes.
  const std::string body = "prVt" + std::string(n, 'p');
  const std::string chunk = be32(static_cast<uint32_t>(n)) + body +
                            be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  // IEND is always the last 12 bytes (length, type and CRC, with no data), so the new chunk goes
  // right before it.
  return png.substr(0, png.size() - 12) + chunk + png.substr(png.size() - 12);
}

// `png` with the last byte of the CRC of the chunk before IEND flipped.
std::string WrongCrcBeforeIend(std::string png) {
  // `size() - 12` is where IEND starts, so `size() - 13` is the last CRC byte of the chunk before
  // it; XOR with 1 flips its lowest bit. For `TinyPng`, that chunk holds the pixel data.
  png[png.size() - 13] ^= 1;
  return png;
}

// A 2000 x 2000 header (its CRC right) over the compressed rows of a 4 x 4 picture, with a
// text chunk between; written out by hand.
std::string ShortDataPng() {
  const unsigned char bytes[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x07,
      0xD0, 0x00, 0x00, 0x07, 0xD0, 0x08, 0x02, 0x00, 0x00, 0x00, 0x15, 0x5A, 0x53, 0x2E, 0x00, 0x00, 0x00, 0x09, 0x74,
      0x45, 0x58, 0x74, 0x43, 0x6F, 0x6D, 0x6D, 0x65, 0x6E, 0x74, 0x00, 0x78, 0xD7, 0xF4, 0x74, 0x08, 0x00, 0x00, 0x00,
      0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x68, 0x70, 0x50, 0x80, 0x23, 0x06, 0xE2, 0x38, 0x00, 0x72, 0x43,
      0x0E, 0x01, 0xAC, 0x82, 0xF5, 0xBD, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

// Pictures a hostile server could send: each fetch ends within its bounds, nothing it
// brought stays, and the window keeps its built-in pictures.
TEST_F(CarouselTest, HostilePicturesAreBoundedAndNeverShown) {
  testing_support::TempDir files;
  std::ofstream(files.path() / "ok.png", std::ios::binary) << TinyPng();
  // 500u << 10 is 512000 bytes of padding, a size the table expects to be shown.
  std::ofstream(files.path() / "padded.png", std::ios::binary) << PaddedPng(500u << 10);
  // 3u << 20 is 3 MiB; it is served once with its length announced and once without, and both are
  // expected to be refused.
  std::ofstream(files.path() / "big.png", std::ios::binary) << PaddedPng(3u << 20);
  std::ofstream(files.path() / "slow.png", std::ios::binary) << PaddedPng(900u << 10);
  std::ofstream(files.path() / "endless.png", std::ios::binary) << PaddedPng(16u << 20);
  // 100 bytes follow IEND, which the table expects to refuse even though the picture itself is
  // whole.
  std::ofstream(files.path() / "trailing.png", std::ios::binary) << TinyPng() + std::string(100, 'x');
  // Drops the last 12 bytes, so the IEND chunk is missing.
  std::ofstream(files.path() / "cut.png", std::ios::binary) << TinyPng().substr(0, TinyPng().size() - 12);
  std::ofstream(files.path() / "gif.png", std::ios::binary) << "GIF89a not a png at all, but long enough";
  std::ofstream(files.path() / "bad_crc.png", std::ios::binary) << WrongCrcBeforeIend(PaddedPng(100));
  std::ofstream(files.path() / "bad_idat_crc.png", std::ios::binary) << WrongCrcBeforeIend(TinyPng());
  std::ofstream(files.path() / "short_data.png", std::ios::binary) << ShortDataPng();
  std::ofstream(files.path() / "rows.png", std::ios::binary) << PngInflatingPastItsRows(2048, 0);
  const std::string inflating = PngInflatingPastItsRows(2048, 800);
  // Kept under 1 MiB on the wire, so its refusal has to come from what its pixel data inflates to,
  // not from the download size.
  ASSERT_LT(inflating.size(), 1u << 20);
  std::ofstream(files.path() / "inflating.png", std::ios::binary) << inflating;
  // Pictures with chunks that inflate to about 8 MB each (tests/ui/make_fixtures.py).
  for (const char* name : {"large.png", "ztxt_after.png", "itxt_before.png", "iccp_before.png"})
    fs::copy_file(fs::path(UI_FIXTURES) / "pictures" / name, files.path() / name);
  // Serves every file in `files` under /files/; a query string picks a per-request fault.
  testing_support::ServiceProcess service(testing_support::ServiceOptions{.files = files.path()});
  struct Case {
    const char* what;
    std::string path;
    bool shown;
  };
  const Case cases[] = {
      {"a whole picture", "/files/ok.png", true},
      {"a picture with padding inside the cap", "/files/padded.png", true},
      {"3 MiB with its length announced", "/files/big.png", false},
      {"3 MiB without a length", "/files/big.png?fault=nolength", false},
      {"trickled for minutes", "/files/slow.png?fault=slow:8000", false},
      {"stalled after a few bytes", "/files/ok.png?fault=stall:40", false},
      {"16 MiB trickled without a length", "/files/endless.png?fault=nolength,slow:200000", false},
      {"bytes after IEND", "/files/trailing.png", false},
      {"no IEND", "/files/cut.png", false},
      {"not a PNG", "/files/gif.png", false},
      {"a chunk with a wrong CRC", "/files/bad_crc.png", false},
      {"pixel data with a wrong CRC", "/files/bad_idat_crc.png", false},
      {"2000 x 2000 announced, 4 x 4 given", "/files/short_data.png", false},
      {"2048 x 2048, its pixel data as long as its rows", "/files/rows.png", true},
      {"2048 x 2048, its pixel data inflating on for 800 MiB of zeros", "/files/inflating.png", false},
      {"118 zTXt chunks of 8 MiB of zeros after the pixel data: shown without them", "/files/large.png", true},
      {"zTXt chunks inflating to 8 MiB each", "/files/ztxt_after.png", true},
      {"compressed iTXt chunks inflating to 8 MiB each", "/files/itxt_before.png", true},
      {"an iCCP profile inflating to 8 MB", "/files/iccp_before.png", true},
  };
  const std::wstring folder = Root() + L"\\2000_com.demo.app";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto set = Set({service.BaseUrl() + c.path});
    const auto start = std::chrono::steady_clock::now();
    // Runs on its own thread so the test can put a time limit on it; the lambda captures by
    // reference and is always waited on below.
    auto fetch = std::async(std::launch::async, [&] { DownloadCarouselImages(set, Root(), folder); });
    // Two bounded attempts take 8 s at most; unbounded, these take minutes.
    if (fetch.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // `_Exit` ends the process at once, because the future's destructor would otherwise block on
      // the hung fetch forever.
      std::fprintf(stderr, "FAILED: the fetch of %s did not end within 30 s\n", c.what);
      std::_Exit(1);
    }
    std::printf("[carousel] %s: %.0f ms\n", c.what,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // A shown picture sets the record's atomic flag; a refused one must leave it false.
    EXPECT_EQ((*set)[0]->downloaded.load(), c.shown);
    EXPECT_EQ(CarouselPicture(*set, 0), c.shown ? platform::WideToUtf8(folder + L"\\carousel_0.png") : "img/carousel_0.png");
    // A refused fetch leaves no carousel_0.png behind, and a shown one keeps it.
    EXPECT_EQ(fs::exists(Host(folder) / "carousel_0.png"), c.shown);
  }
}

TEST_F(CarouselTest, FolderOutsideTheResourcesIsNeverWiped) {
  const fs::path victim = machine.WritableFolder("victim");
  std::ofstream(victim / "keep.txt") << "keep";
  // This url is never expected to give a picture; the test checks only what happens to the folder.
  auto set = Set({"http://127.0.0.1:1/x.png"});
  // Ten levels up climb past the resources folder to the drive's root: C:\victim itself.
  const std::wstring up_to_victim = Root() + L"\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\victim";
  // The folder is passed in four forms: absolute, climbing six levels, climbing ten levels, and
  // the root itself. For none of them may the file outside the resources be deleted.
  for (const std::wstring& folder : std::vector<std::wstring>{std::wstring(L"C:\\victim"), Root() + L"\\..\\..\\..\\..\\..\\..\\victim", up_to_victim, Root()}) {
    DownloadCarouselImages(set, Root(), folder);
    EXPECT_TRUE(fs::exists(victim / "keep.txt"));
  }
  EXPECT_FALSE((*set)[0]->downloaded.load());
}

// A picture whose server stalls is given up at its deadline, and its connection closes
// then, even while a program started during the fetch (a component's setup) still runs:
// the program holds none of the window's sockets.
TEST_F(CarouselTest, AStalledFetchClosesItsConnectionWhileASetupRuns) {
  // `SOCK_CLOEXEC` keeps the test's own listener out of the child started below, so only the
  // window's sockets are under test.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port is left at zero, so `bind` picks a free one and `getsockname` reads it back for the
  // url.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The server answers a header and a few bytes of a long body, then stalls; it keeps each
  // connection to see when the installer's side closes it.
  std::vector<int> connections;
  std::promise<void> first_connected;
  std::thread server([&] {
    // Accepts at most two connections, one per fetch attempt; `poll` bounds each wait at 20 s, so
    // the thread always ends.
    for (int n = 0; n < 2; ++n) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) break;
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      char request[4096];
      (void)::recv(c, request, sizeof request, 0);
      // Announces 100000 bytes but sends only 16, so the client keeps waiting for a body that
      // never comes.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100000\r\n\r\n" + TinyPng().substr(0, 16);
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      // Read by the main thread only after `server.join()`, which orders these writes before the
      // reads without a lock.
      connections.push_back(c);
      // Signals after the first request, so the child below starts while the fetch is under way.
      if (n == 0) first_connected.set_value();
    }
  });
  auto set = Set({"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/stall.png"});
  const std::wstring folder = Root() + L"\\2000_com.demo.app";
  auto fetch = std::async(std::launch::async, [&] { DownloadCarouselImages(set, Root(), folder); });
  ASSERT_EQ(first_connected.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  uint32_t error = 0;
  // A child that runs for two minutes; if it had inherited the fetch's socket, the server would
  // not see the connection close until the child ends.
  auto setup = platform::ChildProcess::StartHost({"/bin/sleep", "120"}, {}, &error);
  ASSERT_TRUE(setup) << error;
  if (fetch.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: the stalled fetch did not end within 30 s\n");
    std::_Exit(1);
  }
  server.join();
  EXPECT_FALSE((*set)[0]->downloaded.load());
  ASSERT_FALSE(connections.empty());
  for (const int c : connections) {
    // The fetch is over: each connection reads its end at once; held by the setup it would
    // stay open for as long as the setup runs.
    pollfd p{c, POLLIN, 0};
    char byte;
    // `recv` returning 0 is an orderly close, which is seen only once every handle to that socket
    // is closed.
    EXPECT_TRUE(::poll(&p, 1, 10000) == 1 && ::recv(c, &byte, 1, 0) == 0) << "connection " << c << " still open";
    ::close(c);
  }
  // A zero timeout proves the child was still running when the connections closed.
  EXPECT_EQ(setup->Wait(0), platform::ProcessWait::kTimeout);  // still running
  setup->Kill();
  // Killed and then reaped, so no child outlives the test.
  setup->Wait(platform::kWaitInfinite);
  ::close(listener);
}

class CarouselWindowTest : public WindowsTest {
 protected:
  // Clears configured pictures so the window falls back to its built-ins, and replaces link
  // creation and launching with no-ops, so no test starts a real program.
  void SetUp() override {
    WindowsTest::SetUp();
    already_installed = false;
    GlobalConfig::GetInstance()->carousel_images.clear();
    InstallWindowSeams seams;
    seams.create_links = [] {};
    seams.launch_after_install = [] {};
    seams.launch_store = [] {};
    SetInstallWindowSeams(seams);
  }
  void TearDown() override {
    // Resets the seams to their defaults, so later tests get the normal behaviour.
    SetInstallWindowSeams({});
    WindowsTest::TearDown();
  }
};

TEST_F(CarouselWindowTest, DotsAndTicks) {
  auto w = std::make_shared<InstallWindow>();
  w->SetEngine(std::make_unique<ScriptedEngine>(1));
  std::thread t([&] {
    ui::testing::Driver d(std::chrono::seconds(5));
    // Runs on its own thread while `Exec` below runs the window's loop on the test thread.
    ASSERT_TRUE(d.WaitForWindow(kMain));
    d.Click(kMain, "authorize_option");
    d.Click(kMain, "install_btn");
    EXPECT_EQ(d.Get(kMain, "display_card")->bkimage, "img/carousel_0.png");
    // Clicking dot 2 jumps straight to picture 2 without advancing the clock.
    d.Click(kMain, "carousel_2_btn");
    struct Step {
      int64_t advance;
      std::string picture;
      int dot;
    };
    // Each 5000 ms of fake time moves one picture forward, and picture 3 wraps to 0; only the
    // current dot uses the enabled image.
    const Step steps[] = {{0, "img/carousel_2.png", 2}, {5000, "img/carousel_3.png", 3}, {5000, "img/carousel_0.png", 0}};
    for (const auto& s : steps) {
      if (s.advance) d.Advance(s.advance);
      EXPECT_EQ(d.Get(kMain, "display_card")->bkimage, s.picture);
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(d.Get(kMain, "carousel_" + std::to_string(i) + "_btn")->bkimage,
                  i == s.dot ? "img/carousel_enable_btn.png" : "img/carousel_disable_btn.png");
    }
    // Completion stops the timer and ends the window.
    std::promise<void> done;
    // Completion has to be handled on the UI thread; the promise keeps `done` alive until the
    // posted task, which captures it by reference, has run.
    ui::PostTask([&] {
      InstallProgress p;
      p.state = InstallState::kComplete;
      w->HandleProgress(p);
      done.set_value();
    });
    done.get_future().wait();
    EXPECT_TRUE(d.WaitForWindowGone(kMain));
  });
  w->Exec();
  t.join();
}

// Store-exit wait with a fake clock and process list.
// The carousel's pictures held by the stand-in when a stop kept before the engine ends the
// run at start-up: Exec returns within a hang bound and the downloads' thread has ended by
// then, not under the process's exit.
TEST_F(CarouselWindowTest, AStopAtStartUpEndsTheDownloadsWithTheRun) {
  testing_support::ServiceProcess service;
  // Holds each response to this path for 60 s, so the downloads are still in flight when the stop
  // comes.
  service.SetFault("/files/held.png", "hold:60000");
  auto& images = GlobalConfig::GetInstance()->carousel_images;
  for (int i = 0; i < 3; ++i) images.push_back({.url = service.BaseUrl() + "/files/held.png"});
  std::set<std::string> before;
  // Thread ids present before the window exists; any id that appears later was started by the run.
  for (const auto& e : fs::directory_iterator("/proc/self/task")) before.insert(e.path().filename().string());
  // Creating the window starts the downloads before any engine is set.
  auto w = std::make_shared<InstallWindow>();
  // Polls for up to 2000 × 10 ms = 20 s for the first request to arrive.
  for (int i = 0; i < 2000 && service.RequestsTo("/files/held.png").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(service.RequestsTo("/files/held.png").empty()) << "no download";
  InstallCtrl stop;
  stop.code = InstallCtrl::kStop;
  // The stop is handled before `SetEngine`, the start-up case this test covers.
  w->OnUserInstallCtrl(stop);
  w->SetEngine(std::make_unique<ScriptedEngine>(1));
  // A hang bound only: a run that never ends fails here, not at the test's time-out.
  std::promise<void> returned;
  // `_Exit` because a hung `Exec` cannot be interrupted from here; the future is moved into the
  // thread, so it outlives this scope.
  std::thread watchdog([done = returned.get_future()] {
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::fprintf(stderr, "FAILED: Exec did not return within 30 s of a stop\n");
      std::_Exit(1);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  w->Exec();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  returned.set_value();
  watchdog.join();
  std::printf("[carousel] the stopped run ended %.2f s after its start\n", seconds);
  // The downloads heard the stop: deaf to it, each held picture takes its two bounded
  // attempts (about 24 s for the three); a run that heard it takes a few seconds even
  // on a loaded machine.
  EXPECT_LT(seconds, 12.0) << "the carousel's downloads did not hear the run's stop";
  std::string left;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    const std::string t = e.path().filename().string();
    if (!before.count(t)) left += t + " ";
  }
  EXPECT_TRUE(left.empty()) << "threads of the run still running after it ended: " << left;
  EXPECT_TRUE(w->exiting());
  // Clears the fault and the configured pictures, so later tests start clean.
  service.SetFault("/files/held.png", "");
  images.clear();
}

TEST_F(CarouselWindowTest, StoreExitWaitTable) {
  struct Case {
    const char* what;
    // `std::nullopt` stands for a failed listing; the index below repeats the last answer once the
    // list runs out.
    std::vector<std::optional<std::vector<uint32_t>>> lists;  // answers in turn; the last repeats
    int64_t slept;
  };
  // By these expectations, each answer that still lists a process adds 5000 ms to a 10000 ms base:
  // 10000, 10000 + 2 × 5000 and 10000 + 5000.
  const Case cases[] = {
      {"no store", {std::vector<uint32_t>{}}, 10000},
      {"store twice, then gone", {std::vector<uint32_t>{42}, std::vector<uint32_t>{42}, std::vector<uint32_t>{}}, 20000},
      {"lister fails", {std::vector<uint32_t>{42}, std::nullopt}, 15000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The exit-once state is shared across windows, so it is cleared before each case.
    InstallWrapper::ResetExitOnceForTesting();
    auto& ic = GlobalConfig::GetInstance()->install_config;
    ic.install_priority = 1;
    ic.app_id = "com.demo.app";
    std::atomic<int64_t> slept{0};
    std::atomic<size_t> calls{0};
    std::vector<std::wstring> names;
    std::mutex names_mu;
    InstallWindowSeams seams;
    seams.create_links = [] {};
    seams.launch_store = [] {};
    // Adds up the requested sleeps instead of sleeping, so the wait costs no real time.
    seams.sleep_ms = [&](int64_t ms) { slept += ms; };
    // Atomics and the mutex let the seams run on any thread while the test reads the results after
    // `Exec`.
    seams.list_processes = [&](std::wstring_view name) {
      {
        std::lock_guard lock(names_mu);
        names.emplace_back(name);
      }
      const size_t i = std::min(calls++, c.lists.size() - 1);
      return c.lists[i];
    };
    SetInstallWindowSeams(seams);
    auto w = std::make_shared<InstallWindow>();
    w->SetEngine(std::make_unique<ScriptedEngine>(1));
    std::thread t([&] {
      ui::testing::Driver d(std::chrono::seconds(5));
      ASSERT_TRUE(d.WaitForWindow(kMain));
      d.Click(kMain, "authorize_option");
      d.Click(kMain, "install_btn");
      ui::PostTask([&] {
        InstallProgress p;
        p.state = InstallState::kComplete;
        w->HandleProgress(p);
      });
      EXPECT_TRUE(d.WaitForWindowGone(kMain));
    });
    w->Exec();
    t.join();
    EXPECT_EQ(slept.load(), c.slept);
    // The window's exit sets the install priority back to 0.
    EXPECT_EQ(ic.install_priority, 0);
    std::lock_guard lock(names_mu);
    // Every lookup is for the same store process name.
    for (auto& n : names) EXPECT_EQ(n, L"VelmoroStore.exe");
  }
  // A hand-over for a window that is gone is dropped.
  InstallWindowSeams seams;
  seams.sleep_ms = [](int64_t) {};
  // Sleeps nothing and lists no process, so the wait below ends at once.
  seams.list_processes = [](std::wstring_view) { return std::optional<std::vector<uint32_t>>(std::vector<uint32_t>{}); };
  SetInstallWindowSeams(seams);
  ui::WindowHandle gone = nullptr;
  {
    auto w = std::make_shared<InstallWindow>();
    std::thread t([&] {
      ui::testing::Driver d(std::chrono::seconds(5));
      ASSERT_TRUE(d.WaitForWindow(kMain));
      ui::PostTask([&] {
        // The handle is read on the UI thread, before `Destroy` invalidates it.
        gone = w->hwnd();
        w->Destroy();
      });
      d.WaitForWindowGone(kMain);
    });
    w->Exec();
    t.join();
  }
  ASSERT_NE(gone, nullptr);
  // Called with the handle of a destroyed window; this must return without posting to a live
  // window.
  WaitForStoreExit(gone);  // its post finds no window and is released
}

}  // namespace
}  // namespace windows_test
