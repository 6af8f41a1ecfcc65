#pragma once
// The window's looks and icons. With the looks library built in they come
// from it; without it only the system look "Windows" exists and the icons are
// drawn here.

#include <QIcon>
#include <QString>
#include <QStringList>

class QApplication;

namespace orvanet::gui {

// "Windows" first, then the built-in looks.
QStringList LookList();
// The look's proper name, any case given; empty for an unknown name.
QString LookCanonicalName(const QString& name);
// Applies a look; false (nothing changed) for an unknown name.
bool SelectLook(QApplication& app, const QString& name);
QIcon ProgramIcon();
// The directory's icons: a manual entry, one found by DNS-SD.
QIcon DirectoryIcon(bool manual);

} // namespace orvanet::gui
