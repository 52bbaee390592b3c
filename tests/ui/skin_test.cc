// The installer's own skin archive, as linked into the executable.
#include <gtest/gtest.h>

#include <set>

#include "platform/text.h"
#include "platform/win.h"
#include "tests/support/isolated_machine.h"
#include "tests/ui/kit_test_util.h"

namespace {

using kit_test::TestWindow;

// Copies the executable's resource of type ZIPRES, id 102, into a vector, so the tests read the
// very archive the program carries rather than a fixture file.
std::vector<uint8_t> EmbeddedSkin() {
  auto data = platform::FindResourceData(L"ZIPRES", 102);
  return {data.begin(), data.end()};
}

// Each test starts with the embedded archive installed and a failure handler that collects every
// reported reason into failures.
class SkinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp keeps the test body from running when the archive is refused.
    ASSERT_TRUE(ui::SetSkinArchive(EmbeddedSkin()));
    ui::SetSkinFailureHandler([this](const std::string& why) { failures.push_back(why); });
  }
  // Clears the handler because the installed lambda captures this, and the fixture does not
  // outlive the test.
  void TearDown() override { ui::SetSkinFailureHandler(nullptr); }
  testing_support::IsolatedMachine machine;
  // Emptied before each case of BrokenArchivesTakeTheFailurePath, which expects exactly one entry
  // after each failed Create.
  std::vector<std::string> failures;
};

// One expected control of a skin. CheckWindow compares selected as o && o->selected(), so selected
// must be false for any control that is not an Option.
struct Row {
  const char* name;
  const char* kind;
  bool visible;  // shown in the tree
  bool enabled;
  bool selected;
  const char* text;  // UTF-8; null: not checked
};

// Creates a window from the given skin without kWsVisible, then checks its client size and every
// listed control by name.
void CheckWindow(const std::string& skin, int width, int height, const std::vector<Row>& rows) {
  TestWindow w(L"skin_check", skin);
  ASSERT_TRUE(w.Create(nullptr, L"t", 0, 0)) << skin;
  EXPECT_EQ(w.client_width(), width) << skin;
  EXPECT_EQ(w.client_height(), height) << skin;
  for (const auto& r : rows) {
    ui::Control* c = w.FindControl(r.name);
    // This ASSERT returns only from CheckWindow: the skin's remaining rows go unchecked, but the
    // calling test goes on to its next window.
    ASSERT_NE(c, nullptr) << skin << " " << r.name;
    EXPECT_STREQ(ui::KindName(c->kind()), r.kind) << r.name;
    EXPECT_EQ(c->IsShown(), r.visible) << r.name;
    // Enabled is checked through the tree, so a control counts as enabled only as the tree reports
    // it, not by its own flag alone.
    EXPECT_EQ(c->IsEnabledInTree(), r.enabled) << r.name;
    auto* o = dynamic_cast<ui::Option*>(c);
    // For a non-Option control the left side is false, which is why such rows carry selected
    // false.
    EXPECT_EQ(o && o->selected(), r.selected) << r.name;
    // The wide text is compared as UTF-8. An empty string in a row checks the control has no text,
    // while nullptr skips the check.
    if (r.text) EXPECT_EQ(platform::WideToUtf8(c->text()), r.text) << r.name;
  }
}

