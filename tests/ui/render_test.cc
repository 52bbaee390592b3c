/*
 * Renders windows built from the kit fixture archive to PNG bytes with ui::RenderPng, decodes them
 * back through Cairo and checks single pixels against the colours the layout is drawn in. Every
 * test loads the archive in SetUp and runs inside an isolated machine, under whose root the tests
 * place files for C: paths. Between renders the tests change control state (enabled, selected,
 * progress value, visibility, background image, client size, text), so each Decode shows the
 * window as it stood at that RenderPng call.
 */
#include <cairo.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

#include "platform/ui/render.h"
#include "tests/support/isolated_machine.h"
#include "tests/ui/kit_test_util.h"

namespace {

using kit_test::TestWindow;

// Owns the decoded Cairo surface and destroys it once, when the Pixels goes; the accessors assume
// s is set.
struct Pixels {
  cairo_surface_t* s = nullptr;
  ~Pixels() {
    if (s) cairo_surface_destroy(s);
  }
  int width() const { return cairo_image_surface_get_width(s); }
  int height() const { return cairo_image_surface_get_height(s); }
  // 0xRRGGBB of an opaque pixel.
  uint32_t At(int x, int y) const {
    // Steps down y rows by the surface's stride, not by width times four, since Cairo may pad each
    // row; x and y are not range-checked and must lie inside the image.
    const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    // Each pixel is read as one 32-bit word and the top byte is masked off, so an opaque pixel
    // compares equal to a plain 0xRRGGBB constant.
    return reinterpret_cast<const uint32_t*>(row)[x] & 0xffffff;
  }
};

// Read cursor shared with the Decode callback: the source vector and how many of its bytes have
// been handed to Cairo so far.
struct PngReader {
  const std::vector<uint8_t>* bytes;
  size_t at = 0;
};

// Decoded by Cairo's own PNG reader into a plain image.
std::unique_ptr<Pixels> Decode(const std::vector<uint8_t>& png) {
  PngReader r{&png};
  auto p = std::make_unique<Pixels>();
  p->s = cairo_image_surface_create_from_png_stream(
      [](void* c, unsigned char* data, unsigned int n) {
        auto* r = static_cast<PngReader*>(c);
        // Refuses any read that would run past the vector's end, so truncated PNG bytes make Cairo
        // report a read error instead of reading beyond the buffer.
        if (r->at + n > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes->data() + r->at, n);
        r->at += n;
        return CAIRO_STATUS_SUCCESS;
      },
      &r);
  // EXPECT rather than ASSERT: a failed decode is reported while the Pixels is still returned to
  // the caller.
  EXPECT_EQ(cairo_surface_status(p->s), CAIRO_STATUS_SUCCESS);
  return p;
}

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override { kit_test::LoadKitArchive(); }
  testing_support::IsolatedMachine machine;
};

constexpr uint32_t kYellow = 0xffff00, kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kGrey = 0x808080;

TEST_F(RenderTest, PngShowsImagesStatesAndTheFill) {
  TestWindow w(L"kit_layout", "layout.xml");
  ASSERT_TRUE(w.Create(nullptr, L"t", ui::kWsVisible, 0));
  auto png = ui::RenderPng(w);
  ASSERT_TRUE(png);
  auto px = Decode(*png);
  EXPECT_EQ(px->width(), 200);
  EXPECT_EQ(px->height(), 100);
  struct Case {
    int x, y;
    uint32_t rgb;
    const char* what;
  };
  const Case cases[] = {
      {0, 0, kYellow, "window background"},
      {5, 5, kRed, "label image, first pixel"},
      {24, 14, kRed, "label image, last pixel"},
      {25, 14, kYellow, "right of the label image"},
      {40, 20, kGreen, "enabled button: normal image"},
      {15, 40, kGreen, "option clear"},
      {100, 40, kYellow, "background under the hidden card"},
      {50, 91, kBlue, "fill starts"},
      {74, 91, kBlue, "fill ends at the value"},
      {75, 91, kGrey, "track after the value"},
      {149, 91, kGrey, "track end"},
  };
  // Each case prints its label on mismatch, so one render reports every wrong pixel instead of
  // stopping at the first.
  for (const auto& c : cases) EXPECT_EQ(px->At(c.x, c.y), c.rgb) << c.what;

  // Three state changes before a single re-render; the checks below show each was picked up by the
  // next RenderPng call.
  w.Find<ui::Control>("b")->SetEnabled(false);
  w.Find<ui::Option>("opt")->Selected(true);
  w.Find<ui::Progress>("bar")->SetValue(60);
  px = Decode(*ui::RenderPng(w));
  EXPECT_EQ(px->At(40, 20), kBlue) << "disabled button: disabled image";
  EXPECT_EQ(px->At(15, 40), kRed) << "option selected";
  // With the track starting at x 50, a value of 60 fills 60 pixels, x 50 to 109, so 109 is the
  // last blue pixel and 110 the first grey one.
  EXPECT_EQ(px->At(109, 91), kBlue);
  EXPECT_EQ(px->At(110, 91), kGrey);

  w.Find<ui::Control>("hidden_card")->SetVisible(true);
  px = Decode(*ui::RenderPng(w));
  EXPECT_EQ(px->At(100, 40), kRed) << "the card once shown";
}

