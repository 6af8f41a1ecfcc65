#pragma once
// The named looks of the configuration window: a palette and a style sheet
// per look on top of the Fusion style, and "Windows", the unstyled look of
// the platform.
//
// Every look, "Windows" included, paints a widget whose dynamic property
// `invalid` is true (line edits, combo boxes, spin boxes) with a red
// background. Once a look has been applied, setting or clearing the property
// is enough: the widget is restyled at once.

#include <QApplication>
#include <QString>
#include <QStringList>

namespace orvanet::gui {

// The named looks of the window: "Windows" (the unstyled system look) first, then 27 built-in
// looks.
QStringList LookNames();
// Proper-case name of a look given in any case; empty when there is none of that name.
QString CanonicalLookName(const QString& name);
// Applies the look to the application (palette + style sheet); "Windows" restores the system look.
// Returns false and changes nothing for an unknown name.
bool ApplyLook(QApplication& app, const QString& name);

} // namespace orvanet::gui
