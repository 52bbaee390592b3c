/*
 * Tests how an InstallConfig record is filled from JSON. The cases cover the defaults of an
 * untouched record, a full record, the wrong types and out-of-range integers that make from_json
 * throw json::type_error, and non-object roots that leave the defaults. They also check a nesting
 * limit that ParseJsonInput enforces, and GlobalConfig reading the record from its --from-source
 * argument. FromText runs from_json on a fresh record, so each case starts from the defaults.
 */
#include "config/install_config.h"

#include <gtest/gtest.h>

#include "common/json_input.h"
#include "config/global_config.h"

namespace {

using json = nlohmann::json;

// Uses plain json::parse rather than ParseJsonInput; only the nesting test goes through
// ParseJsonInput.
InstallConfig FromText(const std::string& text) {
  InstallConfig c;
  from_json(json::parse(text), c);
  return c;
}

TEST(InstallConfigJson, DefaultsAndFullRecord) {
  const InstallConfig d;
  EXPECT_EQ(d.channel_id, 2000u);
  EXPECT_EQ(d.version, "1.0.0.0");
  EXPECT_EQ(d.client_type, -1);
  EXPECT_EQ(d.auto_start_market, 1);
  EXPECT_EQ(d.pullup_type, 1);
  EXPECT_FALSE(d.report_info);

  // Choice fields are given booleans and fractions here. Fractions are truncated toward zero:
  // show_tray_icon 0.7 gives 0, install_mode 2.9 gives 2 and pullup_type -2.9 gives -2.
  const auto c = FromText(R"({
    "channel_id": 2100, "build_id": 77, "source_trace": "partner", "version": "2.0.0.1", "client_type": 3,
    "velmoro_main_version": "5.1.0.0", "app_type": 2, "app_id": "com.x", "display_name": "安装",
    "auto_start_market": false, "create_desktop_link": 0, "create_start_menu_link": true, "show_tray_icon": 0.7,
    "auto_authorize": 1, "client_pseudo_protocol": "velmoro://open?rid=1", "carousel_image_url": ["a", "b"],
    "install_mode": 2.9, "pullup_type": -2.9, "app_pullup_type": 2, "install_priority": 1,
    "report_info": {"k": [1, null]}, "extra_info": {"apk_channel": "z"}, "oem_type": 4})");
  EXPECT_EQ(c.channel_id, 2100u);
  EXPECT_EQ(c.build_id, 77u);
  EXPECT_EQ(c.source_trace, "partner");
  EXPECT_EQ(c.version, "2.0.0.1");
  EXPECT_EQ(c.client_type, 3);
  EXPECT_EQ(c.velmoro_main_version, "5.1.0.0");
  EXPECT_EQ(c.app_type, 2);
  EXPECT_EQ(c.app_id, "com.x");
  EXPECT_EQ(c.display_name, "安装");
  // In the choice fields false reads as 0 and true as 1, as create_start_menu_link shows two lines
  // below.
  EXPECT_EQ(c.auto_start_market, 0);
  EXPECT_EQ(c.create_desktop_link, 0);
  EXPECT_EQ(c.create_start_menu_link, 1);
  EXPECT_EQ(c.show_tray_icon, 0);
  EXPECT_EQ(c.auto_authorize, 0);  // only its option sets it
  EXPECT_EQ(c.client_pseudo_protocol, "velmoro://open?rid=1");
  EXPECT_EQ(c.carousel_image_url, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.install_mode, 2);
  EXPECT_EQ(c.pullup_type, -2);
  EXPECT_EQ(c.app_pullup_type, 2);
  EXPECT_EQ(c.install_priority, 1);
  // report_info is held as a JSON value, and the null inside its array survives.
  EXPECT_EQ(c.report_info, json::parse(R"({"k": [1, null]})"));
}

TEST(InstallConfigJson, WrongTypesFailTheParse) {
  // Each integer field refuses values outside its own range instead of wrapping. For example,
  // 4294967295 does not fit the signed client_type, and -1 is refused for the unsigned channel_id.
  const char* bad[] = {
      R"({"install_mode": "2"})",          // a string is not a number
      R"({"install_mode": true})",         // booleans only for the four choice fields
      R"({"channel_id": false})",
      R"({"channel_id": null})",
      R"({"app_id": 5})",
      R"({"version": ["1"]})",
      R"({"carousel_image_url": "a"})",
      R"({"carousel_image_url": ["a", 1]})",
      R"({"create_desktop_link": "1"})",
      R"({"install_mode": 1e20})",         // no int32 holds it
      R"({"channel_id": -1.5})",           // no unsigned value holds it
      R"({"install_mode": 4294967298})",   // would wrap to 2, silent mode
      R"({"client_type": 4294967295})",
      R"({"install_priority": -2147483649})",
      R"({"channel_id": -1})",
      R"({"build_id": 18446744073709551615, "install_mode": -9223372036854775808})",
  };
  // A fresh record per text, so a throw in one case leaves nothing behind for the next.
  for (const char* text : bad) {
    InstallConfig c;
    EXPECT_THROW(from_json(json::parse(text), c), json::type_error) << text;
  }
}

