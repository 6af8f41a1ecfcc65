/*
 * Reads and writes the window's font, style and language choices through a QSettings opened anew
 * under the stored company and product on each call. It also picks the font to apply by matching
 * the wanted name, then two fallbacks, against a list without regard to case.
 */
#include "gui/GuiSettings.h"

#include <QSettings>

namespace orvanet::gui {

TGuiSettings::TGuiSettings(QString company, QString product)
    : fCompany(std::move(company)), fProduct(std::move(product)) {}

tGuiSettingsValues TGuiSettings::Read() const {
  QSettings s(fCompany, fProduct);
  tGuiSettingsValues v;
  if (s.contains(QStringLiteral("Font"))) v.Font = s.value(QStringLiteral("Font")).toString();
  if (s.contains(QStringLiteral("Style"))) v.Style = s.value(QStringLiteral("Style")).toString();
  if (s.contains(QStringLiteral("Language"))) {
    bool ok = false;
    // A stored Language that does not convert to an unsigned number leaves Language unset, the
    // same as when it is absent.
    uint value = s.value(QStringLiteral("Language")).toUInt(&ok);
    if (ok) v.Language = value;
  }
  return v;
}

void TGuiSettings::WriteFont(const QString& font) {
  QSettings(fCompany, fProduct).setValue(QStringLiteral("Font"), font);
}

void TGuiSettings::WriteStyle(const QString& style) {
  QSettings(fCompany, fProduct).setValue(QStringLiteral("Style"), style);
}

void TGuiSettings::WriteLanguage(uint32_t language) {
  QSettings(fCompany, fProduct).setValue(QStringLiteral("Language"), language);
}

void TGuiSettings::Touch() const {
  QSettings s(fCompany, fProduct);
}

QStringList FontList(const QStringList& installed) {
  // DEFAULT_FONT_NAME is always first, even when `installed` also holds it, so it can appear
  // twice.
  return QStringList{DEFAULT_FONT_NAME} + installed;
}

QString ChooseFont(const QString& wanted, const QStringList& fontList) {
  // Candidates are tried in order, so the wanted font beats the fallbacks. For each candidate, the
  // first matching list entry is returned, e.g. wanted "arial" with "Arial" listed gives "Arial".
  for (const QString& name :
       {wanted, QStringLiteral("Arial Unicode MS"), QStringLiteral("Lucida Sans Unicode")})
    for (const QString& f : fontList)
      if (f.compare(name, Qt::CaseInsensitive) == 0) return f;
  return {};
}

} // namespace orvanet::gui
