/*
 * WCAG colour arithmetic. Linear decodes one sRGB channel, RelativeLuminance weights the three
 * decoded channels, ContrastRatio compares two luminances, and Mix interpolates in RGB. Each
 * function converts through toRgb(), so colours held in other specs work too.
 */
#include "gui/looks/Contrast.h"

#include <algorithm>
#include <cmath>

namespace orvanet::gui {

namespace {

double Linear(double channel) {
  // For example, 0.5 decodes to ((0.5 + 0.055) / 1.055) ^ 2.4 ≈ 0.214.
  return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

} // namespace

double RelativeLuminance(const QColor& colour) {
  const QColor rgb = colour.toRgb();
  return 0.2126 * Linear(rgb.redF()) + 0.7152 * Linear(rgb.greenF()) + 0.0722 * Linear(rgb.blueF());
}

double ContrastRatio(const QColor& a, const QColor& b) {
  const double la = RelativeLuminance(a);
  const double lb = RelativeLuminance(b);
  // White against black gives (1 + 0.05) / (0 + 0.05) = 21, and equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor Mix(const QColor& a, const QColor& b, double t) {
  // Each channel is rounded to the nearest integer, and alpha is not carried over. Mix(black,
  // white, 0.5) gives 127.5, which rounds to 128.
  const auto channel = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
  const QColor ra = a.toRgb();
  const QColor rb = b.toRgb();
  return QColor(channel(ra.red(), rb.red()), channel(ra.green(), rb.green()),
                channel(ra.blue(), rb.blue()));
}

} // namespace orvanet::gui
