/*
 * Builds every look of the window from the rows of Schemes. Derive expands a row's six base
 * colours into a map of named colours plus arrow and tick variants. MakePalette turns that map
 * into a QPalette, and Fill substitutes the @name tokens of the style sheets. LookState, one per
 * application, keeps the system style, palette and sheet as they were before the first look,
 * switches between them and Fusion, and restyles a widget whenever its `invalid` property changes.
 * ApplyLook resolves a name case-insensitively and hands the work to that state.
 */
#include "gui/looks/Looks.h"

#include "gui/looks/Contrast.h"

#include <QDynamicPropertyChangeEvent>
#include <QPalette>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <map>

namespace orvanet::gui {

namespace {

// Listed first by LookNames. Choosing it restores what LookState captured rather than applying a
// Scheme.
constexpr const char* SystemLook = "Windows";

// A look as a handful of base colours; everything else is derived from them.
struct Scheme {
  const char* name;
  QRgb window;     // dialog and group background
  QRgb base;       // edits, lists, tables
  QRgb text;       // every text on the three backgrounds
  QRgb button;     // buttons, tabs, headers
  QRgb accent;     // selection, focus, current tab
  QRgb accentText; // text on the accent
};

// clang-format off
constexpr Scheme Schemes[] = {
  {"Amakrits",            0x2d2a2e, 0x221f22, 0xe8e3dc, 0x3b373b, 0xd9822b, 0x1a1a1a},
  {"Amethyst Kamri",      0xece6f2, 0xfbf9fd, 0x2a1f35, 0xe0d6ea, 0x7b4fa8, 0xffffff},
  {"Aqua Graphite",       0x3a3d41, 0x2c2f33, 0xe6eaee, 0x474b50, 0x2bb3c0, 0x0d1b1e},
  {"Aqua Light Slate",    0xdfe5ea, 0xf7f9fb, 0x1d2a33, 0xcfd8df, 0x1a7f8f, 0xffffff},
  {"Auric",               0x33291c, 0x271f15, 0xf3e7cc, 0x453826, 0xe0b23a, 0x1f1706},
  {"Carbon",              0x202020, 0x161616, 0xdedede, 0x2e2e2e, 0x8cc43c, 0x0f1a05},
  {"Charcoal Dark Slate", 0x2b333c, 0x222931, 0xe1e7ee, 0x38424d, 0x7fa7c9, 0x0e1620},
  {"Cobalt XEMedia",      0x1d2b45, 0x152036, 0xe3ebf7, 0x27395a, 0x2f6bd0, 0xffffff},
  {"Cyan Dusk",           0x2a3440, 0x212a34, 0xe2eef2, 0x35424f, 0x26a6b8, 0x0b1a1d},
  {"Cyan Night",          0x141b24, 0x0d131a, 0xcfe9ef, 0x1d2731, 0x00b4cc, 0x001216},
  {"Emerald Light Slate", 0xe1e7e6, 0xf8faf9, 0x1c2b27, 0xd1dbd8, 0x1e7a50, 0xffffff},
  {"Golden Graphite",     0x333333, 0x262626, 0xececec, 0x404040, 0xd4a017, 0x1a1405},
  {"Iceberg Classico",    0xe6eef5, 0xffffff, 0x15253a, 0xd6e3ef, 0x2f6fae, 0xffffff},
  {"Lavender Classico",   0xebe7f3, 0xffffff, 0x2a2340, 0xddd6ea, 0x6c5aa8, 0xffffff},
  {"Light",               0xf3f3f3, 0xffffff, 0x1e1e1e, 0xe8e8e8, 0x0a64c8, 0xffffff},
  {"Luna",                0xece9d8, 0xffffff, 0x000000, 0xf4f3ee, 0x316ac5, 0xffffff},
  {"Metropolis UI Black", 0x111111, 0x000000, 0xffffff, 0x2b2b2b, 0x1ba1e2, 0x000000},
  {"Metropolis UI Blue",  0x1b3a66, 0x14305a, 0xffffff, 0x24497d, 0x4aa3ff, 0x06182f},
  {"Metropolis UI Dark",  0x2d2d30, 0x1e1e1e, 0xf1f1f1, 0x3e3e42, 0x007acc, 0xffffff},
  {"Metropolis UI Green", 0x133d2c, 0x0d2e21, 0xeafff4, 0x1b5038, 0x32b36b, 0x04140c},
  {"Obsidian",            0x16161a, 0x0e0e11, 0xd8d8de, 0x222228, 0x6f5bd6, 0xffffff},
  {"Ruby Graphite",       0x35353a, 0x28282c, 0xededed, 0x424248, 0xb3203a, 0xffffff},
  {"Sapphire Kamri",      0xe4e9f2, 0xfbfcfe, 0x14213d, 0xd3dcea, 0x1f4fa8, 0xffffff},
  {"Silver",              0xdcdde0, 0xf8f8f9, 0x1a1a1c, 0xcfd1d5, 0x5b6b82, 0xffffff},
  {"Slate Classico",      0xc9d1d8, 0xf4f6f8, 0x101820, 0xb9c3cc, 0x3d5a73, 0xffffff},
  {"Smokey Quartz Kamri", 0x4a4541, 0x3a3633, 0xf0e9e2, 0x57514c, 0xb08d6a, 0x1a120b},
  {"Turquoise Gray",      0x3c4245, 0x2f3437, 0xe8f0f0, 0x4a5155, 0x1abc9c, 0x05201a},
};
// clang-format on

bool IsDark(const QColor& background) {
  // Mid grey 0x808080 has a luminance of about 0.216, so it counts as light.
  return RelativeLuminance(background) < 0.18;
}

// The red of an edit whose text is not accepted: dark on dark looks, light on
// light ones and on looks whose selection is red already.
QColor InvalidBackground(const QColor& base, const QColor& accent) {
  // Saturation is on a 0..255 scale. A grey accent has hue -1, which passes the hue test, but its
  // saturation of 0 fails the first test.
  const int hue = accent.toHsv().hue();
  const bool redAccent = accent.toHsv().saturation() > 100 && (hue < 20 || hue > 335);
  // The dark red is used only on a dark base whose selection is not already red, so an invalid
  // edit never looks like selected text.
  return IsDark(base) && !redAccent ? QColor(0xa3, 0x22, 0x2a) : QColor(0xff, 0x9c, 0x9c);
}

// The text on that red.
QColor InvalidText(const QColor& background, const QColor& text) {
  // If the look's text contrasts with the invalid red by at least 4.5, it is kept; otherwise a
  // near-black text is used.
  return ContrastRatio(text, background) >= 4.5 ? text : QColor(0x1a, 0x1a, 0x1a);
}

// The colour moved towards `towards` until it stands out from `background`.
QColor Readable(QColor colour, const QColor& background, const QColor& towards) {
  // Each step moves the colour 20% of the remaining distance towards `towards`. After ten steps
  // 0.8^10 ≈ 0.11 of the gap is left, so the loop stops there even if the ratio is still below
  // 4.5.
  for (int step = 0; step < 10 && ContrastRatio(colour, background) < 4.5; ++step) {
    colour = Mix(colour, towards, 0.2);
  }
  return colour;
}

struct Colours {
  std::map<QString, QColor> named;  // by the names the style sheet uses
  std::map<QString, QString> words; // which variant of the arrow and tick marks
  // std::map::at throws std::out_of_range for a name that Derive or ApplySystem did not set.
  QColor at(const char* name) const { return named.at(QString::fromLatin1(name)); }
};

Colours Derive(const Scheme& scheme) {
  const QColor window(scheme.window), base(scheme.base), text(scheme.text);
  const QColor button(scheme.button), accent(scheme.accent);
  // Whether the window colour is dark decides the mixing weights below, so borders, handles and
  // frames keep a similar contrast on dark and light looks.
  const bool dark = IsDark(window);
  Colours c;
  auto& n = c.named;
  n["window"] = window;
  n["base"] = base;
  n["text"] = text;
  n["button"] = button;
  n["accent"] = accent;
  n["accentText"] = QColor(scheme.accentText);
  n["border"] = Mix(window, text, dark ? 0.26 : 0.32);
  n["hover"] = Mix(button, accent, 0.22);
  n["alternate"] = Mix(base, text, 0.05);
  n["tip"] = Mix(base, accent, dark ? 0.16 : 0.1);
  n["disabledText"] = Mix(text, window, 0.55);
  n["title"] = Readable(accent, window, text);
  n["link"] = Readable(accent, base, text);
  n["groove"] = Mix(window, base, 0.5);
  n["handle"] = Mix(window, text, dark ? 0.3 : 0.28);
  n["handleHover"] = Mix(window, text, dark ? 0.45 : 0.42);
  n["frame"] = Mix(base, text, dark ? 0.32 : 0.38);
  n["hoverFrame"] = Mix(base, text, dark ? 0.5 : 0.55);
  n["disabledFrame"] = Mix(window, text, 0.2);
  n["disabledAccent"] = Mix(accent, window, 0.6);
  n["invalid"] = InvalidBackground(base, accent);
  // Reads the `invalid` entry set on the line above, so these two lines must stay in this order.
  n["invalidText"] = InvalidText(n["invalid"], text);
  // lighter(135) gives a colour 35% brighter than the button, and darker(170) divides the button's
  // brightness by 1.7.
  n["light"] = dark ? button.lighter(135) : button.lighter(112);
  n["dark"] = button.darker(dark ? 170 : 140);
  n["shadow"] = dark ? QColor(Qt::black) : button.darker(260);
  // The words fill the variant part of the SVG names in LookSheet, e.g. arrow-down-@arrows.svg
  // becomes arrow-down-light.svg on a dark button.
  c.words["arrows"] = IsDark(button) ? "light" : "dark";
  c.words["invalidArrows"] = IsDark(n["invalid"]) ? "light" : "dark";
  // The tick follows the lightness of accentText, the text drawn on the accent that fills a
  // checked box.
  c.words["tick"] = IsDark(QColor(scheme.accentText)) ? "dark" : "light";
  return c;
}

QPalette MakePalette(const Colours& c) {
  QPalette p;
  // Every role gets the same colour in all three groups. The Disabled overrides after the list
  // must come last, or set() would overwrite them.
  const auto set = [&p](QPalette::ColorRole role, const QColor& colour) {
    p.setColor(QPalette::Active, role, colour);
    p.setColor(QPalette::Inactive, role, colour);
    p.setColor(QPalette::Disabled, role, colour);
  };
  set(QPalette::Window, c.at("window"));
  set(QPalette::WindowText, c.at("text"));
  set(QPalette::Base, c.at("base"));
  set(QPalette::AlternateBase, c.at("alternate"));
  set(QPalette::ToolTipBase, c.at("tip"));
  set(QPalette::ToolTipText, c.at("text"));
  set(QPalette::PlaceholderText, c.at("disabledText"));
  set(QPalette::Text, c.at("text"));
  set(QPalette::Button, c.at("button"));
  set(QPalette::ButtonText, c.at("text"));
  set(QPalette::BrightText, c.at("accent"));
  set(QPalette::Light, c.at("light"));
  set(QPalette::Midlight, Mix(c.at("button"), c.at("light"), 0.5));
  set(QPalette::Dark, c.at("dark"));
  set(QPalette::Mid, Mix(c.at("button"), c.at("dark"), 0.5));
  set(QPalette::Shadow, c.at("shadow"));
  set(QPalette::Highlight, c.at("accent"));
  set(QPalette::HighlightedText, c.at("accentText"));
  set(QPalette::Link, c.at("link"));
  set(QPalette::LinkVisited, Mix(c.at("link"), c.at("text"), 0.35));
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, c.at("disabledText"));
  }
  // Matches the `disabledAccent` of the style sheet: the accent 60% of the way to the window
  // colour.
  p.setColor(QPalette::Disabled, QPalette::Highlight, Mix(c.at("accent"), c.at("window"), 0.6));
  p.setColor(QPalette::Disabled, QPalette::HighlightedText, c.at("disabledText"));
  return p;
}

