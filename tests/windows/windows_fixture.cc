#include "tests/windows/windows_fixture.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <fstream>
#include <iterator>

#include "platform/ui/render.h"
#include "platform/ui/skin.h"
#include "platform/win.h"
#include "config/global_config.h"
#include "tests/support/artifacts.h"

namespace windows_test {

// The first text a process lays out waits for fontconfig's scan of the fonts; under a
// thread sanitizer on a loaded machine that alone takes seconds, which a driver action
// (a first snapshot) would spend from its patience. Take it once, before any window.
void WindowsTest::SetUpTestSuite() {
  static const bool warmed = [] {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(ui::kFontFamily);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, "Velmoro 安装", -1);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    pango_font_description_free(font);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return height > 0;
  }();
  (void)warmed;
}

void WindowsTest::SetUp() {
  auto skin = platform::FindResourceData(L"ZIPRES", 102);
  ASSERT_TRUE(ui::SetSkinArchive(skin));
  ui::SetClock(&clock);
  InstallWrapper::ResetExitOnceForTesting();
  auto* g = GlobalConfig::GetInstance();
  g->install_config = InstallConfig{};
  g->error_code = 0;
  g->duration = 0;
  g->install_ui = 0;
  g->authorize_checked = false;
  InstallUI::SetFeedbackFetcherForTesting([](const std::string&) { return KiwaGroupCfg{}; });  // no network
}

void WindowsTest::TearDown() {
  ui::SetClock(nullptr);
  ui::DiscardQueueForTesting();
  InstallUI::SetFeedbackFetcherForTesting([](const std::string&) { return KiwaGroupCfg{}; });  // no network
}

std::string WindowsTest::BrowserLog() const {
  std::ifstream in(machine.root() / "browser.log");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path WindowsTest::Artifacts() { return testing_support::Artifacts(); }

}  // namespace windows_test
