/*
 * Checks that each command-line option, given as "--name=value" or as "--name value", replaces its
 * default in GlobalConfig or its install_config, and that values that do not parse, unknown or
 * misspelled options and stray words leave the defaults. Parsed prepends a program path, then runs
 * ParseCmd and then ParseRid on one object.
 */
#include "config/global_config.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::wstring>;

GlobalConfig Parsed(Args args) {
  // The vector is a whole command line, program path first, so each test lists only options.
  args.insert(args.begin(), L"C:\\VelmoroInstaller.exe");
  GlobalConfig c(args);
  c.ParseCmd();
  // ParseRid runs second; in the first case rid comes from the query of the --pseudo-protocol
  // value that ParseCmd read.
  c.ParseRid();
  return c;
}

TEST(GlobalConfigOptions, OverrideTheConfiguration) {
  {
    auto c = Parsed({L"--mode=2", L"--force-channel", L"2100", L"--show-install-tips", L"5", L"--app-id", L"com.x",
                     L"--download-directory=D:\\cache", L"--install-action=1", L"--install-ui", L"1",
                     L"--sdk-product=p", L"--engine-type=3", L"--app-install-mode=1", L"--auto-authorize=1",
                     L"--disable-self-update=1", L"--full-install=0", L"--pullup-type=4", L"--client-type=7",
                     L"--auto-start-market=0", L"--create-desktop-link=0", L"--create-start-menu-link=0",
                     L"--show-tray-icon=0", L"--pseudo-protocol=velmoro://open?x=1&rid=42"});
    const auto& ic = c.install_config;
    EXPECT_EQ(ic.install_mode, 2);
    EXPECT_EQ(ic.channel_id, 2100u);
    EXPECT_TRUE(c.show_install_tips);
    EXPECT_EQ(ic.app_id, "com.x");
    EXPECT_EQ(c.component_dir, L"D:\\cache");
    EXPECT_EQ(c.install_action, 1);
    EXPECT_EQ(c.install_ui, 1);
    EXPECT_EQ(c.sdk_product, "p");
    EXPECT_EQ(c.engine_type, 3);
    // --app-install-mode lands in install_priority, not in a field of its own name.
    EXPECT_EQ(ic.install_priority, 1);
    EXPECT_EQ(ic.auto_authorize, 1);
    EXPECT_TRUE(c.disable_self_update);
    EXPECT_FALSE(c.full_install);
    EXPECT_EQ(ic.pullup_type, 4);
    EXPECT_EQ(ic.client_type, 7);
    EXPECT_EQ(ic.auto_start_market, 0);
    EXPECT_EQ(ic.create_desktop_link, 0);
    EXPECT_EQ(ic.create_start_menu_link, 0);
    EXPECT_EQ(ic.show_tray_icon, 0);
    EXPECT_EQ(c.rid, "42");
  }
  {
    // Nothing given: the configuration's own values stay.
    auto c = Parsed({L"--mode=two", L"--show-install-tips=0", L"--unknown=1", L"word", L"--mod=2"});
    // "two" is not a number and "--mod" is not "--mode", so install_mode keeps 0; 2000 and 1 are
    // the defaults the first case overrode.
    EXPECT_EQ(c.install_config.install_mode, 0);
    EXPECT_EQ(c.install_config.channel_id, 2000u);
    EXPECT_FALSE(c.show_install_tips);
    EXPECT_EQ(c.install_config.pullup_type, 1);
    EXPECT_EQ(c.rid, "");
  }
  // A URL whose query has no rid parameter leaves rid empty.
  EXPECT_EQ(Parsed({L"--pseudo-protocol=velmoro://x?x=1"}).rid, "");
}

}  // namespace