// Every look paints an edit, combo box or spin box whose `invalid` property is
// true red, the system look included.
constexpr const char* InvalidRules = R"(
QLineEdit[invalid="true"], QComboBox[invalid="true"], QAbstractSpinBox[invalid="true"] {
  background-color: @invalid; color: @invalidText; selection-background-color: @accent;
  selection-color: @accentText;
}
)";

// One style sheet for every built-in look; @name stands for a colour of Colours.
// Fonts are left alone: the window chooses the font of its lists and edits.
constexpr const char* LookSheet = R"(
QToolTip { color: @text; background-color: @tip; border: 1px solid @accent; padding: 2px 4px; }
QTabWidget::pane { border: 1px solid @border; background: @window; top: -1px; }
QTabBar::tab {
  color: @text; background: @button; border: 1px solid @border; padding: 3px 12px;
  margin-right: 2px; border-top-left-radius: 3px; border-top-right-radius: 3px;
}
QTabBar::tab:selected { background: @window; border-bottom-color: @window; border-top: 2px solid @accent; }
QTabBar::tab:!selected { margin-top: 2px; }
QTabBar::tab:hover:!selected { background: @hover; }
QGroupBox { border: 1px solid @border; border-radius: 3px; margin-top: 7px; padding-top: 3px; }
QGroupBox::title {
  subcontrol-origin: margin; subcontrol-position: top left; left: 7px; padding: 0 1px; color: @title;
}
QGroupBox::title:disabled { color: @disabledText; }
QLineEdit, QAbstractSpinBox, QComboBox {
  border: 1px solid @frame; border-radius: 2px; background: @base; padding: 1px 3px;
}
QComboBox { background: @button; padding-right: 18px; }
QComboBox:editable { background: @base; }
QLineEdit:hover, QAbstractSpinBox:hover, QComboBox:hover { border-color: @hoverFrame; }
QLineEdit:focus, QAbstractSpinBox:focus, QComboBox:focus { border-color: @accent; }
QLineEdit:disabled, QAbstractSpinBox:disabled, QComboBox:disabled {
  border-color: @disabledFrame; background: @window;
}
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right; width: 16px; border: none; }
QComboBox::down-arrow { image: url(:/orvanet/looks/arrow-down-@arrows.svg); width: 8px; height: 8px; }
QComboBox::down-arrow:disabled { image: url(:/orvanet/looks/arrow-down-grey.svg); }
QComboBox[invalid="true"]::down-arrow { image: url(:/orvanet/looks/arrow-down-@invalidArrows.svg); }
QComboBox QAbstractItemView {
  border: 1px solid @frame; background: @base; selection-background-color: @accent;
  selection-color: @accentText;
}
QAbstractSpinBox { padding-right: 16px; }
QAbstractSpinBox::up-button, QAbstractSpinBox::down-button {
  subcontrol-origin: border; width: 15px; border: none; border-left: 1px solid @frame;
  background: @button;
}
QAbstractSpinBox::up-button { subcontrol-position: top right; border-top-right-radius: 2px; }
QAbstractSpinBox::down-button { subcontrol-position: bottom right; border-bottom-right-radius: 2px; }
QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover { background: @hover; }
QAbstractSpinBox::up-arrow { image: url(:/orvanet/looks/arrow-up-@arrows.svg); width: 7px; height: 7px; }
QAbstractSpinBox::down-arrow { image: url(:/orvanet/looks/arrow-down-@arrows.svg); width: 7px; height: 7px; }
QAbstractSpinBox::up-arrow:disabled { image: url(:/orvanet/looks/arrow-up-grey.svg); }
QAbstractSpinBox::down-arrow:disabled { image: url(:/orvanet/looks/arrow-down-grey.svg); }
QCheckBox::indicator, QAbstractItemView::indicator {
  width: 11px; height: 11px; border: 1px solid @frame; border-radius: 2px; background: @base;
}
QCheckBox::indicator:hover, QAbstractItemView::indicator:hover { border-color: @accent; }
QCheckBox::indicator:checked, QAbstractItemView::indicator:checked {
  border-color: @accent; background: @accent; image: url(:/orvanet/looks/check-@tick.svg);
}
QCheckBox::indicator:disabled, QAbstractItemView::indicator:disabled {
  border-color: @disabledFrame; background: @window;
}
QCheckBox::indicator:checked:disabled, QAbstractItemView::indicator:checked:disabled {
  border-color: @disabledAccent; background: @disabledAccent;
}
QAbstractItemView { border: 1px solid @frame; border-radius: 2px; }
QHeaderView::section {
  color: @text; background: @button; border: none; border-right: 1px solid @border;
  border-bottom: 1px solid @border; padding: 1px 4px;
}
QTableView { gridline-color: @border; }
QScrollBar:vertical { background: @groove; width: 12px; margin: 0; border: none; }
QScrollBar:horizontal { background: @groove; height: 12px; margin: 0; border: none; }
QScrollBar::handle { background: @handle; border-radius: 4px; margin: 2px; }
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::handle:hover { background: @handleHover; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
)";

