/*
 * Tests the mapping of locale names to language IDs, and how the user language comes from the
 * environment, a system locale file and an override. These settings are process-wide. The fixture
 * therefore saves and unsets LC_ALL, LC_MESSAGES and LANG, saves the locale file list and the
 * override, and sets the override to 0; TearDown restores all of it. Tests write the locale file,
 * point SetSystemLocaleFiles at it, and call RefreshUserLanguage to pick up changes. That call
 * returns true only when the result changed.
 */
#include "common/Language.h"

#include "TempDir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

using namespace orvanet;
using orvanet::test::WriteWholeFile;

namespace {

TEST(LanguageID, FromLocaleNames) {
  // The country picks the ID, so de_AT and de_CH differ from de_DE; codeset and @modifier are
  // ignored, and a bare de maps like de_DE. C, POSIX, C.UTF-8 and the empty name give the en_US
  // value, while unmatched names such as xx_YY or deu give 0x0400.
  struct Case {
    const char* locale;
    uint16_t id;
  } cases[] = {
      {"de_DE.UTF-8", 0x0407},
      {"de_AT.UTF-8@euro", 0x0C07},
      {"de_CH", 0x0807},
      {"de", 0x0407},
      {"en_US.UTF-8", 0x0409},
      {"en_GB", 0x0809},
      {"fr_FR.UTF-8", 0x040C},
      {"C", 0x0409},
      {"POSIX", 0x0409},
      {"C.UTF-8", 0x0409},
      {"", 0x0409},
      {"xx_YY", 0x0400},
      {"deu", 0x0400},
  };
  for (const Case& c : cases) EXPECT_EQ(LanguageIDFromLocale(c.locale), c.id) << c.locale;
}

// Runs with a fake system locale file and a controlled environment, both
// restored afterwards.
class UserLanguageTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(name);
      // An unset variable is saved as nullopt, so TearDown unsets it again instead of setting it
      // to an empty string.
      fSaved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    fSavedFiles = SystemLocaleFiles();
    fSavedOverride = LanguageOverride();
    SetLanguageOverride(0);
  }
  void TearDown() override {
    for (const auto& [name, value] : fSaved)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    SetSystemLocaleFiles(fSavedFiles);
    SetLanguageOverride(fSavedOverride);
  }
  void SystemLocale(const std::string& content) { WriteWholeFile(fFile, content); }

  test::TTempDir fDir;
  std::string fFile = fDir / "etc/default/locale";
  std::vector<std::pair<std::string, std::optional<std::string>>> fSaved;
  std::vector<std::string> fSavedFiles;
  uint32_t fSavedOverride = 0;
};

TEST_F(UserLanguageTest, SystemLocaleChangeIsNoticedWhileRunning) {
  // The comment line is skipped, and the first path passed below does not exist and is passed
  // over.
  SystemLocale("# set by localectl\nLANG=en_US.UTF-8\n");
  SetSystemLocaleFiles({fDir / "missing", fFile});
  EXPECT_FALSE(IsGerman());
  EXPECT_FALSE(RefreshUserLanguage());

  // The quotes around the value are removed; the file's change only counts after
  // RefreshUserLanguage.
  SystemLocale("LANG=\"de_DE.UTF-8\"\n");
  EXPECT_FALSE(IsGerman()); // not yet refreshed
  EXPECT_TRUE(RefreshUserLanguage());
  EXPECT_TRUE(IsGerman());
  EXPECT_EQ(UserDefaultLanguageID(), 0x0407);
  EXPECT_FALSE(RefreshUserLanguage());

  // Within the file, LC_MESSAGES comes before LANG.
  SystemLocale("LANG=de_DE.UTF-8\nLC_MESSAGES=en_GB.UTF-8\n");
  EXPECT_TRUE(RefreshUserLanguage());
  EXPECT_EQ(UserDefaultLanguageID(), 0x0809);
}

TEST_F(UserLanguageTest, InheritedEnvironmentFollowsTheSystem) {
  // A service inherits LANG from the system configuration it was started with.
  SystemLocale("LANG=en_US.UTF-8\n");
  ::setenv("LANG", "en_US.UTF-8", 1);
  SetSystemLocaleFiles({fFile});
  EXPECT_FALSE(IsGerman());
  // The environment's LANG matched the file, so it counts as inherited and the file's change to
  // de_AT is followed.
  SystemLocale("LANG=de_AT.UTF-8\n");
  EXPECT_TRUE(RefreshUserLanguage());
  EXPECT_TRUE(IsGerman());
}

TEST_F(UserLanguageTest, OwnEnvironmentLocaleWins) {
  SystemLocale("LANG=en_US.UTF-8\n");
  ::setenv("LANG", "en_US.UTF-8", 1);
  ::setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
  SetSystemLocaleFiles({fFile});
  EXPECT_TRUE(IsGerman());
  SystemLocale("LANG=fr_FR.UTF-8\n");
  // LC_MESSAGES in the environment differs from the file, so it decides, and the file's change to
  // fr_FR changes nothing.
  EXPECT_FALSE(RefreshUserLanguage());
  ::setenv("LC_ALL", "C", 1); // LC_ALL overrides LC_MESSAGES
  EXPECT_TRUE(RefreshUserLanguage());
  EXPECT_FALSE(IsGerman());
}

TEST_F(UserLanguageTest, OverrideDecidesUnlessAutomatic) {
  SystemLocale("LANG=de_DE.UTF-8\n");
  SetSystemLocaleFiles({fFile});
  // Setting 0 follows the locale, 1 forces German, and 2 and 77 both give not German.
  struct Case {
    uint32_t setting;
    bool german;
  } cases[] = {{0, true}, {1, true}, {2, false}, {77, false}};
  for (const Case& c : cases) {
    SetLanguageOverride(c.setting);
    EXPECT_EQ(LanguageOverride(), c.setting);
    EXPECT_EQ(IsGerman(), c.german) << c.setting;
    EXPECT_STREQ(Lang("Ja", "Yes"), c.german ? "Ja" : "Yes");
  }
  SetLanguageOverride(0);
  SystemLocale("LANG=en_US.UTF-8\n");
  SetLanguageOverride(1);
  // The locale beneath the fixed language changed from de_DE to en_US, and refresh reports it even
  // though override 1 keeps IsGerman true.
  EXPECT_TRUE(RefreshUserLanguage()); // noticed even while the language is fixed
  EXPECT_TRUE(IsGerman());
}

} // namespace