// The full window's 664 x 480 client matches the size the image list gives img/bkg_main.png.
TEST_F(SkinTest, FullWindow) {
  // At start the install button is disabled, and the custom-install card is hidden while its three
  // options already report selected.
  CheckWindow("velmoro_install_ui.xml", 664, 480,
              {
                  {"main_card", "VerticalLayout", true, true, false, nullptr},
                  {"display_card", "VerticalLayout", true, true, false, nullptr},
                  {"title_bar", "HorizontalLayout", true, true, false, nullptr},
                  {"title_tag_label", "Label", true, true, false, ""},
                  {"mini_btn", "Button", true, true, false, ""},
                  {"close_btn", "Button", true, true, false, ""},
                  {"main_display_card", "VerticalLayout", true, true, false, nullptr},
                  {"main_logo_card", "HorizontalLayout", true, true, false, nullptr},
                  {"main_logo_tag_label", "Label", true, true, false, nullptr},
                  {"app_logo_card", "VerticalLayout", false, true, false, nullptr},
                  {"app_install_name_label", "Label", false, true, false, "ObriskLumo"},
                  {"app_install_tips_label", "Label", false, true, false, "安装ObriskLumo，在电脑端使用Lumo"},
                  {"install_btn", "Button", true, false, false, "立即安装"},
                  {"complete_btn", "Button", false, true, false, "安装完成"},
                  {"installing_display_card", "VerticalLayout", false, true, false, nullptr},
                  {"carousel_card", "HorizontalLayout", false, true, false, nullptr},
                  {"carousel_0_btn", "Button", false, true, false, nullptr},
                  {"carousel_3_btn", "Button", false, true, false, nullptr},
                  {"install_start_card", "HorizontalLayout", true, true, false, nullptr},
                  {"authorize_option", "Option", true, true, false, nullptr},
                  {"agreement_label", "Button", true, true, false, "用户协议"},
                  {"policy_label", "Button", true, true, false, "隐私条款"},
                  {"expand_btn", "Button", true, true, false, nullptr},
                  {"expand_label", "Button", true, true, false, "自定义安装"},
                  {"custom_install_card", "VerticalLayout", false, true, false, nullptr},
                  {"browse_label", "Label", false, true, false, "安装位置："},
                  {"browse_layout", "HorizontalLayout", false, true, false, nullptr},
                  {"install_path_edit", "Edit", false, false, false, ""},
                  {"browse_btn", "Button", false, true, false, "浏览"},
                  {"start_menu_option", "Option", false, true, true, nullptr},
                  {"desktop_link_option", "Option", false, true, true, nullptr},
                  {"auto_start_option", "Option", false, true, true, nullptr},
                  {"installing_card", "VerticalLayout", false, true, false, nullptr},
                  {"installing_precent_label", "Label", false, true, false, "0.00% 正在下载，请稍候..."},
                  {"feedback_icon", "Button", false, true, false, nullptr},
                  {"feedback_label", "Button", false, true, false, "加频道反馈"},
                  {"installing_progress", "Progress", false, true, false, nullptr},
                  {"installing_brand_hint", "Label", false, true, false,
                   "Obrisk移动应用引擎｜Powered by Velmoro Runtime"},
              });
}

// The SDK window's 606 x 412 client is the size the image list gives img/bkg_sdk_main.png.
TEST_F(SkinTest, SdkWindow) {
  CheckWindow("velmoro_install_sdk_ui.xml", 606, 412,
              {
                  {"main_card", "VerticalLayout", true, true, false, nullptr},
                  {"close_btn", "Button", true, true, false, nullptr},
                  {"title_label", "Label", true, true, false, ""},
                  {"content_label", "Label", true, true, false, ""},
                  {"app_label", "Label", true, true, false, nullptr},
                  {"app_name_label", "Label", true, true, false, ""},
                  {"install_start_card", "HorizontalLayout", true, true, false, nullptr},
                  {"authorize_option", "Option", true, true, false, nullptr},
                  {"agreement_label", "Button", true, true, false, "用户协议"},
                  {"policy_label", "Button", true, true, false, "隐私条款"},
                  {"cancel_btn", "Button", true, true, false, "取消"},
                  {"install_btn", "Button", true, false, false, "安装"},
                  {"installing_card", "VerticalLayout", false, true, false, nullptr},
                  {"installing_precent_label", "Label", false, true, false, "0.00% 正在下载，请稍候..."},
                  {"installing_progress", "Progress", false, true, false, nullptr},
              });
}

// The message box and the feedback box share their first three rows; each box builds its own list
// on a copy of them.
TEST_F(SkinTest, Boxes) {
  const std::vector<Row> common = {
      {"close_btn", "Button", true, true, false, nullptr},
      {"title_label", "Label", true, true, false, nullptr},
      {"content_label", "Label", true, true, false, nullptr},
  };
  // A copy, so additions for the message box leave common unchanged for the feedback box.
  auto message = common;
  message.insert(message.end(), {
                                    {"feedback_icon", "Button", true, true, false, ""},
                                    {"feedback_label", "Button", true, true, false, "加频道反馈"},
                                    {"confirm_btn", "Button", true, true, false, ""},
                                    {"cancel_btn", "Button", true, true, false, ""},
                                });
  // 464 x 220 is the size the image list gives img/bkg_message.png.
  CheckWindow("velmoro_install_messagebox.xml", 464, 220, message);
  auto feedback = common;
  // Entries 1 and 2 of common are title_label and content_label. Giving them text turns on their
  // text check in this box only, since common leaves it null.
  feedback[1].text = "问题反馈或建议";
  feedback[2].text = "若您在使用过程中遇到问题，请加入官方频道，工作人员将会为您解决问题。";
  feedback.insert(feedback.end(), {
                                      {"diagnosis_option", "Option", true, true, true, nullptr},
                                      {"diagnosis_label", "Button", true, true, false, "复制诊断信息到剪切板"},
                                      {"joinkiwa_btn", "Button", true, true, false, "加频道反馈"},
                                      {"forum_btn", "Button", true, true, false, "去论坛反馈"},
                                  });
  // The feedback box is 474 x 220, ten pixels wider than the message box and the same height.
  CheckWindow("velmoro_install_feedback_box.xml", 474, 220, feedback);
}