TEST(InstallConfigJson, NonObjectRootsGiveNoKeys) {
  // Array, number, string, null and boolean roots all parse without throwing and leave the
  // defaults, checked through channel_id staying 2000.
  for (const char* text : {"[1, 2]", "5", "\"text\"", "null", "true"}) {
    InstallConfig c;
    EXPECT_NO_THROW(from_json(json::parse(text), c)) << text;
    EXPECT_EQ(c.channel_id, 2000u) << text;
  }
  // Integers the field holds come through whole, at both ends of its range.
  EXPECT_EQ(FromText(R"({"channel_id": 4294969396})").channel_id, 4294969396u);
  // INT32_MIN and INT32_MAX are accepted, while -2147483649 in the failing list lies one past the
  // low end.
  EXPECT_EQ(FromText(R"({"client_type": -2147483648})").client_type, INT32_MIN);
  EXPECT_EQ(FromText(R"({"install_mode": 2147483647})").install_mode, INT32_MAX);
}

TEST(InstallConfigJson, DeeplyNestedReportInfoIsRefusedAtParse) {
  // 80,000 levels of report_info once crashed the copy into the record.
  for (size_t levels : {size_t{200}, size_t{80000}}) {
    // Only arrays are nested: levels of '[' then as many ']', so 2 levels give [[]].
    const std::string text =
        R"({"install_mode":1,"report_info":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    // Both 200 and 80000 levels throw parse_error, while the 50 levels below are accepted.
    EXPECT_THROW(ParseJsonInput(text), json::parse_error) << levels;
  }
  const std::string shallow =
      R"({"install_mode":1,"report_info":)" + std::string(50, '[') + std::string(50, ']') + "}";
  InstallConfig c;
  from_json(ParseJsonInput(shallow), c);
  EXPECT_EQ(c.install_mode, 1);
  ASSERT_TRUE(c.report_info.has_value());
  // The dump matches the input exactly, so all 50 levels reach the record intact.
  EXPECT_EQ(c.report_info->dump(), std::string(50, '[') + std::string(50, ']'));
}

// The from-source option stands in for the executable's block.
GlobalConfig WithSource(const std::wstring& source) {
  // The argument list mimics argv: program path, then the option and its JSON text.
  // InitInstallConfig must run before any field is read.
  GlobalConfig c({L"C:\\VelmoroInstaller.exe", L"--from-source", source});
  c.InitInstallConfig();
  return c;
}

TEST(InstallConfigSource, FromSourceSettlesTheRecord) {
  {
    auto c = WithSource(LR"({"channel_id":2200,"carousel_image_url":["u1","u2"],"display_name":"安装"})");
    EXPECT_EQ(c.install_config.channel_id, 2200u);
    EXPECT_EQ(c.install_config.display_name, "安装");
    // carousel_images holds one entry per URL, in order, each not yet downloaded.
    ASSERT_EQ(c.carousel_images.size(), 2u);
    EXPECT_EQ(c.carousel_images[1].url, "u2");
    EXPECT_FALSE(c.carousel_images[1].downloaded);
    EXPECT_EQ(c.install_json, R"({"channel_id":2200,"carousel_image_url":["u1","u2"],"display_name":"安装"})");
    // report_data starts as the same text as install_json.
    EXPECT_EQ(c.report_data, c.install_json);
  }
  {
    // One bad key discards every key, channel included.
    auto c = WithSource(LR"({"channel_id":2200,"carousel_image_url":["u"],"install_mode":"2"})");
    // The type error in install_mode resets channel_id to 2000 even though it was well formed.
    // carousel_images stays empty, yet install_json still keeps the raw text.
    EXPECT_EQ(c.install_config.channel_id, 2000u);
    EXPECT_EQ(c.install_config.install_mode, 0);
    EXPECT_TRUE(c.carousel_images.empty());
    EXPECT_EQ(c.install_json, R"({"channel_id":2200,"carousel_image_url":["u"],"install_mode":"2"})");
  }
  {
    // The store command is cut from the stored text, first occurrence only.
    auto c = WithSource(LR"({"client_pseudo_protocol":"velmoro://p?rid=9","note":"velmoro://p?rid=9"})");
    EXPECT_EQ(c.install_config.client_pseudo_protocol, "velmoro://p?rid=9");
    // The record keeps the full command, while install_json has its value replaced by an empty
    // string.
    EXPECT_EQ(c.install_json, R"({"client_pseudo_protocol":"","note":"velmoro://p?rid=9"})");
    EXPECT_EQ(c.report_data, c.install_json);
  }
  // An empty URL list gives no images. Text that is not JSON leaves the defaults without throwing
  // out of WithSource.
  EXPECT_TRUE(WithSource(LR"({"carousel_image_url":[]})").carousel_images.empty());
  EXPECT_EQ(WithSource(L"not json").install_config.channel_id, 2000u);
}

}  // namespace
