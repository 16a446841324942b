/*
 * Checks how the login item is written as text and how it behaves on disk, for the XDG autostart
 * entry and the launchd property list. The text tests call the two generators directly and compare
 * strings. The parameterised tests drive a LoginItemFile through enable, is_enabled and disable
 * inside a temporary folder, once per format. The last test checks which file create_login_item
 * chooses, and changes XDG_CONFIG_HOME just around that call.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/services/login_item.hpp"
#include "testkit/temp_dir.hpp"

namespace tovarindle::shell::services {
namespace {

using testkit::TempDir;

TEST(LoginItemText, TheAutostartEntryStartsTheQuotedExecutableWithTheArguments) {
  auto entry = xdg_autostart_entry("Tovarindle", "/opt/My Apps/tova\"rin$dle", {"--autostart"});
  ASSERT_TRUE(entry) << entry.error();
  // Two layers of escaping add up here: the quoted argument puts a backslash before the quote and
  // the dollar sign, and the desktop file's string rules double that backslash. So rin$dle is
  // written as rin\\$dle, while the space needs no more than the quotes.
  EXPECT_EQ(*entry,
            "[Desktop Entry]\nType=Application\nName=Tovarindle\n"
            "Exec=\"/opt/My Apps/tova\\\\\"rin\\\\$dle\" \"--autostart\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
}

TEST(LoginItemText, TheLaunchAgentListsLabelProgramArgumentsAndRunAtLoad) {
  auto plist = launch_agent_plist("Tovarindle", "/Applications/Tova & Rindle.app/Contents/MacOS/tovarindle",
                                  {"--autostart"});
  ASSERT_TRUE(plist) << plist.error();
  EXPECT_NE(plist->find("<key>Label</key>\n  <string>Tovarindle</string>"), std::string::npos);
  // The property list is XML, so the ampersand must come out as an entity. Each argument has its
  // own string element, which is why the space in the path needs no quoting here.
  EXPECT_NE(plist->find("<key>ProgramArguments</key>\n  <array>\n"
                        "    <string>/Applications/Tova &amp; Rindle.app/Contents/MacOS/tovarindle</string>\n"
                        "    <string>--autostart</string>\n  </array>"),
            std::string::npos);
  EXPECT_NE(plist->find("<key>RunAtLoad</key>\n  <true/>"), std::string::npos);
  EXPECT_TRUE(plist->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
}

TEST(LoginItemText, PathsWithLineBreaksOrControlCharactersAreRefused) {
  // In a line-based desktop entry the first path would end the Exec line early and add a Hidden
  // key of its own.
  for (const char* path : {"/opt/app\nHidden=true", "/opt/app\rX", "/opt/\tapp", "/opt/app\x7f"}) {
    EXPECT_FALSE(xdg_autostart_entry("Tovarindle", path, {"--autostart"})) << path;
    EXPECT_FALSE(launch_agent_plist("Tovarindle", path, {"--autostart"})) << path;
  }
}

TEST(LoginItemText, APathThatIsNotUtf8IsRefusedAndTheItemStaysOff) {
  // Latin-1 "é" in a folder name: the desktop would skip such an entry at login.
  const std::string path = "/opt/caf\xe9/tovarindle";
  for (const auto& text : {xdg_autostart_entry("Tovarindle", path, {"--autostart"}),
                           launch_agent_plist("Tovarindle", path, {"--autostart"})}) {
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "the executable path is not valid UTF-8, so the desktop could not start it at login");
  }
  TempDir t;
  auto exe = t.write("caf\xe9/tovarindle", "binary");
  // The executable really exists under these bytes, so enable fails over the encoding and not over
  // a missing file.
  LoginItemFile item(LoginItemFormat::XdgAutostart, "Tovarindle", exe, {"--autostart"}, t / "autostart/T.desktop");
  ASSERT_FALSE(item.enable());
  EXPECT_EQ(item.is_enabled(), false);
}

struct LoginItemCase {
  LoginItemFormat format;
  const char* file;
};

// The file in each case is relative to the test's temporary folder. Its parent folders do not
// exist at first, so enable has to create them.
class LoginItemFileTest : public testing::TestWithParam<LoginItemCase> {};

TEST_P(LoginItemFileTest, IsEnabledExactlyWhileTheFileExists) {
  TempDir t;
  auto exe = t.write("bin/tovarindle", "binary");
  LoginItemFile item(GetParam().format, "Tovarindle", exe, {"--autostart"}, t / GetParam().file);
  EXPECT_EQ(item.is_enabled(), false);
  ASSERT_TRUE(item.disable());  // nothing to remove is fine
  ASSERT_TRUE(item.enable());
  EXPECT_EQ(item.is_enabled(), true);
  ASSERT_TRUE(item.enable());  // again: rewritten
  EXPECT_NE(t.read(GetParam().file).find("--autostart"), std::string::npos);
  // A leftover temporary file beside the target would mean the write was not finished by moving it
  // into place.
  EXPECT_FALSE(std::filesystem::exists(t / (std::string(GetParam().file) + ".tmp")));
  ASSERT_TRUE(item.disable());
  EXPECT_EQ(item.is_enabled(), false);
}

TEST_P(LoginItemFileTest, TheExecutableMustBeAnAbsoluteExistingPath) {
  TempDir t;
  // One path is relative, the other absolute but with nothing there; both must fail before a file
  // is written.
  for (std::filesystem::path exe : {std::filesystem::path("tovarindle"), t / "gone"}) {
    LoginItemFile item(GetParam().format, "Tovarindle", exe, {"--autostart"}, t / GetParam().file);
    auto enabled = item.enable();
    ASSERT_FALSE(enabled) << exe;
    EXPECT_NE(enabled.error().find("cannot be used to start at login"), std::string::npos);
    EXPECT_EQ(item.is_enabled(), false);
  }
}

TEST_P(LoginItemFileTest, NamesTheCanonicalPathCapturedAtCreation) {
  TempDir t;
  auto real = t.write("real/tovarindle", "binary");
  std::filesystem::create_directories(t / "links");
  std::filesystem::create_symlink(real, t / "links/tovarindle");
  // The path runs through a dot-dot step and a symlink, so both have to be resolved before the
  // text can name the real file.
  LoginItemFile item(GetParam().format, "Tovarindle", t / "links/../links/tovarindle", {"--autostart"},
                     t / GetParam().file);
  EXPECT_EQ(item.executable(), std::filesystem::canonical(real));
  ASSERT_TRUE(item.enable());
  EXPECT_NE(t.read(GetParam().file).find(std::filesystem::canonical(real).string()), std::string::npos);
  EXPECT_EQ(t.read(GetParam().file).find("links"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Formats, LoginItemFileTest,
                         testing::Values(LoginItemCase{LoginItemFormat::XdgAutostart, "autostart/Tovarindle.desktop"},
                                         LoginItemCase{LoginItemFormat::LaunchAgent,
                                                       "Library/LaunchAgents/Tovarindle.plist"}));

TEST(LoginItem, OnLinuxItIsTheAutostartEntryOfTheConfigFolder) {
  TempDir t;
  auto exe = t.write("tovarindle", "binary");
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
  // old serves just to tell unset from set.
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", (t / "config").c_str(), 1);
  auto item = create_login_item("Tovarindle", exe, {"--autostart"});
  // Restored ahead of the first ASSERT, which would leave the test early and let the changed
  // variable leak into later tests.
  if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(native_login_item_format(), LoginItemFormat::XdgAutostart);
  EXPECT_EQ((*item)->file(), t / "config/autostart/Tovarindle.desktop");
}

}  // namespace
}  // namespace tovarindle::shell::services