// Every image the skins or the windows' code name, with its size.
TEST_F(SkinTest, EveryImageExistsAtItsSize) {
  struct Image {
    const char* name;
    uint32_t w, h;
  };
  // Names and expected width and height; the set built from these names also serves below as the
  // list of names the skins may use.
  const Image images[] = {
      {"img/bkg_main.png", 664, 480},
      {"img/bkg_custom_install.png", 664, 596},
      {"img/bkg_sdk_main.png", 606, 412},
      {"img/bkg_message.png", 464, 220},
      {"img/lumo_title.png", 88, 16},
      {"img/lumo.png", 120, 160},
      {"img/lumo_logo_tag_tavro.png", 47, 21},
      {"img/app_logo.png", 104, 104},
      {"img/sdk_lumo.png", 104, 104},
      {"img/minimum_btn_normal.png", 16, 16},
      {"img/minimum_btn_hover.png", 16, 16},
      {"img/close_btn_normal.png", 16, 16},
      {"img/close_btn_hover.png", 16, 16},
      {"img/main_btn_normal.png", 148, 42},
      {"img/main_btn_hover.png", 148, 42},
      {"img/main_btn_disable.png", 148, 42},
      {"img/main_app_btn_normal.png", 148, 42},
      {"img/main_app_btn_hover.png", 148, 42},
      {"img/main_app_btn_disable.png", 148, 42},
      {"img/expand_down_btn_normal.png", 16, 16},
      {"img/expand_down_btn_hover.png", 16, 16},
      {"img/expand_up_btn_normal.png", 16, 16},
      {"img/expand_up_btn_hover.png", 16, 16},
      {"img/normal_opt.png", 16, 16},
      {"img/select_opt.png", 16, 16},
      {"img/custom_install_edit.png", 614, 32},
      {"img/browse_btn_normal.png", 72, 28},
      {"img/browse_btn_hover.png", 72, 28},
      {"img/carousel_0.png", 664, 355},
      {"img/carousel_1.png", 664, 355},
      {"img/carousel_2.png", 664, 355},
      {"img/carousel_3.png", 664, 355},
      {"img/carousel_enable_btn.png", 12, 12},
      {"img/carousel_disable_btn.png", 12, 12},
      {"img/feedback_icon.png", 17, 17},
      {"img/process_normal.png", 614, 4},
      {"img/process_light.png", 614, 4},
      {"img/confirm_btn_normal.png", 112, 40},
      {"img/confirm_btn_hover.png", 112, 40},
      {"img/cancel_btn_normal.png", 112, 40},
      {"img/cancel_btn_hover.png", 112, 40},
      {"img/sdk_confirm_btn_normal.png", 136, 48},
      {"img/sdk_confirm_btn_hover.png", 136, 48},
      {"img/sdk_confirm_btn_disable.png", 136, 48},
      {"img/sdk_cancel_btn_normal.png", 136, 48},
      {"img/sdk_cancel_btn_hover.png", 136, 48},
  };
  // The IHDR is read here by hand, apart from the kit's reader.
  auto ihdr = [](const std::vector<uint8_t>& b) -> std::pair<uint32_t, uint32_t> {
    // Returns {0, 0}, which no listed size matches, when the bytes are shorter than 24, lack the
    // PNG signature's first two bytes, or their first chunk is not IHDR.
    if (b.size() < 24 || b[0] != 0x89 || b[1] != 'P' || std::string(b.begin() + 12, b.begin() + 16) != "IHDR")
      return {0, 0};
    // Reads a big-endian 32-bit value at offset i. After the 8-byte signature, the 4-byte length
    // and the 4-byte type, the width sits at 16 and the height at 20.
    auto be = [&](int i) { return uint32_t(b[i]) << 24 | uint32_t(b[i + 1]) << 16 | uint32_t(b[i + 2]) << 8 | b[i + 3]; };
    return {be(16), be(20)};
  };
  std::set<std::string> listed;
  for (const auto& img : images) {
    listed.insert(img.name);
    auto bytes = ui::ReadSkinEntry(img.name);
    // The ASSERT ends the whole test at the first missing entry, so the skin walk below runs only
    // when every listed image exists.
    ASSERT_TRUE(bytes) << img.name;
    EXPECT_EQ(ihdr(*bytes), (std::pair{img.w, img.h})) << img.name;
  }
  // Every image attribute of the four skins names one of them.
  for (const char* skin : {"velmoro_install_ui.xml", "velmoro_install_sdk_ui.xml", "velmoro_install_messagebox.xml",
                           "velmoro_install_feedback_box.xml"}) {
    // Parses the skin into a control tree without creating a window, so attributes can be read as
    // the skin writes them.
    auto spec = ui::LoadSkin(skin);
    ASSERT_TRUE(spec) << skin;
    // Depth-first walk on an explicit stack; the order does not matter because each control is
    // checked on its own.
    std::vector<ui::Control*> todo{spec->root.get()};
    while (!todo.empty()) {
      ui::Control* c = todo.back();
      todo.pop_back();
      for (const auto& [k, v] : c->attributes())
        if (k.ends_with("image")) EXPECT_TRUE(listed.count(v)) << skin << " " << k << "=" << v;
      for (ui::Control* child : c->children()) todo.push_back(child);
    }
  }
  // The executable must also carry an icon resource, id 101.
  EXPECT_FALSE(platform::FindResourceData(L"ICON", 101).empty());
}

