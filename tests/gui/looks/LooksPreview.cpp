// looks_preview [DIR]: renders a sample of the configuration window's
// controls in every look to DIR/<nn>-<look>.png (default build/looks-preview),
// and the icons on a light and a dark background to DIR/icons.png.

#include "gui/looks/Looks.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace orvanet::gui;

namespace {

// Every icon lives in the Qt resources under :/orvanet/icons, so "add" loads
// ":/orvanet/icons/add.svg", the same path the icon tests check.
QIcon Icon(const char* name) {
  return QIcon(QString(":/orvanet/icons/%1.svg").arg(name));
}

// The fixed 22×22 size gives the icon-only buttons the same footprint in every look, so the
// pictures differ only by look; the hint is the text a tool tip would show.
QToolButton* ToolButton(const char* icon, const char* hint) {
  auto* button = new QToolButton;
  button->setIcon(Icon(icon));
  button->setToolTip(hint);
  button->setFixedSize(22, 22);
  return button;
}

// The group is built without a parent and belongs to whichever layout SampleWindow adds it to.
QGroupBox* Sessions() {
  auto* group = new QGroupBox(" My Sessions ");
  auto* layout = new QGridLayout(group);
  auto* list = new QListWidget;
  for (const char* name : {"Studio", "Stage left", "Rehearsal"}) {
    auto* item = new QListWidgetItem(name, list);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // Only "Rehearsal" is left unchecked, so every picture shows a check box in both states.
    item->setCheckState(QString(name) == "Rehearsal" ? Qt::Unchecked : Qt::Checked);
  }
  list->setCurrentRow(0);
  // The list spans rows 0 to 2 of column 0, and the two tool buttons stack in rows 0 and 1 of
  // column 1 beside it.
  layout->addWidget(list, 0, 0, 3, 1);
  layout->addWidget(ToolButton("add", "Add Session"), 0, 1);
  layout->addWidget(ToolButton("remove", "Remove Session"), 1, 1);
  return group;
}

QGroupBox* Directory() {
  auto* group = new QGroupBox(" Directory ");
  auto* layout = new QGridLayout(group);
  auto* list = new QListWidget;
  list->setIconSize(QSize(15, 13));
  // The manual flag picks one of two icons per entry, so both directory icons appear in the list.
  const struct {
    const char* name;
    bool manual;
  } entries[] = {{"MacBook Pro (eth0)", false}, {"Synth rack", true},     {"iPad (wlan0)", false},
                 {"Drum machine", true},        {"Lab PC (eth0)", false}, {"Mixer (eth1)", false},
                 {"Stage box", true},           {"Laptop (wlan0)", false}};
  for (const auto& entry : entries) {
    // An item built with the list as parent adds itself to that list, so the returned pointer need
    // not be kept.
    new QListWidgetItem(Icon(entry.manual ? "directory-manual" : "directory-found"), entry.name,
                        list);
  }
  list->setCurrentRow(1);
  list->setFixedHeight(82);
  layout->addWidget(list, 0, 0, 3, 1);
  layout->addWidget(ToolButton("add", "Add Remote Peer"), 0, 1);
  layout->addWidget(ToolButton("remove", "Remove Remote Peer"), 1, 1);
  // Connect carries a tool tip, which is what Render needs to picture one.
  auto* connect = new QPushButton("Connect");
  connect->setToolTip("Add Peer to Session");
  // The button sits in row 3 under the list, spans both columns and is pushed to the right edge.
  layout->addWidget(connect, 3, 0, 1, 2, Qt::AlignRight);
  return group;
}

QGroupBox* Policy() {
  auto* group = new QGroupBox(" Who may connect to me ");
  auto* layout = new QVBoxLayout(group);
  auto* box = new QComboBox;
  box->addItems({"Noone", "Only computers in my directory", "Anyone"});
  box->setCurrentIndex(1);
  layout->addWidget(box);
  return group;
}

QGroupBox* Session() {
  auto* group = new QGroupBox(" Session ");
  auto* layout = new QGridLayout(group);
  auto* enabled = new QCheckBox("Enabled");
  enabled->setChecked(true);
  layout->addWidget(enabled, 0, 0, 1, 2);
  layout->addWidget(new QLabel("Port:"), 1, 0);
  layout->addWidget(new QLineEdit("5004"), 1, 1);
  layout->addWidget(new QLabel("Port (refused):"), 2, 0);
  auto* refused = new QLineEdit("70000");
  // The "invalid" property is the only mark on a refused value, so this row shows a look's invalid
  // edit next to the normal "5004" above it.
  refused->setProperty("invalid", true);
  layout->addWidget(refused, 2, 1);
  layout->addWidget(new QLabel("Local name:"), 3, 0);
  layout->addWidget(new QLineEdit("Studio"), 3, 1);
  layout->addWidget(new QLabel("Participants:"), 4, 0, 1, 2);
  // The table is 4 rows by 2 columns, matching rows[][2], and the loops below fill every cell.
  auto* grid = new QTableWidget(4, 2);
  grid->setHorizontalHeaderLabels({"Name", "Latency"});
  const char* rows[][2] = {{"MacBook Pro", "1.2 ms"},
                           {"iPad", "3.8 ms (l2)"},
                           {"Synth rack", "???"},
                           {"Lab PC", "0.9 ms"}};
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 2; ++column) {
      grid->setItem(row, column, new QTableWidgetItem(rows[row][column]));
    }
  }
  grid->verticalHeader()->hide();
  // Row height is still set through the vertical header while the header is hidden, so the rows
  // stay 16 px tall.
  grid->verticalHeader()->setDefaultSectionSize(16);
  grid->setShowGrid(false);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  // With row selection, selecting row 1 highlights both cells of the "iPad" row.
  grid->selectRow(1);
  grid->setColumnWidth(0, 110);
  grid->setFixedHeight(70);
  layout->addWidget(grid, 5, 0, 1, 2);
  auto* disconnect = new QPushButton("Disconnect");
  // A disabled push button shows the look's disabled button text.
  disconnect->setEnabled(false);
  layout->addWidget(disconnect, 6, 1, Qt::AlignRight);
  return group;
}

