// orvanet: the configuration program of the Orvanet service.
//   orvanet          opens a window connected to the local service
//   orvanet -quit    (or /QUIT, any case) closes the first running window
#include "common/Language.h"
#include "control/OrvanetPipe.h"
#include "gui/GuiLooks.h"
#include "gui/MainWindow.h"
#include "gui/QuitChannel.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

using namespace orvanet;
using namespace orvanet::gui;

int main(int argc, char** argv) {
  UserDefaultLanguageID(); // the language state starts with the user's language
  SetLanguageOverride(0);
  QApplication app(argc, argv);
  auto info = ReadProgramInfo(QCoreApplication::applicationFilePath());
  if (!info) {
    std::fprintf(stderr, "orvanet: %s carries no version information\n",
                 qPrintable(QCoreApplication::applicationFilePath()));
    return 1;
  }
  if (HasQuitSwitch(QCoreApplication::arguments())) {
    SendQuit(info->ProductName);
    return 0;
  }
  QApplication::setOrganizationName(info->Manufacturer);
  QApplication::setApplicationName(info->ProductName);
  QApplication::setApplicationVersion(info->Version);
  QApplication::setDesktopFileName(QStringLiteral("orvanet"));
  SelectLook(app, QStringLiteral("Amakrits"));

  TQuitChannel quit(info->ProductName);
  TOrvanetForm form(*info, ControlPipeName());
  // The window closes as usual; with it the program ends.
  QObject::connect(&quit, &TQuitChannel::quitRequested, &form, &QWidget::close);
  // A window that could not own the quit name takes it over when the owner goes.
  QTimer retry;
  QObject::connect(&retry, &QTimer::timeout, &quit, [&] {
    if (quit.TryListen()) retry.stop();
  });
  if (!quit.TryListen()) retry.start(1000);
  form.show();
  return app.exec();
}
