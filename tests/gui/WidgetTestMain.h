#pragma once
// The main function of the widget tests.

#include <QApplication>
#include <QTemporaryDir>
#include <QtTest>

namespace orvanet::test {

// Runs a QtTest object with widgets on the offscreen platform, with English
// messages and settings in a directory of their own.
template <typename T> int RunWidgetTests(int argc, char** argv) {
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("LC_ALL", "C.UTF-8");
  QApplication app(argc, argv);
  T test;
  return QTest::qExec(&test, argc, argv);
}

} // namespace orvanet::test