QGroupBox* Advanced() {
  auto* group = new QGroupBox(" Virtual Ports ");
  auto* layout = new QGridLayout(group);
  layout->addWidget(new QLabel("Standard bitrate:"), 0, 0);
  auto* bitrate = new QComboBox;
  bitrate->setEditable(true);
  bitrate->addItems({"31250", "62500"});
  // The edit text "abc" is not one of the items, and the invalid mark shows the refused colours on
  // an editable combo box, not just on a line edit.
  bitrate->setEditText("abc");
  bitrate->setProperty("invalid", true);
  layout->addWidget(bitrate, 0, 1);
  layout->addWidget(new QLabel("Maximum Sysex-size:"), 1, 0);
  auto* sysex = new QSpinBox;
  sysex->setRange(1, 1024);
  sysex->setValue(64);
  sysex->setSuffix(" Kilobyte");
  layout->addWidget(sysex, 1, 1);
  auto* remove = new QCheckBox("Remove peer on remote disconnect");
  layout->addWidget(remove, 2, 0, 1, 2);
  // The disabled check box and label show disabled text, which LooksTest requires to be legible
  // yet weaker than enabled text.
  auto* off = new QCheckBox("Resolve external IP (disabled)");
  off->setEnabled(false);
  layout->addWidget(off, 3, 0, 1, 2);
  auto* label = new QLabel("using Portavix-version: 1.3.0.43 (disabled)");
  label->setEnabled(false);
  layout->addWidget(label, 4, 0, 1, 2);
  return group;
}

// The session group as it is while no session is selected.
QGroupBox* DisabledSession() {
  // Disabling the group at the end disables every child too, so this one call pictures a disabled
  // check box, line edit, combo box and spin box.
  auto* group = new QGroupBox(" Session (none selected) ");
  auto* layout = new QGridLayout(group);
  auto* enabled = new QCheckBox("Enabled");
  enabled->setChecked(true);
  layout->addWidget(enabled, 0, 0);
  layout->addWidget(new QLineEdit("5006"), 0, 1);
  auto* in = new QComboBox;
  in->addItem("--");
  layout->addWidget(in, 1, 0);
  auto* size = new QSpinBox;
  size->setValue(8);
  layout->addWidget(size, 1, 1);
  group->setEnabled(false);
  return group;
}

// The caller owns the top-level window; each group, the tab widget and the pages are parented
// through layouts and freed with it.
std::unique_ptr<QWidget> SampleWindow() {
  auto window = std::make_unique<QWidget>();
  window->setWindowTitle("Orvanet");
  auto* outer = new QVBoxLayout(window.get());
  auto* tabs = new QTabWidget;
  auto* setup = new QWidget;
  auto* grid = new QGridLayout(setup);
  // The left column stacks four groups in rows 0 to 3; on the right, Session spans rows 0 and 1
  // and Advanced spans rows 2 and 3.
  grid->addWidget(Sessions(), 0, 0);
  grid->addWidget(Directory(), 1, 0);
  grid->addWidget(Policy(), 2, 0);
  grid->addWidget(DisabledSession(), 3, 0);
  grid->addWidget(Session(), 0, 1, 2, 1);
  grid->addWidget(Advanced(), 2, 1, 2, 1);
  tabs->addTab(setup, "Setup");
  // The two empty pages exist only so the tab bar shows unselected tabs beside the selected one.
  tabs->addTab(new QWidget, "Advanced");
  tabs->addTab(new QWidget, "About");
  outer->addWidget(tabs);
  window->resize(640, 520);
  return window;
}