// Copies the text between tokens unchanged and replaces each token in turn. A name found in
// `words` becomes that word, and any other name becomes the colour's #rrggbb form. A name found in
// neither throws from named.at(). For example, "@arrows.svg" captures only "arrows", because the
// match stops at the dot.
QString Fill(const QString& sheet, const Colours& colours) {
  static const QRegularExpression token(QStringLiteral("@([A-Za-z]+)"));
  QString out;
  qsizetype done = 0;
  for (auto it = token.globalMatch(sheet); it.hasNext();) {
    const auto match = it.next();
    out += QStringView(sheet).mid(done, match.capturedStart() - done);
    const QString key = match.captured(1);
    const auto word = colours.words.find(key);
    out += word != colours.words.end() ? word->second : colours.named.at(key).name();
    done = match.capturedEnd();
  }
  // Appends the text after the last token, or the whole sheet if it contains none.
  out += QStringView(sheet).mid(done);
  return out;
}

// The system look as the application had it before the first look was
// applied, and the filter that restyles a widget when its `invalid` property
// changes. A child of the application, so it lives exactly as long.
class LookState : public QObject {
  Q_OBJECT

public:
  // Captures the style name, the palette, whether the application had set a palette, and the style
  // sheet. Of() creates this object before any look is applied, so these are the system values.
  // The filter is installed on the application so that it sees events sent to every widget.
  explicit LookState(QApplication& app)
      : QObject(&app), styleName(app.style()->name()), palette(QApplication::palette()),
        paletteWasSet(QCoreApplication::testAttribute(Qt::AA_SetPalette)),
        styleSheet(app.styleSheet()) {
    setObjectName(QStringLiteral("orvanet-look-state"));
    app.installEventFilter(this);
  }

