/*
 * Supplies every language-dependent string of the window as German/English pairs, picked at call
 * time. A static table maps control object names and a text kind to the two strings, and
 * RefreshLanguage in the main window walks it, looking each control up by name. The item-list
 * functions return combo-box contents whose order is also the value the form sends, so each
 * language's list must keep the same count and order. Most texts go through Lang; the two
 * peer-dialog texts test the user's default language ID directly instead.
 */
#include "gui/GuiTexts.h"

#include "common/Language.h"

namespace orvanet::gui {

// The table is a function-local static, so it is built once on the first call and each caller gets
// a reference to the same vector. A control may appear under more than one kind, as ConnectButton
// does with a Caption and a Hint row.
const std::vector<tGuiText>& GuiTexts() {
  using enum tTextKind;
  static const std::vector<tGuiText> texts = {
      {"SetupTabSheet", Tab, "Konfiguration", "Setup"},
      {"AdvancedTabSheet", Tab, "Erweitert", "Advanced"},
      {"AboutTabSheet", Tab, "Über", "About"},
      {"SessionListGroupBox", Caption, " Meine Sessions ", " My Sessions "},
      {"AddSessionButton", Hint, "Session hinzufügen", "Add Session"},
      {"RemoveSessionButton", Hint, "Session entfernen", "Remove Session"},
      {"DirectoryGroupBox", Caption, " Verzeichnis ", " Directory "},
      {"AddPeerButton", Hint, "Manuellen Teilnehmer hinzufügen", "Add Remote Peer"},
      {"RemovePeerButton", Hint, "Manuellen Teilnehmer entfernen", "Remove Remote Peer"},
      {"ConnectButton", Caption, "Verbinden", "Connect"},
      {"ConnectButton", Hint, "Teilnehmer zu Session hinzufügen", "Add Peer to Session"},
      {"NetworkPolicyGroupBox", Caption, " Diese Benutzer dürfen sich mit mir verbinden ",
       " Who may connect to me "},
      {"EnableCheckBox", Caption, "Aktiviert", "Enabled"},
      {"LocalNameLabel", Caption, "Lokaler Name:", "Local name:"},
      {"BJNameLabel", Caption, "Bonjour-Name:", "Bonjour name:"},
      {"ParticipantsLabel", Caption, "Teilnehmer:", "Participants:"},
      {"DisconnectButton", Caption, "Trennen", "Disconnect"},
      {"DisconnectButton", Hint, "Teilnehmer aus Session entfernen", "Remove Peer from Session"},
      {"AddressLabel", Caption, "Adresse:", "Address:"},
      {"PresentationGroupBox", Caption, " Darstellung ", " Presentation "},
      {"FontLabel", Caption, "ausgewählter Font:", "selected font:"},
      {"LanguageLabel", Caption, "ausgewählte Sprache:", "selected language:"},
      {"StyleLabel", Caption, "ausgwählter Style:", "selected style:"},
      {"ProtocolGroupBox", Caption, " Protokoll-Optionen ", " Protocol Options "},
      {"RemoteRemoveCheckBox", Caption, "Teilnehmer bei Trennung durch Gegenseite löschen",
       "Remove peer on remote disconnect"},
      {"DiagGroupBox", Caption, " Diagnostik-Konfiguration ", " Diagnostic Setup "},
      {"DiagInfoLabel", Caption, "Diagnostik schreiben:", "Log diagnostic info:"},
      {"FilenameLabel", Caption, "Dateiname:", "Filename:"},
      {"ResolveGroupBox", Caption, " Externe IP-Adresse ", " External IP-Address "},
      {"ResolveExternalCheckBox", Caption, "Externe IP-Adresse auflösen", "Resolve external IP"},
      {"IntervalLabel", Caption, "Interval:", "Interval:"},
      {"SecondsLabel", Caption, "Sekunden", "seconds"},
      {"VirtualPortGroupBox", Caption, " Virtuelle Ports ", " Virtual Ports "},
      {"CreationModeLabel", Caption, "Erzeugungsart:", "Creation mode:"},
      {"BitrateLabel", Caption, "Standard-Bitrate:", "Standard bitrate:"},
      {"SysexLabel", Caption, "Maximale Sysex-Größe:", "Maximum Sysex-size:"},
  };
  return texts;
}

// Decodes Lang's result as UTF-8, so the umlauts in the German literals come out as single
// characters.
QString LangText(const char* german, const char* english) {
  return QString::fromUtf8(Lang(german, english));
}

// The form sends the chosen index as the policy value and selects by the reported value, so index
// 0 to 2 must mean the same in both languages.
QStringList PolicyItems() {
  if (IsGerman())
    return {QStringLiteral("Keine"), QStringLiteral("Nur Computer in meinem Verzeichnis"),
            QStringLiteral("Alle")};
  return {QStringLiteral("Noone"), QStringLiteral("Only computers in my directory"),
          QStringLiteral("Anyone")};
}

// As with the policy list, the index is the creation-mode value, and ReplaceItems keeps the
// current index across a language change only because both lists line up.
QStringList CreationModeItems() {
  if (IsGerman())
    return {QStringLiteral("Port erzeugen, Fortfahren bei Fehler"),
            QStringLiteral("Port erzeugen, Abbruch bei Fehler"),
            QStringLiteral("Port nicht erzeugen")};
  return {QStringLiteral("Create port, don't fail enable if unsuccessful"),
          QStringLiteral("Create port, fail enable if unsuccessful"),
          QStringLiteral("Don't create port")};
}

// English in both languages; the index is the diagnostic level the form sends and selects.
QStringList DiagLevelItems() {
  return {QStringLiteral("Deactivated"),    QStringLiteral("Fatal errors"),
          QStringLiteral("General errors"), QStringLiteral("Warnings"),
          QStringLiteral("Information"),    QStringLiteral("Verbose"),
          QStringLiteral("Blabber")};
}

// The index is used directly as the language override: 0 Auto, 1 Deutsch, 2 English.
QStringList LanguageItems() {
  return {QStringLiteral("Auto"), QStringLiteral("Deutsch"), QStringLiteral("English")};
}

// Presets for an editable box; any other typed text is checked by the form as it is typed.
QStringList BitrateItems() {
  return {QStringLiteral("0"), QStringLiteral("31250"), QStringLiteral("62500"),
          QStringLiteral("125000"), QStringLiteral("250000")};
}

QString AddonBonjour() {
  return LangText("über Apple Bonjour", "using Apple Bonjour");
}

QString AddonLightweight() {
  return LangText("über minimal-mDNS", "using lightweight mDNS");
}

QString AddonNoService() {
  return LangText("Dienst nicht gefunden!", "Service not found!");
}

QString VMVersionText(const QString& version) {
  return LangText("genutzte Portavix-Version: ", "using Portavix-version: ") + version;
}

// Masks the ID to its low ten bits and compares them with a single fixed value, reading the system
// setting without going through Lang.
static bool SystemIsGerman() {
  return (UserDefaultLanguageID() & 0x3FF) == 7;
}

QString PeerDialogCaption() {
  return QString::fromUtf8(SystemIsGerman() ? "Manuellen Teilnehmer hinzufügen"
                                            : "Add Remote Peer");
}

QString PeerDialogCancel() {
  return QString::fromUtf8(SystemIsGerman() ? "Abbrechen" : "Cancel");
}

} // namespace orvanet::gui