// The window with a tool tip below it, as one picture.
QImage Render(QWidget& window) {
  // Showing the window and processing events lets the layout and the current look's polish settle
  // before the grab.
  window.show();
  QApplication::processEvents();
  // The window is grabbed before the tool tip appears, so the tip never covers the window picture.
  const QImage shot = window.grab().toImage();
  // findChild returns the first QPushButton it reaches; tool buttons never match because
  // QToolButton is not a QPushButton.
  auto* connect = window.findChild<QPushButton*>();
  QToolTip::showText(connect->mapToGlobal(QPoint(4, 4)), connect->toolTip(), connect);
  QApplication::processEvents();
  QImage tip;
  // A tool tip is its own top-level widget of class QTipLabel, found here by class name; if none
  // is visible, tip stays null and the strip below stays empty.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->inherits("QTipLabel") && top->isVisible()) tip = top->grab().toImage();
  }
  // Hiding the tip keeps it from carrying over into the next look's picture.
  QToolTip::hideText();
  // A 40 px strip below the window takes the tip, drawn 12 px in and 8 px down, on the current
  // palette's window colour.
  QImage out(shot.width(), shot.height() + 40, QImage::Format_RGB32);
  out.fill(QApplication::palette().color(QPalette::Window));
  QPainter painter(&out);
  painter.drawImage(0, 0, shot);
  if (!tip.isNull()) painter.drawImage(12, shot.height() + 8, tip);
  return out;
}

// The sheet has six 64 px columns and two 80 px rows, 384×160 in all; row 0 has a light background
// and row 1 a dark one, so each icon is seen on both.
QImage IconSheet() {
  const char* names[] = {"orvanet", "directory-manual", "directory-found", "add", "remove"};
  QImage out(6 * 64, 2 * 80, QImage::Format_RGB32);
  QPainter painter(&out);
  const QColor backgrounds[] = {QColor("#f3f3f3"), QColor("#2d2a2e")};
  for (int row = 0; row < 2; ++row) {
    painter.fillRect(0, row * 80, out.width(), 80, backgrounds[row]);
    for (int i = 0; i < 5; ++i) {
      const QIcon icon = Icon(names[i]);
      // In each row the 48 px icon starts at y+8 and the 16 px one at y+60, 4 px below it
      // (8+48=56); column i starts at x=i*64+8, so "add" (i=3) is at x=200.
      painter.drawPixmap(i * 64 + 8, row * 80 + 8, icon.pixmap(48, 48));
      painter.drawPixmap(i * 64 + 8, row * 80 + 60, icon.pixmap(16, 16));
    }
    // The sixth column holds only the tall routing icon, asked for at 16×48.
    painter.drawPixmap(5 * 64 + 8, row * 80 + 8, Icon("routing").pixmap(QSize(16, 48)));
  }
  return out;
}

// The offscreen platform warns about window operations it does not have.
void QuietOffscreen(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // Only messages starting with that phrase are dropped; all others go to stderr as the bare
  // message text.
  if (!message.startsWith(QLatin1String("This plugin does not support"))) {
    std::fprintf(stderr, "%s\n", qPrintable(message));
  }
  // A fatal message must not return, so the handler aborts after printing it.
  if (type == QtFatalMsg) std::abort();
}

} // namespace

int main(int argc, char** argv) {
  // A platform already set in the environment is kept; otherwise offscreen is used, so the tool
  // runs without a display.
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  // The handler goes in before QApplication, so warnings from platform start-up are filtered as
  // well.
  qInstallMessageHandler(QuietOffscreen);
  QApplication app(argc, argv);
  const QString dir =
      argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/looks-preview");
  // mkpath creates any missing parents and also succeeds when the directory already exists.
  if (!QDir().mkpath(dir)) {
    std::fprintf(stderr, "looks_preview: cannot create %s\n", qPrintable(dir));
    return 1;
  }
  // A look's position in LookNames gives its number: i=3 with "Aqua Graphite" writes
  // "DIR/03-Aqua-Graphite.png", and the two-digit zero padding keeps the files in that order.
  const QStringList looks = LookNames();
  for (int i = 0; i < looks.size(); ++i) {
    ApplyLook(app, looks[i]);
    // A fresh window for each look is polished under the look just applied.
    auto window = SampleWindow();
    const QString file = QString("%1/%2-%3.png")
                             .arg(dir)
                             .arg(i, 2, 10, QChar('0'))
                             .arg(QString(looks[i]).replace(' ', '-'));
    // The first file that cannot be written stops the run with status 1.
    if (!Render(*window).save(file)) {
      std::fprintf(stderr, "looks_preview: cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  // The icon sheet paints its own fixed backgrounds, so the look left active does not affect it.
  if (!IconSheet().save(dir + "/icons.png")) return 1;
  // The size is cast to long long so that it matches %lld whatever integer type QStringList::size
  // returns.
  std::printf("looks_preview: %lld looks and icons.png in %s\n",
              static_cast<long long>(looks.size()), qPrintable(dir));
  return 0;
}
