// The named looks: their names, applying and restoring them, contrast of
// every text on its background, the red of an invalid edit, the icons and
// the desktop entry.

#include "gui/looks/Looks.h"

#include "gui/looks/Contrast.h"

#include <QComboBox>
#include <QFile>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QProcess>
#include <QSet>
#include <QSpinBox>
#include <QStandardPaths>
#include <QStyle>
#include <QTest>

using namespace orvanet::gui;

namespace {

// The list is kept sorted because names() compares it with a sorted copy of LookNames without
// "Windows"; its 27 names plus "Windows" make the expected 28.
const QStringList BuiltInLooks = {"Amakrits",
                                  "Amethyst Kamri",
                                  "Aqua Graphite",
                                  "Aqua Light Slate",
                                  "Auric",
                                  "Carbon",
                                  "Charcoal Dark Slate",
                                  "Cobalt XEMedia",
                                  "Cyan Dusk",
                                  "Cyan Night",
                                  "Emerald Light Slate",
                                  "Golden Graphite",
                                  "Iceberg Classico",
                                  "Lavender Classico",
                                  "Light",
                                  "Luna",
                                  "Metropolis UI Black",
                                  "Metropolis UI Blue",
                                  "Metropolis UI Dark",
                                  "Metropolis UI Green",
                                  "Obsidian",
                                  "Ruby Graphite",
                                  "Sapphire Kamri",
                                  "Silver",
                                  "Slate Classico",
                                  "Smokey Quartz Kamri",
                                  "Turquoise Gray"};

// Returns the running application as a QApplication, for setStyle and styleSheet.
QApplication& App() {
  return *qApp;
}

// The name of the application's style; under a style sheet the style in use
// wraps the real one, which it keeps as its child.
QString StyleName() {
  // An empty name marks the wrapper, whose first QStyle child then gives the name; lower-casing
  // makes the comparisons independent of the style's spelling.
  QStyle* style = App().style();
  if (style->name().isEmpty()) {
    if (auto* base = style->findChild<QStyle*>()) style = base;
  }
  return style->name().toLower();
}

bool IsRed(const QColor& c) {
  // Red here means the red channel leads both green and blue by at least 60: (200,120,120) passes,
  // (200,150,120) fails because 200 < 210.
  return c.red() >= c.green() + 60 && c.red() >= c.blue() + 60;
}

// The colour in the middle of a widget's text area, as it is painted.
QColor Painted(QWidget* widget) {
  QWidget* area = widget;
  // An editable combo box or a spin box paints its text in an inner QLineEdit, so the sample is
  // taken there; otherwise the widget itself is used.
  if (auto* edit = widget->findChild<QLineEdit*>()) area = edit;
  const QImage image = widget->grab().toImage();
  const QPoint centre = area->mapTo(widget, area->rect().center());
  // The centre is in logical pixels, and the grabbed image may hold more pixels per logical one;
  // at ratio 2, centre (60,10) is read at (120,20).
  return image.pixelColor(centre * image.devicePixelRatio());
}

} // namespace

class LooksTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase() {
    // A system style other than Fusion, so that restoring it shows.
    App().setStyle(QStringLiteral("Windows"));
    // The palette and style recorded here are what "Windows" must bring back in later tests.
    systemPalette = QApplication::palette();
    systemStyle = StyleName();
  }
  // Runs after every test function, so each one starts from the system look whatever the one
  // before applied; a failure here fails the test that just ran.
  void cleanup() { QVERIFY(ApplyLook(App(), "Windows")); }

  // Checks exactly 28 names with "Windows" first and none repeated, since a set of the same size
  // as the list has no duplicates; the order of the rest is not fixed here.
  void names() {
    const QStringList names = LookNames();
    QCOMPARE(names.size(), 28);
    QCOMPARE(names.first(), QString("Windows"));
    QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), names.size());
    QStringList builtIn = names.mid(1);
    builtIn.sort();
    QCOMPARE(builtIn, BuiltInLooks);
  }

  // Matching ignores case and nothing else: blanks around a name, a bare prefix such as "Aqua", or
  // an empty string all give an empty result.
  void canonicalName_data() {
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("canonical");
    QTest::newRow("exact") << "Luna"
                           << "Luna";
    QTest::newRow("lower") << "amakrits"
                           << "Amakrits";
    QTest::newRow("upper") << "METROPOLIS UI BLUE"
                           << "Metropolis UI Blue";
    QTest::newRow("mixed") << "sMoKeY qUaRtZ kAmRi"
                           << "Smokey Quartz Kamri";
    QTest::newRow("system") << "windows"
                            << "Windows";
    QTest::newRow("unknown") << "Aqua"
                             << "";
    QTest::newRow("blank around") << " Luna "
                                  << "";
    QTest::newRow("empty") << ""
                           << "";
  }
  void canonicalName() {
    QFETCH(QString, given);
    QFETCH(QString, canonical);
    QCOMPARE(CanonicalLookName(given), canonical);
  }

  void windowsRestoresTheSystemLook() {
    const QString sheetBefore = App().styleSheet();
    // Each named look switches to Fusion with its own palette and a style sheet; the mixed case of
    // the names also tests case-insensitive lookup.
    for (const char* look : {"amakrits", "Light", "obsidian"}) {
      QVERIFY(ApplyLook(App(), look));
      QVERIFY(QApplication::palette() != systemPalette);
      QCOMPARE(StyleName(), QString("fusion"));
      QVERIFY(!App().styleSheet().isEmpty());
    }
    QVERIFY(ApplyLook(App(), "WINDOWS"));
    QCOMPARE(QApplication::palette(), systemPalette);
    QCOMPARE(StyleName(), systemStyle);
    // The attribute being off shows the palette was reset, not just set to values equal to the
    // system one.
    QVERIFY(!QCoreApplication::testAttribute(Qt::AA_SetPalette));
    // The system look keeps only the rules for invalid edits.
    QVERIFY(App().styleSheet().startsWith(sheetBefore));
    // A "QTabBar" rule would mean that a named look's rules were left behind.
    QVERIFY(!App().styleSheet().contains("QTabBar"));
  }

  // A false return must leave the palette, the sheet and even the same style object; "Windows XP"
  // checks that a name which merely starts with a known one is refused.
  void unknownNameChangesNothing() {
    QVERIFY(ApplyLook(App(), "Cyan Night"));
    const QPalette palette = QApplication::palette();
    const QString sheet = App().styleSheet();
    QStyle* style = App().style();
    for (const char* name : {"Cyan", "", "Windows XP"}) {
      QVERIFY(!ApplyLook(App(), name));
      QCOMPARE(QApplication::palette(), palette);
      QCOMPARE(App().styleSheet(), sheet);
      QCOMPARE(App().style(), style);
    }
  }

  void contrastRatio_data() {
    // The rows check symmetry (21.0 in both orders), 1.0 for identical colours and some values in
    // between; the 0.01 tolerance accepts 4.531 to 4.549 for 4.54.
    QTest::addColumn<QColor>("a");
    QTest::addColumn<QColor>("b");
    QTest::addColumn<double>("ratio");
    QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
    QTest::newRow("white on black") << QColor(Qt::white) << QColor(Qt::black) << 21.0;
    QTest::newRow("same") << QColor("#3a3d41") << QColor("#3a3d41") << 1.0;
    QTest::newRow("grey 767676 on white") << QColor("#767676") << QColor(Qt::white) << 4.54;
    QTest::newRow("blue on white") << QColor("#0000ff") << QColor(Qt::white) << 8.59;
    QTest::newRow("red on black") << QColor("#ff0000") << QColor(Qt::black) << 5.25;
  }
  void contrastRatio() {
    QFETCH(QColor, a);
    QFETCH(QColor, b);
    QFETCH(double, ratio);
    QVERIFY2(qAbs(ContrastRatio(a, b) - ratio) < 0.01,
             qPrintable(QString::number(ContrastRatio(a, b))));
  }

  void readableText_data() {
    // Only the built-in looks get a row here; "Windows" is not checked for contrast.
    QTest::addColumn<QString>("look");
    for (const QString& look : BuiltInLooks) QTest::newRow(qPrintable(look)) << look;
  }
  void readableText() {
    QFETCH(QString, look);
    QVERIFY(ApplyLook(App(), look));
    const QPalette p = QApplication::palette();
    struct Pair {
      const char* what;
      QPalette::ColorRole text, background;
    };
    // Each of these six pairs must reach at least 4.5 in both the Active and the Inactive groups.
    const Pair pairs[] = {
        {"text/base", QPalette::Text, QPalette::Base},
        {"windowText/window", QPalette::WindowText, QPalette::Window},
        {"buttonText/button", QPalette::ButtonText, QPalette::Button},
        {"highlightedText/highlight", QPalette::HighlightedText, QPalette::Highlight},
        {"toolTipText/toolTipBase", QPalette::ToolTipText, QPalette::ToolTipBase},
        {"link/base", QPalette::Link, QPalette::Base}};
    for (const Pair& pair : pairs) {
      for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        const double ratio =
            ContrastRatio(p.color(group, pair.text), p.color(group, pair.background));
        QVERIFY2(ratio >= 4.5, qPrintable(QString("%1: %2").arg(pair.what).arg(ratio)));
      }
    }
    // Disabled text is still legible, yet plainly weaker than enabled text.
    for (const Pair& pair : {pairs[0], pairs[1], pairs[2]}) {
      // Only the first three pairs are checked, both against the disabled background: enabled 9.0
      // and disabled 5.0 pass (5.0 ≥ 2.0, 9/5 = 1.8), while disabled 7.0 fails (9/7 ≈ 1.29).
      const QColor background = p.color(QPalette::Disabled, pair.background);
      const double enabled = ContrastRatio(p.color(QPalette::Active, pair.text), background);
      const double disabled = ContrastRatio(p.color(QPalette::Disabled, pair.text), background);
      QVERIFY2(disabled >= 2.0 && enabled / disabled >= 1.5,
               qPrintable(QString("%1: %2 against %3").arg(pair.what).arg(disabled).arg(enabled)));
    }
  }

  // The window marks a refused port or bit rate with `invalid`, nothing else.
  void invalidEditIsRed_data() {
    // Unlike readableText, this uses LookNames, so "Windows" too must redden an invalid edit.
    QTest::addColumn<QString>("look");
    for (const QString& look : LookNames()) QTest::newRow(qPrintable(look)) << look;
  }
  void invalidEditIsRed() {
    QFETCH(QString, look);
    QVERIFY(ApplyLook(App(), look));
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* bitrate = new QComboBox;
    bitrate->setEditable(true);
    // These are the three kinds of edit the window marks; the layout gives them to window, which
    // frees them at the end of the test.
    const QList<QWidget*> widgets = {new QLineEdit, bitrate, new QSpinBox};
    for (QWidget* widget : widgets) {
      // A minimum width of 120 gives each widget a text area wide enough that its centre falls on
      // the background and not on a frame.
      widget->setMinimumWidth(120);
      layout->addWidget(widget);
    }
    window.show();
    // Waiting until the window is exposed makes grab() paint with the applied look.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (QWidget* widget : widgets) {
      const QString what = QString("%1 %2").arg(look, widget->metaObject()->className());
      const QColor normal = Painted(widget);
      QVERIFY2(!IsRed(normal), qPrintable(what));
      widget->setProperty("invalid", true);
      const QColor red = Painted(widget);
      QVERIFY2(IsRed(red), qPrintable(what + " " + red.name()));
      const QWidget* text =
          widget->findChild<QLineEdit*>() ? widget->findChild<QLineEdit*>() : widget;
      // The text colour is taken from the inner edit where there is one, the widget that actually
      // draws the text over the sampled red.
      QVERIFY2(ContrastRatio(text->palette().color(QPalette::Text), red) >= 4.5, qPrintable(what));
      widget->setProperty("invalid", false);
      // The normal colour must return exactly, so clearing the property has to undo everything
      // that setting it did.
      QCOMPARE(Painted(widget), normal);
    }
    // A look chosen while an edit is red keeps it red.
    widgets[0]->setProperty("invalid", true);
    // The other look is chosen to differ from the one under test: "Light" unless that is the
    // current look, then "Carbon".
    QVERIFY(ApplyLook(App(), look == "Light" ? "Carbon" : "Light"));
    QVERIFY(IsRed(Painted(widgets[0])));
  }

  void icons_data() {
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QSize>("size");
    // Five icons are checked square at 16 and 48 px; "routing" is checked only at its tall 16×48
    // size.
    for (const char* icon : {"orvanet", "directory-manual", "directory-found", "add", "remove"}) {
      for (const int side : {16, 48}) {
        QTest::addRow("%s %d", icon, side) << QString(icon) << QSize(side, side);
      }
    }
    QTest::newRow("routing") << "routing" << QSize(16, 48);
  }
  void icons() {
    QFETCH(QString, icon);
    QFETCH(QSize, size);
    const QString path = ":/orvanet/icons/" + icon + ".svg";
    QVERIFY(QFile::exists(path));
    const QIcon qicon(path);
    QVERIFY(!qicon.isNull());
    // A device pixel ratio of 1.0 makes the pixmap exactly the requested size on any screen.
    const QImage image = qicon.pixmap(size, 1.0).toImage();
    QCOMPARE(image.size(), size);
    // Drawn, not blank, and not a filled rectangle: some pixels opaque, some clear.
    int opaque = 0, clear = 0;
    for (int y = 0; y < size.height(); ++y) {
      for (int x = 0; x < size.width(); ++x) {
        const int alpha = image.pixelColor(x, y).alpha();
        // Alpha above 200 counts as opaque and below 20 as clear; anti-aliased edges in between
        // count as neither.
        opaque += alpha > 200;
        clear += alpha < 20;
      }
    }
    // A tenth of the area, by integer division: 25 for 16×16, 230 for 48×48, 76 for 16×48.
    const int tenth = size.width() * size.height() / 10;
    QVERIFY2(opaque >= tenth, qPrintable(QString::number(opaque)));
    QVERIFY2(clear >= tenth, qPrintable(QString::number(clear)));
  }

  void desktopFileValidates() {
    QFile file(ORVANET_DESKTOP_FILE);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString entry = QString::fromUtf8(file.readAll());
    // Each entry includes its newline, so a key with anything after its value on the same line
    // does not match.
    for (const char* line :
         {"Exec=orvanet\n", "Icon=orvanet\n", "GenericName=Network MIDI configuration\n"}) {
      QVERIFY2(entry.contains(line), line);
    }
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    // With no validator installed, the test is skipped, not failed.
    if (validator.isEmpty()) QSKIP("desktop-file-validate is not installed");
    QProcess process;
    process.start(validator, {"--no-hints", ORVANET_DESKTOP_FILE});
    QVERIFY(process.waitForFinished(60000));
    const QString output =
        QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    // Passing needs exit code 0 and no output at all, so warnings fail the test even when the tool
    // exits 0.
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
             qPrintable(output));
    QVERIFY2(output.trimmed().isEmpty(), qPrintable(output));
  }

private:
  // The system palette and the lower-cased style name, both recorded in initTestCase.
  QPalette systemPalette;
  QString systemStyle;
};

QTEST_MAIN(LooksTest)
#include "LooksTest.moc"
