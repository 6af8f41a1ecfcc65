// orvanet_screenshots OUTDIR LOOK LANGUAGE: opens the configuration window
// against the service ORVANET_PIPE names, waits until the service's state is
// shown (and, when the first session has participants, until one shows a
// latency), then saves each page and the manual-peer dialog as PNG files
// OUTDIR/<look>-<language>-<page>.png. LANGUAGE is "de" or "en".
#include "common/Language.h"
#include "control/OrvanetPipe.h"
#include "gui/GuiLooks.h"
#include "gui/MainWindow.h"
#include "gui/RemotePeerDialog.h"

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTabWidget>
#include <cstdio>
#include <unistd.h>

using namespace orvanet;
using namespace orvanet::gui;

namespace {

// Milliseconds since this process started (from /proc, 10 ms steps).
long SinceProcessStart() {
  // Returns -1 if either file cannot be read.
  QFile stat(QStringLiteral("/proc/self/stat")), uptime(QStringLiteral("/proc/uptime"));
  if (!stat.open(QIODevice::ReadOnly) || !uptime.open(QIODevice::ReadOnly)) return -1;
  QByteArray s = stat.readAll();
  // Fields are taken after the last ')', because the command name in parentheses may itself
  // contain spaces or parentheses. Index 0 is then the state field, so index 19 is starttime.
  QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
  // starttime is counted in clock ticks since boot, and dividing by the tick rate gives seconds.
  // The first number in /proc/uptime is in seconds as well.
  double started = fields.value(19).toDouble() / double(sysconf(_SC_CLK_TCK));
  double now = uptime.readAll().split(' ').value(0).toDouble();
  return long((now - started) * 1000);
}

void Settle(int ms) {
  // Keeps handling events for `ms` milliseconds, so layout, painting and queued service
  // notifications are done before a grab.
  QDeadlineTimer until(ms);
  while (!until.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool HasLatency(const TGuiState& state) {
  const auto* s = state.Selected();
  // With no selected session, or one without peers, there is no latency to wait for.
  if (!s || s->PeerList.isEmpty()) return true;
  for (const auto& p : s->PeerList)
    if (p.IsActive && p.Latency != PIPE_UNKNOWN_LATENCY) return true;
  return false;
}

} // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: orvanet_screenshots OUTDIR LOOK de|en\n");
    return 2;
  }
  QString out = QString::fromLocal8Bit(argv[1]), look = QString::fromLocal8Bit(argv[2]);
  bool german = QString::fromLatin1(argv[3]) == QLatin1String("de");
  auto info = ReadProgramInfo(QStringLiteral(ORVANET_GUI_PATH));
  if (!info) return 1;
  TOrvanetForm form(*info, ControlPipeName());
  form.show();
  QCoreApplication::processEvents();
  std::printf("first show %ld ms after the process started\n", SinceProcessStart());
  QDeadlineTimer until(30000);
  // Waits at most 30 s for a connection and a known latency. When the time runs out, the
  // screenshots are taken anyway.
  while (!until.hasExpired() && (!form.Connection().Connected() || !HasLatency(form.State())))
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  Settle(300);
  if (!form.State().Sessions().isEmpty()) form.State().SelectSession(0);

  // The language override and the LanguageComboBox use the same index, 1 for German and 2
  // otherwise, and are set before RefreshLanguage so the texts change with them.
  SetLanguageOverride(german ? 1 : 2);
  form.findChild<QComboBox*>(QStringLiteral("LanguageComboBox"))->setCurrentIndex(german ? 1 : 2);
  form.RefreshLanguage(true);
  form.ConnectToService(); // the caption in the language
  if (!SelectLook(app, look)) {
    std::fprintf(stderr, "unknown look %s\n", qPrintable(look));
    return 1;
  }
  auto* styles = form.findChild<QComboBox*>(QStringLiteral("StyleComboBox"));
  // Makes StyleComboBox show the look that was just applied, so the captured window is consistent
  // with it.
  styles->setCurrentIndex(styles->findText(LookCanonicalName(look)));
  Settle(300);

  QDir().mkpath(out);
  // Spaces in the look's name become underscores, e.g. look "Cyan Night" in German gives
  // OUTDIR/Cyan_Night-de-.
  QString prefix =
      out + '/' + LookCanonicalName(look).replace(' ', '_') + '-' + (german ? "de" : "en") + '-';
  auto* pages = form.findChild<QTabWidget*>(QStringLiteral("PageControl"));
  const char* names[] = {"setup", "advanced", "about"};
  // The tabs are captured in index order 0..2 and named setup, advanced and about. A failed save
  // ends the program with 1.
  for (int i = 0; i < 3; ++i) {
    pages->setCurrentIndex(i);
    Settle(150);
    if (!form.grab().save(prefix + names[i] + ".png")) return 1;
  }
  pages->setCurrentIndex(0);
  auto& dialog = form.RemotePeerForm();
  // The dialog's fields are set before it is shown, because it reads them when shown. open()
  // returns at once, so the grab happens while it is still open.
  dialog.PeerName = QStringLiteral("Synth rack");
  dialog.Host = QStringLiteral("synth.local");
  dialog.Port = 5004;
  dialog.open();
  Settle(200);
  bool ok = dialog.grab().save(prefix + "peer-dialog.png");
  dialog.reject();
  std::printf("%s*.png (%s)\n", qPrintable(prefix), qPrintable(form.windowTitle()));
  return ok ? 0 : 1;
}
