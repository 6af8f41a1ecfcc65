#pragma once
// Colour arithmetic for the looks: WCAG relative luminance and contrast
// ratio, and linear mixing of two colours.

#include <QColor>

namespace orvanet::gui {

// Relative luminance of an sRGB colour, 0 (black) to 1 (white).
double RelativeLuminance(const QColor& colour);
// Contrast ratio of two colours, 1 (equal) to 21 (black on white).
double ContrastRatio(const QColor& a, const QColor& b);
// a when t is 0, b when t is 1, and the straight line between them.
QColor Mix(const QColor& a, const QColor& b, double t);

} // namespace orvanet::gui
