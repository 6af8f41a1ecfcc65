/*
 * Chooses, at build time through ORVANET_HAVE_LOOKS, between the looks library and built-in
 * fallbacks. With the library, looks and SVG icons come from it and its resources. Without it,
 * "Windows" is the only look and both icons are painted here. The icons are also painted when a
 * resource cannot be loaded.
 */
#include "gui/GuiLooks.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

#ifdef ORVANET_HAVE_LOOKS
#include "gui/looks/Looks.h"
#endif

namespace orvanet::gui {
namespace {

#ifdef ORVANET_HAVE_LOOKS
QIcon ResourceIcon(const char* file) {
  QIcon icon(QStringLiteral(":/orvanet/icons/") + QLatin1String(file));
  // Returns a null icon when the resource yields neither a listed size nor a 16×16 pixmap, so
  // callers can fall back to painting.
  return icon.availableSizes().isEmpty() && icon.pixmap(16, 16).isNull() ? QIcon() : icon;
}
#endif

QIcon Drawn(bool manual) {
  // The icon is 15×13 pixels: a grey sheet with lines at y 3, 6 and 9 for a manual entry,
  // otherwise a green disc. The .5 offsets centre one-pixel strokes on pixels.
  QPixmap pm(15, 13);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  if (manual) {
    p.setPen(QColor(0x60, 0x60, 0x60));
    p.setBrush(QColor(0xd8, 0xd8, 0xd8));
    p.drawRect(QRectF(3.5, 0.5, 9, 12));
    for (int y = 3; y <= 9; y += 3) p.drawLine(QPointF(5.5, y + 0.5), QPointF(10.5, y + 0.5));
  } else {
    p.setPen(QColor(0x1e, 0x7a, 0x1e));
    p.setBrush(QColor(0x3c, 0xc8, 0x3c));
    p.drawEllipse(QRectF(2.5, 1.5, 10, 10));
  }
  return QIcon(pm);
}

} // namespace

QStringList LookList() {
#ifdef ORVANET_HAVE_LOOKS
  return LookNames();
#else
  return {QStringLiteral("Windows")};
#endif
}

QString LookCanonicalName(const QString& name) {
#ifdef ORVANET_HAVE_LOOKS
  return CanonicalLookName(name);
#else
  // Without the library, only "Windows" in any letter case is known: "windows" gives "Windows",
  // and any other name gives an empty string.
  return name.compare(QStringLiteral("Windows"), Qt::CaseInsensitive) == 0
             ? QStringLiteral("Windows")
             : QString();
#endif
}

bool SelectLook(QApplication& app, const QString& name) {
#ifdef ORVANET_HAVE_LOOKS
  return ApplyLook(app, name);
#else
  (void)app;
  // Without the library nothing is applied; the result only tells whether the name is known.
  return !LookCanonicalName(name).isEmpty();
#endif
}

QIcon ProgramIcon() {
#ifdef ORVANET_HAVE_LOOKS
  QIcon icon = ResourceIcon("orvanet.svg");
  if (!icon.isNull()) return icon;
#endif
  // The painted fallback is a 48-pixel blue disc with a white ring inside it.
  QPixmap pm(48, 48);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(0x1d, 0x4e, 0x89), 3));
  p.setBrush(QColor(0x4a, 0x90, 0xd9));
  p.drawEllipse(QRectF(4, 4, 40, 40));
  p.setPen(QPen(Qt::white, 3));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(15, 15, 18, 18));
  return QIcon(pm);
}

QIcon DirectoryIcon(bool manual) {
#ifdef ORVANET_HAVE_LOOKS
  QIcon icon = ResourceIcon(manual ? "directory-manual.svg" : "directory-found.svg");
  if (!icon.isNull()) return icon;
#endif
  return Drawn(manual);
}

} // namespace orvanet::gui
