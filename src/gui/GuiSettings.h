#pragma once
// The program's own per-user choices (font, look, language) in QSettings
// under the version record's company and product, and the choice of the font
// among the installed ones. QtCore only.

#include <QString>
#include <QStringList>
#include <optional>

namespace orvanet::gui {

// "MS Shell Dlg 2" stands for the desktop's default UI font.
inline const QString DEFAULT_FONT_NAME = QStringLiteral("MS Shell Dlg 2");
inline const QString DEFAULT_LOOK_NAME = QStringLiteral("Windows");

struct tGuiSettingsValues {
  QString Font = DEFAULT_FONT_NAME;
  std::optional<QString> Style;
  std::optional<uint32_t> Language;
};

class TGuiSettings {
public:
  TGuiSettings(QString company, QString product);
  // What is stored; defaults for values that are absent.
  tGuiSettingsValues Read() const;
  void WriteFont(const QString& font);
  void WriteStyle(const QString& style);
  void WriteLanguage(uint32_t language);
  // Opens the settings and closes them without writing (the window closes).
  void Touch() const;

private:
  QString fCompany, fProduct;
};

// The font list: DEFAULT_FONT_NAME, then the installed families.
QStringList FontList(const QStringList& installed);
// The font to apply: `wanted` when it is in the list (any case), else the
// first listed of "Arial Unicode MS" and "Lucida Sans Unicode"; empty for
// none (the controls keep the default font). Returns the list's spelling.
QString ChooseFont(const QString& wanted, const QStringList& fontList);

} // namespace orvanet::gui