  // The object is found by its name among the application's direct children, so every call for the
  // same application gets the same state.
  static LookState& Of(QApplication& app) {
    if (auto* state = app.findChild<LookState*>(QStringLiteral("orvanet-look-state"),
                                                Qt::FindDirectChildrenOnly)) {
      return *state;
    }
    return *new LookState(app);
  }

  void ApplySystem(QApplication& app) {
    // The system style is recreated only when a built-in look has replaced it, so choosing
    // "Windows" twice leaves the style untouched.
    if (fusion) {
      if (QStyle* style = QStyleFactory::create(styleName)) app.setStyle(style);
      fusion = false;
    }
    // If the application had not set a palette, an empty QPalette is applied instead.
    app.setPalette(paletteWasSet ? palette : QPalette());
    Colours colours;
    // The invalid colours are derived from the palette now in effect, so they suit the system's
    // own base and highlight colours.
    const QPalette now = QApplication::palette();
    const QColor invalid =
        InvalidBackground(now.color(QPalette::Base), now.color(QPalette::Highlight));
    // Only the four colours that InvalidRules names are needed, and there are no words, so Fill
    // never looks up any other entry.
    colours.named = {{"invalid", invalid},
                     {"invalidText", InvalidText(invalid, now.color(QPalette::Text))},
                     {"accent", now.color(QPalette::Highlight)},
                     {"accentText", now.color(QPalette::HighlightedText)}};
    // The sheet the application had before the first look is kept, and the invalid rules are
    // appended to it.
    app.setStyleSheet(styleSheet + Fill(QString::fromLatin1(InvalidRules), colours));
  }