TEST_F(RenderTest, SizeFollowsTheClientAndTextIsDrawn) {
  TestWindow w(L"kit_layout", "layout.xml");
  ASSERT_TRUE(w.Create(nullptr, L"t", ui::kWsVisible, 0));
  // The rendered image takes the client size, not a size fixed by the skin.
  w.ResizeClient(120, 70);
  auto px = Decode(*ui::RenderPng(w));
  EXPECT_EQ(px->width(), 120);
  EXPECT_EQ(px->height(), 70);

  // Dark text over the yellow background of "auto1".
  w.ResizeClient(200, 100);
  // Taken after the resize back to 200 x 100, so the rect is the one the label has at that size.
  auto* label = w.Find<ui::Label>("auto1");
  // Counts pixels inside the label's rect whose red, green and blue are all below 0x80; the yellow
  // background has none, so any count comes from drawn text.
  auto count_dark = [&] {
    auto p = Decode(*ui::RenderPng(w));
    int dark = 0;
    const auto r = label->rect();
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        const uint32_t c = p->At(x, y);
        // The comparison result adds 1 for a dark pixel and 0 otherwise.
        dark += (c >> 16) < 0x80 && ((c >> 8) & 0xff) < 0x80 && (c & 0xff) < 0x80;
      }
    return dark;
  };
  EXPECT_EQ(count_dark(), 0);
  label->SetText(L"安装");
  EXPECT_GT(count_dark(), 20);
}

TEST_F(RenderTest, BrokenImagesAreSkipped) {
  // Image paths that name nothing, or bytes that are not a PNG, draw nothing.
  TestWindow w(L"kit_layout", "layout.xml");
  ASSERT_TRUE(w.Create(nullptr, L"t", ui::kWsVisible, 0));
  // Three kinds of unusable source: an archive entry that does not exist, an archive entry that is
  // XML rather than PNG, and a Windows path with no file behind it.
  w.Find<ui::Control>("a")->SetBkImage("img/none.png");
  w.Find<ui::Control>("top")->SetBkImage("layout.xml");
  w.Find<ui::Control>("middle")->SetBkImage("C:\\missing\\x.png");
  auto png = ui::RenderPng(w);
  ASSERT_TRUE(png);
  EXPECT_EQ(Decode(*png)->At(10, 10), kYellow);
}

TEST_F(RenderTest, ImagesByWindowsPathComeThroughTheMachineRoot) {
  auto bytes = ui::ReadSkinEntry("img/red.png");
  ASSERT_TRUE(bytes);
  // The copy is written under the machine root's drive_c and then named by the control as
  // C:\pics\red.png.
  const auto host = machine.root() / "drive_c" / "pics";
  std::filesystem::create_directories(host);
  std::ofstream(host / "red.png", std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  TestWindow w(L"kit_layout", "layout.xml");
  ASSERT_TRUE(w.Create(nullptr, L"t", ui::kWsVisible, 0));
  w.Find<ui::Control>("auto1")->SetBkImage("C:\\pics\\red.png");
  auto px = Decode(*ui::RenderPng(w));
  EXPECT_EQ(px->At(100, 50), kRed);
}

// Pictures on disk whose zTXt, iTXt or iCCP chunks inflate to megabytes each (written by
// make_fixtures.py), drawn into the window's frame: their pixels show, without waiting on
// the chunks (a hang bound only: unbounded, the large one costs seconds).
TEST_F(RenderTest, PicturesWithCompressedTextOrProfileChunksDrawTheirPixels) {
  const auto host = machine.root() / "drive_c" / "pics";
  std::filesystem::create_directories(host);
  for (const char* name : {"large.png", "ztxt_before.png", "itxt_after.png", "iccp_before.png", "small_text.png"}) {
    SCOPED_TRACE(name);
    // Each picture is copied once into the shared pics directory, then drawn by a fresh window.
    std::filesystem::copy_file(std::string(UI_FIXTURES) + "/pictures/" + name, host / name);
    TestWindow w(L"kit_layout", "layout.xml");
    ASSERT_TRUE(w.Create(nullptr, L"t", ui::kWsVisible, 0));
    w.Find<ui::Control>("auto1")->SetBkImage(std::string("C:\\pics\\") + name);
    const auto start = std::chrono::steady_clock::now();
    auto png = ui::RenderPng(w);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_TRUE(png);
    // 0x204060 is the one colour of the fixture pictures, so it shows only if their pixel data was
    // decoded.
    EXPECT_EQ(Decode(*png)->At(100, 50), 0x204060u);
  }
}

// A child taller than its container paints only inside it.
TEST_F(RenderTest, ChildrenAreClippedToTheirParent) {
  TestWindow w(L"kit_clip", "clip.xml");
  ASSERT_TRUE(w.Create(nullptr, L"t", ui::kWsVisible, 0));
  auto png = ui::RenderPng(w);
  ASSERT_TRUE(png);
  auto px = Decode(*png);
  EXPECT_EQ(w.FindControl("tall")->rect().bottom, 30);  // the layout gave it more room
  EXPECT_EQ(px->At(5, 5), kRed);
  // White at y 20, although the tall child's rect reaches y 30, shows its painting stopped at the
  // parent's edge.
  EXPECT_EQ(px->At(5, 20), 0xffffffu);
}

}  // namespace
