// The SDK-mode window, driven through the kit's test driver with a scripted engine; app
// details and logos come from the service stand-in on loopback.
#include "src/wrapper/sdk_window.h"

#include <cairo.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "src/wrapper/app_detail.h"
#include "common/json_input.h"
#include "common/md5.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "config/global_config.h"
#include "config/install_state.h"
#include "src/wrapper/install_window.h"
#include "tests/support/service_process.h"
#include "tests/windows/windows_fixture.h"

namespace windows_test {
namespace {

namespace fs = std::filesystem;
// Window class names that the driver uses to find the SDK window and its quit message box.
constexpr wchar_t kSdk[] = L"velmoro_install_sdk";
constexpr wchar_t kBox[] = L"velmoro_install_messagebox";
// The route the service answers for app detail lookups; Lookups counts the requests made to it.
constexpr char kDetailPath[] = "/pc_lumo_client/zozode_get_app_detail";
// The app id that SetUp configures and that Detail answers for by default.
constexpr char kApp[] = "com.velmoro.sample";

// Runs f on the UI thread and blocks until it has finished. Because of that wait, the promise and
// the captured f on this stack stay alive while the posted task runs.
template <class F>
void OnUi(F f) {
  std::promise<void> done;
  ui::PostTask([&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

std::string Utf8(const std::wstring& w) { return platform::WideToUtf8(w); }

// Writes v big-endian, most significant byte first, as PNG lengths and CRCs require.
void Be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

// A PNG chunk is length, type, data, then the CRC of type and data, which is why the CRC is taken
// over body and not over data alone.
void Chunk(std::string& out, const char* type, const std::string& data) {
  Be32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  Be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A w x h PNG of one opaque colour, written out by hand (signature, IHDR, IDAT, IEND).
std::string SolidPng(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  // Each scanline is the filter byte 0 followed by w RGB triples. For the 104x104 logo that is 104
  // rows of 1+312 bytes, 32552 bytes in total.
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);  // no filter
    for (uint32_t x = 0; x < w; ++x) raw += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
  }
  // compressBound gives the worst-case size. compress then writes the zlib stream that IDAT
  // expects and stores the real size back into size, which the resize trims to.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  Be32(ihdr, w);
  Be32(ihdr, h);
  // Bit depth 8, colour type 2, then compression, filter and interlace all 0.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", "");
  return png;
}

// The colour at (x, y) of a PNG file, read with cairo: 0xRRGGBB.
uint32_t PixelAt(const fs::path& png, int x, int y) {
  // A file that is missing or unreadable leaves the surface with a non-success status, and the
  // function returns 0xFFFFFFFF, which no masked 24-bit colour can equal.
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  uint32_t rgb = 0xFFFFFFFF;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && x < cairo_image_surface_get_width(s) &&
      y < cairo_image_surface_get_height(s)) {
    cairo_surface_flush(s);
    // Rows are stride bytes apart. cairo's image data holds native 32-bit ARGB words, so copying
    // one word and masking off alpha gives 0xRRGGBB for an opaque pixel.
    const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    uint32_t argb;
    std::memcpy(&argb, row + 4 * x, 4);
    rgb = argb & 0xFFFFFF;
  }
  cairo_surface_destroy(s);
  return rgb;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Records whether the window ever ran the engine.
class CountingEngine : public ScriptedEngine {
 public:
  CountingEngine() : ScriptedEngine(1) {}
  // ran is set before delegating, so it is true even if the scripted run fails.
  int Run() override {
    ran = true;
    return ScriptedEngine::Run();
  }
  // Atomic because the test reads it after the window, which may run the engine on another thread,
  // has set it.
  std::atomic<bool> ran{false};
};

// The JSON fields are all strings except is_installing_engine. extra is inserted just before the
// closing brace, so extra "\"app_type\":2" turns {...} into {...,"app_type":2}.
std::string AppEvent(const std::string& state, const std::string& progress = "", bool engine = false,
                     const std::string& app_id = kApp, const std::string& extra = "") {
  nlohmann::json j = {{"app_id", app_id},         {"state", state},          {"progress", progress},
                      {"completed_size", "0"},    {"total_size", "0"},       {"download_speed", "0"},
                      {"is_installing_engine", engine}};
  std::string text = j.dump();
  if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
  return text;
}

// Hands the window an event as the IPC handler does: a packet the strict reader refuses
// never reaches it.
void SendAppEvent(SdkWindow& w, const std::string& text) {
  // Malformed JSON, JSON nested too deep or fields of the wrong type make the parse or the strict
  // read throw. The window then never gets the event, which is why those table cases expect
  // nothing to change.
  try {
    w.OnAppEvent(ReadInstallerAppInstallState(ParseJsonInput(text)));
  } catch (const std::exception&) {
  }
}

class SdkWindowTest : public WindowsTest {
 protected:
  // WindowsTest::SetUp runs first. The product name must be set before the temp and registry paths
  // built from it are used.
  void SetUp() override {
    WindowsTest::SetUp();
    ProductPaths::GetInstance().Init(L"Velmoro");
    // Spend the once-only question on this empty machine; cases set the answer.
    CheckAlreadyInstalled();
    already_installed = false;
    auto* g = GlobalConfig::GetInstance();
    g->install_ui = 1;
    g->install_config.app_id = kApp;
    g->install_config.display_name = "Configured";
    InstallWindowSeams seams;
    // The seams count links and launches instead of creating or starting anything; tests compare
    // the counts.
    seams.create_links = [this] { ++links; };
    seams.launch_after_install = [this] { ++launches; };
    SetInstallWindowSeams(seams);
    // The window asks this lambda whether the app is installed, so each case controls the answer
    // through installed.
    SetSdkWindowSeams({.is_installed = [this] { return installed; }});
    // The detail cache is cleared so this test's first window really sends a lookup.
    ResetAppDetailCacheForTesting();
    fs::create_directories(files_.path());
    // A solid colour 0x129e3c logo. LogoFromTheServiceIsTheAppLabel finds that colour at the
    // centre of the label.
    std::ofstream(files_.path() / "logo.png", std::ios::binary) << SolidPng(104, 104, 0x12, 0x9e, 0x3c);
    // Bytes that are not a PNG, served under a .png name for the failed-logo cases.
    std::ofstream(files_.path() / "fake.png", std::ios::binary) << "GIF89a not a png at all, but long enough";
    service_ = std::make_unique<testing_support::ServiceProcess>(testing_support::ServiceOptions{.files = files_.path()});
    ::setenv("VELMORO_APP_DETAIL_HOST", service_->BaseUrl().c_str(), 1);
    Detail(kApp, "Sample Game", service_->BaseUrl() + "/files/logo.png", 1);
  }
  void TearDown() override {
    ::unsetenv("VELMORO_APP_DETAIL_HOST");
    // The seams capture this fixture's counters, so they are cleared before the fixture goes away.
    SetInstallWindowSeams({});
    SetSdkWindowSeams({});
    ResetAppDetailCacheForTesting();
    already_installed = false;
    WindowsTest::TearDown();
  }
  // The service's record of `app`.
  void Detail(const std::string& app, const std::string& name, const std::string& icon, int type) {
    nlohmann::json record = {{"pkg_name", app},        {"app_name", name}, {"icon", icon},
                             {"downloader_icon", icon}, {"game_type", type}};
    service_->SetRoute(kDetailPath, 200, nlohmann::json{{"data", {{"apps", {{app, record}}}}}}.dump());
  }
  // The count is cumulative for the whole fixture, so tests compare differences taken around each
  // construction.
  size_t Lookups() { return service_->RequestsTo(kDetailPath).size(); }
  std::wstring ResourcesDir() { return GetProductTempDir(2); }
  // Maps a path as the window sees it to one that std::filesystem can check on this host.
  fs::path Host(const std::wstring& w) { return platform::Machine::Current().ToHostPath(w); }

  // Keeps a raw pointer to the engine before ownership moves to the window, so tests can read ran
  // afterwards.
  std::shared_ptr<SdkWindow> Make() {
    auto w = std::make_shared<SdkWindow>();
    auto e = std::make_unique<CountingEngine>();
    engine = e.get();
    w->SetEngine(std::move(e));
    return w;
  }
  // Runs the window's Exec on this thread while `user` acts on another; the window must
  // be gone when `user` returns.
  void Run(SdkWindow& w, std::function<void(ui::testing::Driver&)> user) {
    std::thread t([&] {
      ui::testing::Driver d(std::chrono::seconds(10));
      // If the window never appears, the script is skipped and the failure is recorded.
      if (!d.WaitForWindow(kSdk)) {
        ADD_FAILURE() << "no window";
        return;
      }
      user(d);
      if (!d.WaitForWindowGone(kSdk)) {
        ADD_FAILURE() << "the window stayed open";
        // Destroys the window on the UI thread, so Exec returns and the join cannot hang.
        ui::PostTask([&w] { w.Destroy(); });
      }
    });
    w.Exec();
    t.join();
  }
  // Closes through the close button and the quit box.
  static void Quit(ui::testing::Driver& d) {
    EXPECT_TRUE(d.Close(kSdk));
    ASSERT_TRUE(d.WaitForWindow(kBox));
    d.Click(kBox, "confirm_btn");
  }

  testing_support::TempDir files_;
  std::unique_ptr<testing_support::ServiceProcess> service_;
  CountingEngine* engine = nullptr;
  bool installed = false;
  // Atomic because the script reads them on the driver thread while the window updates them.
  std::atomic<int> links{0}, launches{0};
};

// Everything checked here is settled in the constructor, so no Exec or driver is needed.
TEST_F(SdkWindowTest, ConstructionTable) {
  struct Case {
    const char* what;
    bool already = false;
    int install_mode = 0;
    std::string app_id = kApp;
    int detail_type = 1;
    int config_type = 0;
    std::string display_name = "Configured";
    bool is_installed = false;
    int priority = 0;
    // expected
    bool start_at_once = false;
    std::string verb = "安装";
    std::string title = "Sample Game";
    double weight = 1.0;
    size_t lookups = 1;
  };
  // App ids starting "com.vizaravev.install." and empty ids skip the lookup and keep the
  // configured display name. Game types 2 and 3 from the lookup change the verb to "运行". A weight
  // of 0.6 appears only with priority 1 and the app not installed.
  const Case cases[] = {
      {.what = "plain run"},
      {.what = "already installed starts at once", .already = true, .start_at_once = true},
      {.what = "install mode 1 starts at once", .install_mode = 1, .start_at_once = true},
      {.what = "install mode 2 does not", .install_mode = 2},
      {.what = "pseudo package: no lookup", .app_id = "com.vizaravev.install.x", .title = "Configured", .lookups = 0},
      {.what = "no app id: no lookup", .app_id = "", .title = "Configured", .lookups = 0},
      {.what = "pseudo package with type 2", .app_id = "com.vizaravev.install.x", .config_type = 2,
       .verb = "运行", .title = "Configured", .lookups = 0},
      {.what = "game type 2 runs", .detail_type = 2, .verb = "运行"},
      {.what = "game type 3 runs", .detail_type = 3, .verb = "运行"},
      {.what = "game type 1 installs", .detail_type = 1},
      {.what = "empty display name stays empty", .app_id = "com.vizaravev.install.y", .display_name = "",
       .title = "", .lookups = 0},
      {.what = "installed: weight 1.0", .is_installed = true, .priority = 1, .weight = 1.0},
      {.what = "priority 1: weight 0.6", .priority = 1, .weight = 0.6},
      {.what = "priority 2: weight 1.0", .priority = 2, .weight = 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both the cache and the config are reset, so each case looks up and decides afresh.
    ResetAppDetailCacheForTesting();
    auto& ic = GlobalConfig::GetInstance()->install_config;
    ic = InstallConfig{};
    ic.app_id = c.app_id;
    ic.app_type = c.config_type;
    ic.display_name = c.display_name;
    ic.install_mode = c.install_mode;
    ic.install_priority = c.priority;
    already_installed = c.already;
    installed = c.is_installed;
    // The route is set again so that this case's game type is what the lookup returns.
    Detail(kApp, "Sample Game", service_->BaseUrl() + "/files/logo.png", c.detail_type);
    const size_t before = Lookups();
    SdkWindow w;
    EXPECT_EQ(w.start_at_once, c.start_at_once);
    EXPECT_EQ(Utf8(w.action_verb), c.verb);
    EXPECT_EQ(Utf8(w.display_name), c.title);
    EXPECT_DOUBLE_EQ(w.progress_weight, c.weight);
    EXPECT_EQ(Lookups() - before, c.lookups);
    // Only a real lookup copies the game type into app_type; with no lookup the value is left as
    // the case set it.
    if (c.lookups) {
      EXPECT_EQ(ic.app_type.value_or(-1), c.detail_type);
    }
  }
}

// Game type 2 puts the verb "运行" into the title, the content and the button.
TEST_F(SdkWindowTest, StartCardOfAGameThatRuns) {
  Detail(kApp, "Sample Game", service_->BaseUrl() + "/files/logo.png", 2);
  auto w = Make();
  Run(*w, [&](ui::testing::Driver& d) {
    EXPECT_EQ(Utf8(d.Get(kSdk, "title_label")->text), "是否运行【Sample Game】");
    EXPECT_EQ(Utf8(d.Get(kSdk, "content_label")->text), "电脑上运行【Sample Game】需由ObriskLumo提供移动应用引擎服务");
    EXPECT_EQ(Utf8(d.Get(kSdk, "app_name_label")->text), "Sample Game");
    EXPECT_EQ(Utf8(d.Get(kSdk, "install_btn")->text), "运行");
    // The install button stays disabled until the authorize option is clicked.
    EXPECT_FALSE(d.Get(kSdk, "install_btn")->enabled);
    const auto window = d.GetWindow(kSdk);
    EXPECT_EQ(window->width, 606);
    EXPECT_EQ(window->height, 412);
    EXPECT_EQ(window->icon, 101);
    EXPECT_EQ(Utf8(window->title), "Sample Game");
    d.Click(kSdk, "authorize_option");
    const auto button = d.Get(kSdk, "install_btn");
    EXPECT_TRUE(button->enabled);
    EXPECT_EQ(button->image, "img/sdk_confirm_btn_normal.png");
    EXPECT_EQ(Utf8(button->text), "运行");
    d.Snapshot(kSdk, Artifacts() / "sdk_start_card.png");
    Quit(d);
  });
  // The install button was never clicked, so the engine never ran.
  EXPECT_FALSE(engine->ran);
}

TEST_F(SdkWindowTest, StartAtOnceTable) {
  struct Case {
    const char* what;
    bool already;
    int install_mode;
    bool installing, engine_runs;
    int launches;
  };
  // Already installed shows the installing card and calls the launch seam once without running the
  // engine. Install mode 1 shows it and runs the engine. Otherwise the start card shows.
  const Case cases[] = {
      {"already installed: the store takes over", true, 0, true, false, 1},
      {"install mode 1: the engine installs", false, 1, true, true, 0},
      {"otherwise the start card waits", false, 0, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset before every case, since each case's window exits.
    InstallWrapper::ResetExitOnceForTesting();
    launches = 0;
    already_installed = c.already;
    GlobalConfig::GetInstance()->install_config.install_mode = c.install_mode;
    auto w = Make();
    Run(*w, [&](ui::testing::Driver& d) {
      EXPECT_EQ(d.Get(kSdk, "installing_card")->visible, c.installing);
      EXPECT_EQ(d.Get(kSdk, "install_start_card")->visible, !c.installing);
      if (c.installing) {
        EXPECT_EQ(Utf8(d.Get(kSdk, "title_label")->text), "【Sample Game】安装中");
      }
      Quit(d);
    });
    EXPECT_EQ(engine->ran.load(), c.engine_runs);
    EXPECT_EQ(launches, c.launches);
  }
}

TEST_F(SdkWindowTest, LogoFromTheServiceIsTheAppLabel) {
  auto w = Make();
  // The logo is saved under the resources folder as <app id>.png.
  const std::wstring expected = ResourcesDir() + L"\\com.velmoro.sample.png";
  EXPECT_EQ(w->logo_path, expected);
  // The saved file has exactly the served bytes, and no .part file is left behind after the
  // download.
  EXPECT_EQ(ReadFile(Host(expected)), ReadFile(files_.path() / "logo.png"));
  EXPECT_FALSE(fs::exists(Host(expected + L".part")));
  Run(*w, [&](ui::testing::Driver& d) {
    const auto label = d.Get(kSdk, "app_label");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->bkimage, Utf8(expected));
    const fs::path shot = Artifacts() / "sdk_start_card_logo.png";
    ASSERT_TRUE(d.Snapshot(kSdk, shot));
    // The centre of the label rect; for example, left 10 and right 114 give x 62.
    const int cx = (label->rect.left + label->rect.right) / 2, cy = (label->rect.top + label->rect.bottom) / 2;
    EXPECT_EQ(PixelAt(shot, cx, cy), 0x129e3cu);
    Quit(d);
  });
}

TEST_F(SdkWindowTest, FailedLogoLeavesTheDefault) {
  struct Case {
    const char* what;
    std::string url;  // "{base}" is the stand-in
    bool requested;
  };
  // Every case fails in its own way: a missing file, a body that is not a PNG, a non-http scheme,
  // no url, or a closed port.
  const Case cases[] = {
      {"404", "{base}/files/missing.png", true},
      {"not a png", "{base}/files/fake.png", true},
      {"generated bytes", "{base}/gen/256", true},
      {"file url", "file:///etc/passwd", false},
      {"ftp url", "ftp://127.0.0.1/logo.png", false},
      {"empty", "", false},
      {"refused port", "http://127.0.0.1:1/logo.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetAppDetailCacheForTesting();
    std::string url = c.url;
    // A url starting with "{base}" has those six characters replaced by the service's base url.
    if (url.rfind("{base}", 0) == 0) url = service_->BaseUrl() + url.substr(6);
    Detail(kApp, "Sample Game", url, 1);
    const size_t before = service_->Requests().size();
    SdkWindow w;
    EXPECT_TRUE(w.logo_path.empty());
    const fs::path folder = Host(ResourcesDir());
    std::vector<fs::path> left;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path());
    // The streamed front() is evaluated only when the expectation fails, that is, when left is not
    // empty.
    EXPECT_TRUE(left.empty()) << left.front();
    // The lookup itself is one request; the logo adds one only for a web address.
    EXPECT_EQ(service_->Requests().size() - before, c.requested ? 2u : 1u);
  }
  // This window is built with the last case's record, whose logo fails, so the label keeps its
  // default image.
  auto w = Make();
  Run(*w, [&](ui::testing::Driver& d) {
    EXPECT_EQ(d.Get(kSdk, "app_label")->bkimage, "img/sdk_lumo.png");
    Quit(d);
  });
}

TEST_F(SdkWindowTest, LogoNameStaysInItsFolder) {
  // Ids with separators, a drive prefix, an embedded NUL, non-ASCII bytes or ".." are saved as the
  // MD5 hex of the id plus .png. A plain id such as "com.a-b_c.9" keeps its name, as the last
  // check shows.
  for (const std::string& app :
       std::vector<std::string>{"../../x", "a/b", "a\\..\\b", "C:x", std::string("a\0b", 3), "x\xc3\xa9", ".."}) {
    SCOPED_TRACE(app);
    ResetAppDetailCacheForTesting();
    GlobalConfig::GetInstance()->install_config.app_id = app;
    Detail(app, "Hostile", service_->BaseUrl() + "/files/logo.png", 1);
    SdkWindow w;
    const std::wstring expected = ResourcesDir() + L"\\" + platform::Utf8ToWide(Md5Hex(app)) + L".png";
    EXPECT_EQ(w.logo_path, expected);
    EXPECT_EQ(SdkLogoFileName(app), platform::Utf8ToWide(Md5Hex(app) + ".png"));
    EXPECT_TRUE(fs::is_regular_file(Host(expected)));
  }
  const fs::path folder = Host(ResourcesDir());
  // Checks that no file escaped one or two levels above the resources folder.
  EXPECT_FALSE(fs::exists(folder.parent_path() / "x.png"));
  EXPECT_FALSE(fs::exists(folder.parent_path().parent_path() / "x.png"));
  EXPECT_EQ(SdkLogoFileName("com.a-b_c.9"), L"com.a-b_c.9.png");
}

TEST_F(SdkWindowTest, ProgressAtWeightSixTenths) {
  GlobalConfig::GetInstance()->install_config.install_priority = 1;
  auto w = Make();
  ASSERT_DOUBLE_EQ(w->progress_weight, 0.6);
  auto progress = [](InstallState s, double pct) {
    InstallProgress p;
    p.state = s;
    p.component_type = kComponentMain;
    p.percent = pct;
    return p;
  };
  Run(*w, [&](ui::testing::Driver& d) {
    d.Click(kSdk, "authorize_option");
    d.Click(kSdk, "install_btn");
    w->OnProgress(progress(InstallState::kDownloading, 50));
    d.Idle();
    // At weight 0.6 a component download at 50% fills 50 × 0.6 = 30 of the bar.
    EXPECT_EQ(Utf8(d.Get(kSdk, "installing_precent_label")->text), "30.00% 正在下载Lumo组件，请稍候...");
    EXPECT_EQ(d.Get(kSdk, "installing_progress")->value, 30);
    // After a download the install step leaves the bar where it was.
    w->OnProgress(progress(InstallState::kInstalling, 90));
    d.Idle();
    EXPECT_EQ(Utf8(d.Get(kSdk, "installing_precent_label")->text), "正在安装Lumo组件，请稍候...");
    EXPECT_EQ(d.Get(kSdk, "installing_progress")->value, 30);
    SendAppEvent(*w, AppEvent("app_downloading", "0.5"));
    d.Idle();
    // An app download fills the remaining 40: 60 + 0.5 × 40 = 80.
    EXPECT_EQ(Utf8(d.Get(kSdk, "installing_precent_label")->text), "80.00% 正在下载Sample Game，请稍候...");
    EXPECT_EQ(d.Get(kSdk, "installing_progress")->value, 80);
    d.Snapshot(kSdk, Artifacts() / "sdk_installing_card.png");
    Quit(d);
  });
}

TEST_F(SdkWindowTest, InstallStepWithoutDownloadSetsTheBar) {
  GlobalConfig::GetInstance()->install_config.install_priority = 1;
  GlobalConfig::GetInstance()->install_config.install_mode = 1;
  auto w = Make();
  Run(*w, [&](ui::testing::Driver& d) {
    InstallProgress p;
    p.state = InstallState::kInstalling;
    p.component_type = ComponentType(2);
    p.percent = 50;
    w->OnProgress(p);
    d.Idle();
    // With no download before it, the install step sets the bar itself, to 50 × 0.6 = 30, and
    // shows the component-2 text.
    EXPECT_EQ(Utf8(d.Get(kSdk, "installing_precent_label")->text), "正在安装虚拟化组件，请稍候...");
    EXPECT_EQ(d.Get(kSdk, "installing_progress")->value, 30);
    Quit(d);
  });
}

TEST_F(SdkWindowTest, AppEventTable) {
  struct Case {
    const char* what;
    std::string event;
    // Empty text or a bar of -1 means this case expects the value left by the case before, since
    // events accumulate on one window.
    std::string text;  // empty: unchanged
    int bar;           // -1: unchanged
  };
  const Case cases[] = {
      {"download at 0.25", AppEvent("app_downloading", "0.25"), "70.00% 正在下载Sample Game，请稍候...", 70},
      {"another app changes nothing", AppEvent("app_downloading", "0.9", false, "com.other"), "", -1},
      {"another app's failure changes nothing", AppEvent("app_download_error", "", false, "com.other"), "", -1},
      {"progress not a number", AppEvent("app_downloading", "abc"), "", -1},
      {"progress nan", AppEvent("app_downloading", "nan"), "", -1},
      {"progress a JSON number", R"({"app_id":"com.velmoro.sample","state":"app_downloading","progress":0.7})", "", -1},
      {"not json", "{{{", "", -1},
      {"deep", std::string(5000, '[') + std::string(5000, ']'), "", -1},
      {"app id a number", R"({"app_id":7,"state":"app_install_error"})", "", -1},
      {"engine of a tellus app", AppEvent("app_downloading", "1", true, kApp, R"("app_type":2)"),
       "100.00% 正在下载Tellus小程序组件，请稍候...", 100},
      {"engine without an app type", AppEvent("app_downloading", "0", true), "60.00% 正在下载虚拟化组件，请稍候...", 60},
      {"install start", AppEvent("app_install_start"), "正在安装Sample Game，请稍候...", 100},
      {"download complete without an engine name", AppEvent("app_download_complete"), "正在安装Sample Game，请稍候...", -1},
      {"installing", AppEvent("app_installing"), "正在安装Sample Game，请稍候...", 100},
      {"install error", AppEvent("app_install_error"), "安装失败，请重新尝试下载", -1},
      {"download error", AppEvent("app_download_error"), "安装失败，请重新尝试下载", -1},
      {"paused", AppEvent("app_download_pause"), "安装失败，请重新尝试下载", -1},
      {"removed", AppEvent("app_download_removed"), "安装失败，请重新尝试下载", -1},
      {"store exit", AppEvent("velmoro_store_exit"), "安装失败，请重新尝试下载", -1},
  };
  // Install mode 1 starts at once, so the installing card is showing and events change it without
  // any click.
  GlobalConfig::GetInstance()->install_config.install_mode = 1;
  GlobalConfig::GetInstance()->install_config.install_priority = 1;
  Detail(kApp, "Sample Game", service_->BaseUrl() + "/files/logo.png", 4);
  auto w = Make();
  ASSERT_DOUBLE_EQ(w->progress_weight, 0.6);
  Run(*w, [&](ui::testing::Driver& d) {
    // The values before the first case serve as the unchanged baseline.
    std::string text = Utf8(d.Get(kSdk, "installing_precent_label")->text);
    int bar = d.Get(kSdk, "installing_progress")->value;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      OnUi([&] {
        // Each case starts from the normal colour so a failure text is seen afresh.
        w->installing_precent_label->SetTextColor(0xFF252525);
      });
      SendAppEvent(*w, c.event);
      d.Idle();
      if (!c.text.empty()) text = c.text;
      if (c.bar >= 0) bar = c.bar;
      EXPECT_EQ(Utf8(d.Get(kSdk, "installing_precent_label")->text), text);
      EXPECT_EQ(d.Get(kSdk, "installing_progress")->value, bar);
      // Every failure text also turns the label 0xFFFF0055; no other text may leave that colour.
      const bool failure = c.text == "安装失败，请重新尝试下载";
      OnUi([&] { EXPECT_EQ(w->installing_precent_label->text_color() == 0xFFFF0055, failure); });
    }
    // None of these events completes an install.
    EXPECT_EQ(links, 0);
    Quit(d);
  });
}

TEST_F(SdkWindowTest, EngineStartTextForAppTypeOne) {
  GlobalConfig::GetInstance()->install_config.install_mode = 1;
  // With no engine name, download complete shows the component start text for app type 1.
  auto w = Make();  // the detail's game type 1 becomes the app type
  Run(*w, [&](ui::testing::Driver& d) {
    SendAppEvent(*w, AppEvent("app_download_complete"));
    d.Idle();
    EXPECT_EQ(Utf8(d.Get(kSdk, "installing_precent_label")->text), "正在启动虚拟化组件，请稍候...");
    Quit(d);
  });
}

// Reads the qword mark value, 0 when it is absent. A finished install writes a non-zero value.
uint64_t SdkMark() {
  return ReadRegistryQword(Hive::kCurrentUser, ProductPaths::GetInstance().GetRegistryKey(0) + L"\\Mark",
                           L"zozode.sdk.mark", 0);
}

// An engine_name of exactly "TELLUSApp" on download complete finishes the install. It writes the
// mark and creates links once but never launches.
TEST_F(SdkWindowTest, TellusDownloadCompleteFinishesWithoutLaunch) {
  for (int priority : {0, 1}) {
    SCOPED_TRACE(priority);
    InstallWrapper::ResetExitOnceForTesting();
    links = 0;
    // The mark key and the counters are cleared for each priority, so each iteration proves its
    // own write.
    DeleteRegistryTree(Hive::kCurrentUser, ProductPaths::GetInstance().GetRegistryKey(0) + L"\\Mark");
    GlobalConfig::GetInstance()->install_config.install_mode = 1;
    GlobalConfig::GetInstance()->install_config.install_priority = priority;
    auto w = Make();
    Run(*w, [&](ui::testing::Driver& d) {
      SendAppEvent(*w, AppEvent("app_download_complete", "", false, kApp, R"("engine_name":"TELLUSApp")"));
      d.Idle();
      if (priority == 1) {  // the store's app install follows: the window stays
        EXPECT_EQ(d.Get(kSdk, "installing_progress")->value, 100);
        Quit(d);
      }  // else the window exits by itself
    });
    EXPECT_NE(SdkMark(), 0u);
    EXPECT_EQ(links, 1);
    EXPECT_EQ(launches, 0);
  }
}

TEST_F(SdkWindowTest, DownloadCompleteWithoutEngineNameCompletesNothing) {
  GlobalConfig::GetInstance()->install_config.install_mode = 1;
  auto w = Make();
  Run(*w, [&](ui::testing::Driver& d) {
    // A lower-case name, a trailing space or a number is not the exact name, so none of these
    // finishes anything.
    for (const char* extra : {"", R"("engine_name":"tellusapp")", R"("engine_name":"TELLUSApp ")", R"("engine_name":5)"}) {
      SendAppEvent(*w, AppEvent("app_download_complete", "", false, kApp, extra));
      d.Idle();
    }
    EXPECT_TRUE(d.GetWindow(kSdk));
    EXPECT_EQ(d.Get(kSdk, "installing_progress")->value, 0);
    Quit(d);
  });
  EXPECT_EQ(SdkMark(), 0u);
  EXPECT_EQ(links, 0);
}

TEST_F(SdkWindowTest, InstallCompleteEndsTheExposureAndExits) {
  GlobalConfig::GetInstance()->install_config.install_mode = 1;
  GlobalConfig::GetInstance()->install_config.install_priority = 1;
  auto w = Make();
  ReportMark mark;
  // The window closes by itself, so the script does not call Quit.
  Run(*w, [&](ui::testing::Driver& d) { SendAppEvent(*w, AppEvent("app_install_complete")); });
  const auto names = mark.Names();
  EXPECT_TRUE(std::count(names.begin(), names.end(), "pexo_imp_end installing_card/none_element") >= 1);
  // Unlike the engine finishing, this path writes no mark and creates no links.
  EXPECT_EQ(SdkMark(), 0u);
  EXPECT_EQ(links, 0);
}

TEST_F(SdkWindowTest, FinishTable) {
  struct Case {
    int priority;
    bool stays_open;
  };
  // Only priority 1 keeps the window open after completion. All three priorities still write the
  // mark, create links once and launch once.
  for (const Case c : {Case{0, false}, Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.priority);
    InstallWrapper::ResetExitOnceForTesting();
    links = 0;
    launches = 0;
    DeleteRegistryTree(Hive::kCurrentUser, ProductPaths::GetInstance().GetRegistryKey(0) + L"\\Mark");
    ASSERT_EQ(SdkMark(), 0u);
    GlobalConfig::GetInstance()->install_config.install_priority = c.priority;
    GlobalConfig::GetInstance()->install_config.install_mode = 1;
    auto w = Make();
    Run(*w, [&](ui::testing::Driver& d) {
      InstallProgress p;
      p.state = InstallState::kComplete;
      w->OnProgress(p);
      d.Idle();
      if (c.stays_open) {
        EXPECT_TRUE(d.GetWindow(kSdk));
        EXPECT_TRUE(d.Get(kSdk, "close_btn")->enabled);
        Quit(d);
      }
    });
    EXPECT_NE(SdkMark(), 0u);
    EXPECT_EQ(links, 1);
    EXPECT_EQ(launches, 1);
  }
}

TEST_F(SdkWindowTest, EngineFailureShowsTheFailureText) {
  GlobalConfig::GetInstance()->install_config.install_mode = 1;
  GlobalConfig::GetInstance()->error_code = 2;
  auto w = Make();
  ReportMark mark;
  Run(*w, [&](ui::testing::Driver& d) {
    InstallProgress p;
    p.state = InstallState::kError;
    w->OnProgress(p);
    d.Idle();
    EXPECT_EQ(Utf8(d.Get(kSdk, "installing_precent_label")->text), "安装失败，请重新尝试下载");
    EXPECT_TRUE(d.Get(kSdk, "close_btn")->visible);
    Quit(d);
  });
  bool error_reported = false;
  // The error is checked only as a pexo_error event somewhere in the recorded list.
  for (auto& [event, p] : mark.Since()) error_reported |= event == "pexo_error";
  EXPECT_TRUE(error_reported);
  EXPECT_EQ(links, 0);
}

TEST_F(SdkWindowTest, ClickReportComesBeforeTheCardEvents) {
  auto w = Make();
  ReportMark mark;
  Run(*w, [&](ui::testing::Driver& d) {
    d.Click(kSdk, "authorize_option");
    // Opened after the authorize click, so that click's event is not among the names.
    ReportMark after_authorize;
    ASSERT_TRUE(d.Click(kSdk, "install_btn"));
    const auto names = after_authorize.Names();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "pexo_clck install_start_card/install_btn");
    const auto start_end = std::find(names.begin(), names.end(), "pexo_imp_end install_start_card/install_btn");
    const auto installing = std::find(names.begin(), names.end(), "pexo_imp installing_card/none_element");
    EXPECT_NE(start_end, names.end());
    EXPECT_NE(installing, names.end());
    // The start card's exposure ends before the installing card's begins.
    EXPECT_LT(start_end, installing);
    // The button is disabled right after the click, so the install cannot start twice.
    EXPECT_FALSE(d.Get(kSdk, "install_btn")->enabled);
    Quit(d);
  });
  for (auto& [event, p] : mark.Since()) {
    // A missing page_id is inserted as empty by operator[] and fails the comparison.
    EXPECT_EQ(p["page_id"], "popup_sdk_install") << event;
    if (event == "pexo_clck" && p["element_id"] == "install_btn") {
      EXPECT_EQ(p["legacy"], "0");
    }
  }
  EXPECT_TRUE(engine->ran);
}

TEST_F(SdkWindowTest, CompletionWithoutAppEndsTheInstallingCardTwice) {
  GlobalConfig::GetInstance()->install_config.install_mode = 1;
  auto w = Make();
  ReportMark mark;
  Run(*w, [&](ui::testing::Driver& d) {
    engine->Finish();  // the engine's own state 8 reaches the window
    InstallProgress p;
    p.state = InstallState::kComplete;
    w->OnProgress(p);
  });
  const auto names = mark.Names();
  // Both the engine's finish and the complete progress end the installing card's exposure, so each
  // end event appears twice.
  EXPECT_EQ(std::count(names.begin(), names.end(), "pexo_imp_end installing_card/none_element"), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "pexo_imp_end installing_card/close_btn"), 2);
  // The legacy start click of a start at once.
  for (auto& [event, p] : mark.Since())
    if (event == "pexo_clck" && p["element_id"] == "install_btn") {
      EXPECT_EQ(p["legacy"], "1");
    }
}

TEST_F(SdkWindowTest, CancelOnTheStartCardExits) {
  auto w = Make();
  ReportMark mark;
  Run(*w, [&](ui::testing::Driver& d) { ASSERT_TRUE(d.Click(kSdk, "cancel_btn")); });
  const auto names = mark.Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "pexo_clck install_start_card/cancel_btn"), 1);
  // The cancel click is the only click event sent.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.rfind("pexo_clck", 0) == 0; }), 1);
  EXPECT_FALSE(engine->ran);
  EXPECT_EQ(launches, 0);
}

}  // namespace
}  // namespace windows_test