  void ApplyScheme(QApplication& app, const Scheme& scheme) {
    // Fusion is created only when leaving the system look. Switching between built-in looks keeps
    // the same style object and changes only the palette and the sheet.
    if (!fusion) {
      app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
      fusion = true;
    }
    const Colours colours = Derive(scheme);
    app.setPalette(MakePalette(colours));
    // The two sheets are joined before Fill, so both are filled with the same colours in one pass.
    app.setStyleSheet(
        Fill(QString::fromLatin1(LookSheet) + QString::fromLatin1(InvalidRules), colours));
  }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only a change of the `invalid` dynamic property on a widget triggers a restyle. Returning
    // false lets the event go on to the widget.
    if (event->type() == QEvent::DynamicPropertyChange && watched->isWidgetType() &&
        static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == "invalid") {
      Restyle(static_cast<QWidget*>(watched));
    }
    return false;
  }

private:
  // Style sheet rules that test a property are matched when the widget is
  // polished; the edit inside a combo or spin box takes its colours from it.
  static void Restyle(QWidget* widget) {
    QStyle* style = widget->style();
    // Unpolishing and polishing again makes the style sheet match the property selectors against
    // the new value. update() then repaints the widget with the result.
    style->unpolish(widget);
    style->polish(widget);
    widget->update();
  }

  const QString styleName;
  const QPalette palette;
  const bool paletteWasSet;
  const QString styleSheet;
  bool fusion = false; // a built-in look has replaced the system style
};

} // namespace

QStringList LookNames() {
  QStringList names{QString::fromLatin1(SystemLook)};
  // The built-in looks follow in the order of the Schemes table.
  for (const Scheme& scheme : Schemes) names << QString::fromLatin1(scheme.name);
  return names;
}

QString CanonicalLookName(const QString& name) {
  for (const QString& known : LookNames()) {
    // For example, "carbon" or "CARBON" returns "Carbon".
    if (known.compare(name, Qt::CaseInsensitive) == 0) return known;
  }
  return {};
}

bool ApplyLook(QApplication& app, const QString& name) {
  const QString canonical = CanonicalLookName(name);
  // An unknown name returns before LookState is created, so it changes nothing.
  if (canonical.isEmpty()) return false;
  LookState& state = LookState::Of(app);
  if (canonical == QLatin1String(SystemLook)) {
    state.ApplySystem(app);
    return true;
  }
  // Each name in the table is compared, and the canonical name equals exactly one of them because
  // it came from LookNames.
  for (const Scheme& scheme : Schemes) {
    if (canonical == QLatin1String(scheme.name)) state.ApplyScheme(app, scheme);
  }
  return true;
}

} // namespace orvanet::gui

#include "Looks.moc"
