#pragma once
// Every text of the window that depends on the language, by control name.

#include <QString>
#include <QStringList>
#include <vector>

namespace orvanet::gui {

// Which property of the control a text sets.
enum class tTextKind { Caption, Hint, Tab };

struct tGuiText {
  const char* Control; // objectName
  tTextKind Kind;
  const char* German;
  const char* English;
};

// The caption, hint and tab texts RefreshLanguage sets.
const std::vector<tGuiText>& GuiTexts();

// The text for the current message language.
QString LangText(const char* german, const char* english);

// List items by language.
QStringList PolicyItems();
QStringList CreationModeItems();
QStringList DiagLevelItems();
QStringList LanguageItems();
QStringList BitrateItems();

// Caption addons.
QString AddonBonjour();
QString AddonLightweight();
QString AddonNoService();
QString VMVersionText(const QString& version);

// The manual-peer dialog's captions, which follow the user's system
// language alone.
QString PeerDialogCaption();
QString PeerDialogCancel();

} // namespace orvanet::gui