// What every card of the SDK window holds fits the 366-pixel column the cards sit in.
TEST_F(SkinTest, SdkCardsFitTheirColumn) {
  // Each card is checked alone: the other card is hidden, so only the chosen card's contents take
  // up the column.
  for (const char* card : {"install_start_card", "installing_card"}) {
    SCOPED_TRACE(card);
    TestWindow w(L"velmoro_install_sdk", "velmoro_install_sdk_ui.xml");
    ASSERT_TRUE(w.Create(nullptr, L"t", 0, 0));
    w.FindControl("install_start_card")->SetVisible(std::string(card) == "install_start_card");
    w.FindControl("installing_card")->SetVisible(std::string(card) == "installing_card");
    // Marks the layout stale and recomputes it, so the rects read below reflect the visibility
    // just set rather than the first layout.
    w.NeedLayout();
    w.Layout();
    // The column is the card's parent, and its height is asserted before anything is compared
    // against its bottom.
    const ui::Control* column = w.FindControl(card)->parent();
    ASSERT_EQ(column->rect().height(), 366);
    auto top = w.FindControl(card)->children();
    std::vector<const ui::Control*> todo(top.begin(), top.end());
    ASSERT_FALSE(todo.empty());
    while (!todo.empty()) {
      const ui::Control* c = todo.back();
      todo.pop_back();
      // A hidden control is skipped along with its whole subtree, since its children are never
      // pushed.
      if (!c->visible()) continue;
      // Only bottoms are compared; a control may still overflow to the side without failing.
      EXPECT_LE(c->rect().bottom, column->rect().bottom) << c->name();
      for (const ui::Control* child : c->children()) todo.push_back(child);
    }
  }
}

// Every broken archive must make the next window's Create fail and report exactly one failure
// through the handler, whether SetSkinArchive itself refused the bytes or the damage showed only
// when the skin was read.
TEST_F(SkinTest, BrokenArchivesTakeTheFailurePath) {
  const auto good = EmbeddedSkin();
  // At least 1000 bytes, so the damaged range from offset 200 to 239 lies inside the archive.
  ASSERT_GT(good.size(), 1000u);
  auto truncated = good;
  // Cutting the archive in half drops its end, where a ZIP keeps its central directory, so the
  // archive cannot open.
  truncated.resize(good.size() / 2);
  auto flipped = good;  // damage inside the first entry's data: the checksum catches it
  // XOR with 0x5a changes each of the 40 bytes. The archive's index is untouched, so it still
  // opens, and the damage appears only when the entry is read.
  for (size_t i = 200; i < 240 && i < flipped.size(); ++i) flipped[i] ^= 0x5a;
  const std::vector<uint8_t> not_zip(100, 'x');
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // The expected result of SetSkinArchive. In three cases the archive is accepted and the
    // failure comes only from Create.
    bool archive_opens;
  };
  const Case cases[] = {
      {"truncated", truncated, false},
      {"not a zip", not_zip, false},
      {"damaged entry", flipped, true},
      {"bad XML", kit_test::ReadFile(std::string(UI_FIXTURES) + "/badxml.zip"), true},
      {"missing file", kit_test::ReadFile(std::string(UI_FIXTURES) + "/missing.zip"), true},
  };
  for (const auto& c : cases) {
    failures.clear();
    std::string why;
    // On a mismatch the printed message includes the reason SetSkinArchive wrote into why.
    EXPECT_EQ(ui::SetSkinArchive(c.bytes, &why), c.archive_opens) << c.what << ": " << why;
    // The damaged entry is the archive's first, the feedback box.
    const char* skin = std::string(c.what) == "damaged entry" ? "velmoro_install_feedback_box.xml"
                                                              : "velmoro_install_messagebox.xml";
    TestWindow w(L"skin_check", skin);
    EXPECT_FALSE(w.Create(nullptr, L"t", 0, 0)) << c.what;
    // Exactly one reason per case, since failures was emptied at the top of the loop.
    EXPECT_EQ(failures.size(), 1u) << c.what;
  }
}

}  // namespace
