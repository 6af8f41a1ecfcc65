/*
 * Builds and runs the main configuration window for a background service reached through a
 * TServiceConnection on a named pipe. User edits go to a TGuiState, whose call sink forwards each
 * command through SendCall to the connection; service notifications go back into the state, which
 * emits the signals WireState connects to the form's slots that update widgets. Guard flags
 * (fSyncing, fCheckBoxUpdate, fRemoteRemoveUpdate, fResolveUpdate) and signal blockers keep widget
 * changes made from reported data from being sent back to the service. The constructor builds the
 * pages, then the first show fills font and style lists, starts the one-second timer and connects;
 * the timer reconnects and follows system language changes.
 */
#include "gui/MainWindow.h"

#include "common/Diag.h"
#include "common/Language.h"
#include "common/VersionInfo.h"
#include "gui/BugReportDialog.h"
#include "gui/GuiLooks.h"
#include "gui/GuiTexts.h"
#include "gui/RemotePeerDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

namespace orvanet::gui {
namespace {

// The object name is what RefreshLanguage's findChild lookup matches against the control names in
// GuiTexts, so a widget with a wrong name keeps its initial text.
template <typename W> W* Named(W* w, const char* name) {
  w->setObjectName(QString::fromLatin1(name));
  return w;
}

QPushButton* SmallButton(const QString& caption, const char* name, QWidget* parent) {
  auto* b = Named(new QPushButton(caption, parent), name);
  // A square side of at least 22 pixels, or the font height plus 8 when that is larger: a 16-pixel
  // font gives 24.
  int side = std::max(22, b->fontMetrics().height() + 8);
  b->setFixedSize(side, side);
  return b;
}

// The height of a list showing `rows` lines.
int ListHeight(QWidget* list, int rows) {
  // Each row is the font height (at least 13) plus 3, plus both frame edges and 2 spare pixels: 5
  // rows at a 15-pixel font with a 1-pixel frame give 5*18+2+2 = 94.
  return rows * (std::max(list->fontMetrics().height(), 13) + 3) +
         2 * list->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 2;
}

// Draws the directory's icon before each entry.
class TDirectoryDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;

protected:
  // The base call fills text and palette first; the decoration is then forced on for every row,
  // with the icon picked by the model's ManualRole flag.
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->features |= QStyleOptionViewItem::HasDecoration;
    option->icon = DirectoryIcon(index.data(ManualRole).toBool());
    option->decorationSize = QSize(15, 13);
  }
};

// Rows of inactive participants in grey; active ones in the text colour.
class TParticipantDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;

protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // Inactive rows borrow the palette's disabled text colour, so the grey follows the current
    // style.
    if (!index.data(ActiveRole).toBool()) {
      QColor grey = option->palette.color(QPalette::Disabled, QPalette::Text);
      option->palette.setColor(QPalette::Text, grey);
    }
  }
};

// The routing picture: an arrow into the session icon at the input list's
// height, one out of it at the output list's.
QPixmap RoutingPixmap(const QColor& colour) {
  // 16 by 48 pixels, the same fixed size the routing label gets in BuildSetupPage.
  QPixmap pm(16, 48);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colour, 2));
  p.setBrush(colour);
  auto arrow = [&](qreal y, bool right) {
    p.drawLine(QPointF(1, y), QPointF(14, y));
    // A right-pointing head has its tip at x 15 and base at 10; a left-pointing one has its tip at
    // x 1 and base at 6, so each head sits at the end the arrow points to.
    qreal tip = right ? 15 : 1, back = right ? 10 : 6;
    QPolygonF head{QPointF(tip, y), QPointF(back, y - 4), QPointF(back, y + 4)};
    p.drawPolygon(head);
  };
  arrow(12, true);  // into the session
  arrow(36, false); // out of it
  return pm;
}

void SetInvalid(QWidget* w, bool invalid) {
  // The dynamic property remembers the current state, so calls that change nothing skip the
  // style-sheet reset and the restyle it causes.
  if (w->property("invalid").toBool() == invalid) return;
  w->setProperty("invalid", invalid);
  w->setStyleSheet(invalid ? QStringLiteral("background-color: #ff4040; color: black;")
                           : QString());
}

// Negative values clear the selection and values past the end select the last item: 7 in a
// three-item box selects index 2.
void SelectClamped(QComboBox* box, int value) {
  QSignalBlocker block(box);
  box->setCurrentIndex(value < 0 ? -1 : std::min(value, box->count() - 1));
}

void ReplaceItems(QComboBox* box, const QStringList& items) {
  QSignalBlocker block(box);
  // The index survives the refill because the new items are the same list in another language.
  int index = box->currentIndex();
  box->clear();
  box->addItems(items);
  box->setCurrentIndex(index);
}

} // namespace

// Returns nothing when the version resource is unreadable or has no translations; otherwise the
// file version as text and four string fields, in the member order of tProgramInfo.
std::optional<tProgramInfo> ReadProgramInfo(const QString& path) {
  TVersionInfo v(path.toStdString());
  if (!v.Valid() || v.TranslationCount() == 0) return std::nullopt;
  auto q = [&](const char* key) { return QString::fromStdString(v.DoGetString(key)); };
  return tProgramInfo{QString::fromStdString(TVersionInfo::VersionToString2(v.FileVersion())),
                      q("ProductName"), q("CompanyName"), q("FileDescription"),
                      q("LegalCopyright")};
}

TOrvanetForm::TOrvanetForm(const tProgramInfo& info, const std::string& pipeName, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      fInfo(info), fConnection(std::make_unique<TServiceConnection>(pipeName)),
      fSettings(info.Manufacturer, info.ProductName), fSessionModel(fState),
      fParticipantModel(fState), fDirectoryModel(fState) {
  setObjectName(QStringLiteral("OrvanetForm"));
  setWindowTitle(fInfo.ProductName);
  // Captured before any user font is applied, so ApplyUserFont can map DEFAULT_FONT_NAME back to
  // the application's own family.
  fDefaultFamily = QApplication::font().family();
  connect(fConnection.get(), &TServiceConnection::notification, this,
          &TOrvanetForm::OnNotification);
  connect(fConnection.get(), &TServiceConnection::disconnected, this, &TOrvanetForm::OnDisconnect);
  // Every command the state wants sent goes through SendCall, which picks the timeout.
  fState.SetCallSink(
      [this](uint32_t commandId, const tPipeStream& params) { SendCall(commandId, params); });

  PageControl = Named(new QTabWidget(this), "PageControl");
  SetupTabSheet = Named(new QWidget, "SetupTabSheet");
  AdvancedTabSheet = Named(new QWidget, "AdvancedTabSheet");
  AboutTabSheet = Named(new QWidget, "AboutTabSheet");
  // English placeholders; RefreshLanguage replaces the tab texts through the Tab rows of GuiTexts.
  PageControl->addTab(SetupTabSheet, QStringLiteral("Setup"));
  PageControl->addTab(AdvancedTabSheet, QStringLiteral("Advanced"));
  PageControl->addTab(AboutTabSheet, QStringLiteral("About"));
  BuildSetupPage(SetupTabSheet);
  BuildAdvancedPage(AdvancedTabSheet);
  BuildAboutPage(AboutTabSheet);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(PageControl);
  // Fixed at what the captions need, in any language and font.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // One dialog, created once and reused by both AddPeerClicked and EditPeer.
  fRemotePeer = new TRemotePeerForm(this);
  // Must follow the page builders, since it connects to the views' selection models and the
  // widgets' signals.
  WireState();
  Timer1.setInterval(1000);
  connect(&Timer1, &QTimer::timeout, this, &TOrvanetForm::OnTimer);

  // Passing false skips the participant header; ReadGuiSettings then sets any saved language, and
  // FirstShow refreshes the texts again with it.
  RefreshLanguage(false);
  ReadGuiSettings();
}

// Stops the timer and drops the connection first, so no tick or connection signal reaches slots
// while members are being destroyed.
TOrvanetForm::~TOrvanetForm() {
  Timer1.stop();
  fConnection.reset();
}

// ---------------------------------------------------------------- building

void TOrvanetForm::BuildSetupPage(QWidget* page) {
  auto* sessions = Named(new QGroupBox(page), "SessionListGroupBox");
  SessionsListBox = Named(new QListView(sessions), "SessionsListBox");
  SessionsListBox->setModel(&fSessionModel);
  SessionsListBox->setEditTriggers(QAbstractItemView::NoEditTriggers);
  SessionsListBox->setSelectionMode(QAbstractItemView::SingleSelection);
  SessionsListBox->setMinimumWidth(150);
  SessionsListBox->setFixedHeight(ListHeight(SessionsListBox, 5));
  AddSessionButton = SmallButton(QStringLiteral("+"), "AddSessionButton", sessions);
  RemoveSessionButton = SmallButton(QStringLiteral("-"), "RemoveSessionButton", sessions);
  RemoveSessionButton->setEnabled(false);
  auto* sl = new QGridLayout(sessions);
  sl->addWidget(SessionsListBox, 0, 0, 3, 1);
  sl->addWidget(AddSessionButton, 0, 1);
  sl->addWidget(RemoveSessionButton, 1, 1);
  sl->setRowStretch(2, 1);

  auto* directory = Named(new QGroupBox(page), "DirectoryGroupBox");
  DirectoryListBox = Named(new QListView(directory), "DirectoryListBox");
  DirectoryListBox->setModel(&fDirectoryModel);
  DirectoryListBox->setItemDelegate(new TDirectoryDelegate(DirectoryListBox));
  DirectoryListBox->setEditTriggers(QAbstractItemView::NoEditTriggers);
  DirectoryListBox->setSelectionMode(QAbstractItemView::SingleSelection);
  DirectoryListBox->setToolTip(QStringLiteral(" "));
  DirectoryListBox->setFixedHeight(ListHeight(DirectoryListBox, 6));
  AddPeerButton = SmallButton(QStringLiteral("+"), "AddPeerButton", directory);
  RemovePeerButton = SmallButton(QStringLiteral("-"), "RemovePeerButton", directory);
  ConnectButton = Named(new QPushButton(directory), "ConnectButton");
  RemovePeerButton->setEnabled(false);
  ConnectButton->setEnabled(false);
  auto* dl = new QGridLayout(directory);
  dl->addWidget(DirectoryListBox, 0, 0, 3, 1);
  dl->addWidget(AddPeerButton, 0, 1);
  dl->addWidget(RemovePeerButton, 1, 1);
  dl->setRowStretch(2, 1);
  dl->addWidget(ConnectButton, 3, 0, 1, 2, Qt::AlignRight);

  auto* policy = Named(new QGroupBox(page), "NetworkPolicyGroupBox");
  NetworkRightsComboBox = Named(new QComboBox(policy), "NetworkRightsComboBox");
  NetworkRightsComboBox->addItems(PolicyItems());
  // Shows nothing until the service reports its policy.
  NetworkRightsComboBox->setCurrentIndex(-1);
  (new QVBoxLayout(policy))->addWidget(NetworkRightsComboBox);

  SessionGroupBox = Named(new QGroupBox(QStringLiteral(" Session "), page), "SessionGroupBox");
  SessionGroupBox->setEnabled(false);
  EnableCheckBox = Named(new QCheckBox(SessionGroupBox), "EnableCheckBox");
  PortLabel = Named(new QLabel(QStringLiteral("Port:"), SessionGroupBox), "PortLabel");
  PortEdit = Named(new QLineEdit(SessionGroupBox), "PortEdit");
  // Wide enough for six digits plus 16 pixels of frame and margin.
  PortEdit->setMaximumWidth(PortEdit->fontMetrics().horizontalAdvance(QStringLiteral("000000")) +
                            16);
  LocalNameLabel = Named(new QLabel(SessionGroupBox), "LocalNameLabel");
  LocalNameEdit = Named(new QLineEdit(SessionGroupBox), "LocalNameEdit");
  LocalNameEdit->setMaxLength(25);
  LocalNameEdit->setToolTip(QStringLiteral("Local MIDI port-name"));
  BJNameLabel = Named(new QLabel(SessionGroupBox), "BJNameLabel");
  BonjourNameEdit = Named(new QLineEdit(SessionGroupBox), "BonjourNameEdit");
  BonjourNameEdit->setToolTip(QStringLiteral("Remote MIDI port-name"));
  auto* participants = Named(new QLabel(SessionGroupBox), "ParticipantsLabel");
  ParticipantStringGrid = Named(new QTableView(SessionGroupBox), "ParticipantStringGrid");
  ParticipantStringGrid->setModel(&fParticipantModel);
  ParticipantStringGrid->setItemDelegate(new TParticipantDelegate(ParticipantStringGrid));
  ParticipantStringGrid->verticalHeader()->hide();
  ParticipantStringGrid->setShowGrid(false);
  ParticipantStringGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  ParticipantStringGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  ParticipantStringGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ParticipantStringGrid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ParticipantStringGrid->setWordWrap(false);
  ParticipantStringGrid->horizontalHeader()->setHighlightSections(false);
  ParticipantStringGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // Column widths grow with the font's average character width but keep pixel minimums: at 7
  // pixels a character, column 0 is max(132,140)=140, column 1 max(72,84)=84, and the grid is at
  // least 264 wide.
  int em = ParticipantStringGrid->fontMetrics().averageCharWidth();
  ParticipantStringGrid->setColumnWidth(0, std::max(132, em * 20));
  ParticipantStringGrid->setColumnWidth(1, std::max(72, em * 12));
  ParticipantStringGrid->horizontalHeader()->setStretchLastSection(true);
  ParticipantStringGrid->verticalHeader()->setDefaultSectionSize(
      ParticipantStringGrid->fontMetrics().height() + 4);
  ParticipantStringGrid->setMinimumWidth(std::max(132, em * 20) + std::max(72, em * 12) + 40);
  // Five rows of font height plus 4, plus 4 for the frame.
  ParticipantStringGrid->setFixedHeight((ParticipantStringGrid->fontMetrics().height() + 4) * 5 +
                                        4);
  DisconnectButton = Named(new QPushButton(SessionGroupBox), "DisconnectButton");
  DisconnectButton->setEnabled(false);
  AddressLabel = Named(new QLabel(SessionGroupBox), "AddressLabel");
  IpAddressesLabel = Named(new QLabel(SessionGroupBox), "IpAddressesLabel");
  // One address a line: an IPv6 address broken at a colon would read as two.
  IpAddressesLabel->setWordWrap(false);
  IpAddressesLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  IpAddressesLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  IpAddressesLabel->setMinimumHeight(64);
  // SetSessionEditable hides these two labels; keeping their size while hidden stops the
  // fixed-size window from changing shape when a session is enabled or disabled.
  for (QWidget* w :
       {static_cast<QWidget*>(AddressLabel), static_cast<QWidget*>(IpAddressesLabel)}) {
    QSizePolicy sp = w->sizePolicy();
    sp.setRetainSizeWhenHidden(true);
    w->setSizePolicy(sp);
  }
  LiveRoutingsLabel =
      Named(new QLabel(QStringLiteral("Live routings"), SessionGroupBox), "LiveRoutingsLabel");
  LiveRoutingsLabel->setAlignment(Qt::AlignCenter);
  LiveRoutingsLabel->setWordWrap(true);
  MidiInDevsComboBox = Named(new QComboBox(SessionGroupBox), "MidiInDevsComboBox");
  MidiInDevsComboBox->setToolTip(QStringLiteral("MIDI-in-ports"));
  MidiOutDevsComboBox = Named(new QComboBox(SessionGroupBox), "MidiOutDevsComboBox");
  MidiOutDevsComboBox->setToolTip(QStringLiteral("MIDI-out-ports"));
  for (QComboBox* c : {MidiInDevsComboBox, MidiOutDevsComboBox}) {
    c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    c->setMinimumContentsLength(10);
  }
  auto* routing = Named(new QLabel(SessionGroupBox), "RoutingImage");
  // The arrow colour is taken from the palette once, when the page is built.
  routing->setPixmap(RoutingPixmap(palette().color(QPalette::WindowText)));
  routing->setFixedSize(16, 48);
  IconImage = Named(new QLabel(SessionGroupBox), "IconImage");
  IconImage->setFixedSize(48, 48);

  auto* g = new QGridLayout(SessionGroupBox);
  g->setVerticalSpacing(4);
  auto* top = new QHBoxLayout;
  top->addWidget(EnableCheckBox);
  top->addStretch(1);
  top->addWidget(PortLabel);
  top->addWidget(PortEdit);
  g->addLayout(top, 0, 0, 1, 2);
  g->addWidget(LocalNameLabel, 1, 0);
  g->addWidget(LocalNameEdit, 1, 1);
  g->addWidget(BJNameLabel, 2, 0);
  g->addWidget(BonjourNameEdit, 2, 1);
  g->addWidget(participants, 3, 0, 1, 2);
  g->addWidget(ParticipantStringGrid, 4, 0, 1, 2);
  g->addWidget(DisconnectButton, 5, 0, 1, 2, Qt::AlignRight);
  auto* bottom = new QHBoxLayout;
  auto* address = new QVBoxLayout;
  address->addWidget(AddressLabel);
  address->addWidget(IpAddressesLabel, 1);
  bottom->addLayout(address, 1);
  auto* ports = new QVBoxLayout;
  ports->addWidget(LiveRoutingsLabel);
  ports->addWidget(MidiInDevsComboBox);
  ports->addWidget(MidiOutDevsComboBox);
  bottom->addLayout(ports);
  bottom->addWidget(routing, 0, Qt::AlignBottom);
  bottom->addWidget(IconImage, 0, Qt::AlignBottom);
  g->addLayout(bottom, 6, 0, 1, 2);
  g->setRowStretch(7, 1);

  auto* left = new QVBoxLayout;
  left->addWidget(sessions);
  left->addWidget(directory);
  left->addWidget(policy);
  auto* pageLayout = new QHBoxLayout(page);
  pageLayout->addLayout(left, 1);
  pageLayout->addWidget(SessionGroupBox, 1);
}

void TOrvanetForm::BuildAdvancedPage(QWidget* page) {
  auto* presentation = Named(new QGroupBox(page), "PresentationGroupBox");
  FontComboBox = Named(new QComboBox(presentation), "FontComboBox");
  LanguageComboBox = Named(new QComboBox(presentation), "LanguageComboBox");
  StyleComboBox = Named(new QComboBox(presentation), "StyleComboBox");
  LanguageComboBox->addItems(LanguageItems());
  for (QComboBox* c : {FontComboBox, StyleComboBox}) {
    c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    c->setMinimumContentsLength(16);
  }
  auto* pl = new QFormLayout(presentation);
  pl->addRow(Named(new QLabel(presentation), "FontLabel"), FontComboBox);
  pl->addRow(Named(new QLabel(presentation), "LanguageLabel"), LanguageComboBox);
  pl->addRow(Named(new QLabel(presentation), "StyleLabel"), StyleComboBox);

  ProtocolGroupBox = Named(new QGroupBox(page), "ProtocolGroupBox");
  RemoteRemoveCheckBox = Named(new QCheckBox(ProtocolGroupBox), "RemoteRemoveCheckBox");
  (new QVBoxLayout(ProtocolGroupBox))->addWidget(RemoteRemoveCheckBox);

  DiagGroupBox = Named(new QGroupBox(page), "DiagGroupBox");
  DiagnosticsComboBox = Named(new QComboBox(DiagGroupBox), "DiagnosticsComboBox");
  DiagnosticsComboBox->addItems(DiagLevelItems());
  DiagnosticsComboBox->setCurrentIndex(-1);
  DiagFileEdit = Named(new QLineEdit(DiagGroupBox), "DiagFileEdit");
  auto* dl = new QFormLayout(DiagGroupBox);
  dl->addRow(Named(new QLabel(DiagGroupBox), "DiagInfoLabel"), DiagnosticsComboBox);
  dl->addRow(Named(new QLabel(DiagGroupBox), "FilenameLabel"), DiagFileEdit);

  auto* bonjour =
      Named(new QGroupBox(QStringLiteral(" Bonjour / lightweight mDNS "), page), "BonjourGroupBox");
  BonjourVersionLabel =
      Named(new QLabel(QStringLiteral("Version: ???"), bonjour), "BonjourVersionLabel");
  BonjourVersionLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  (new QVBoxLayout(bonjour))->addWidget(BonjourVersionLabel);

  ResolveGroupBox = Named(new QGroupBox(page), "ResolveGroupBox");
  ResolveExternalCheckBox = Named(new QCheckBox(ResolveGroupBox), "ResolveExternalCheckBox");
  ResolveURLEdit = Named(new QLineEdit(ResolveGroupBox), "ResolveURLEdit");
  ResolveRegExpEdit = Named(new QLineEdit(ResolveGroupBox), "ResolveRegExpEdit");
  ResolveExternalSpinEdit = Named(new QSpinBox(ResolveGroupBox), "ResolveExternalSpinEdit");
  // Seconds between resolves, 60 to 65000; 60 is shown until the service reports.
  ResolveExternalSpinEdit->setRange(60, 65000);
  ResolveExternalSpinEdit->setValue(60);
  auto* rl = new QGridLayout(ResolveGroupBox);
  rl->addWidget(ResolveExternalCheckBox, 0, 0, 1, 3);
  rl->addWidget(Named(new QLabel(QStringLiteral("URL:"), ResolveGroupBox), "UrlLabel"), 1, 0);
  rl->addWidget(ResolveURLEdit, 1, 1, 1, 2);
  rl->addWidget(Named(new QLabel(QStringLiteral("RegExp:"), ResolveGroupBox), "RegExLabel"), 2, 0);
  rl->addWidget(ResolveRegExpEdit, 2, 1, 1, 2);
  rl->addWidget(Named(new QLabel(ResolveGroupBox), "IntervalLabel"), 3, 0);
  rl->addWidget(ResolveExternalSpinEdit, 3, 1);
  rl->addWidget(Named(new QLabel(ResolveGroupBox), "SecondsLabel"), 3, 2);
  rl->setColumnStretch(2, 1);

  VirtualPortGroupBox = Named(new QGroupBox(page), "VirtualPortGroupBox");
  VMModeComboBox = Named(new QComboBox(VirtualPortGroupBox), "VMModeComboBox");
  VMModeComboBox->addItems(CreationModeItems());
  VMModeComboBox->setCurrentIndex(0);
  VMModeComboBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  VMModeComboBox->setMinimumContentsLength(22);
  VMBitrateComboBox = Named(new QComboBox(VirtualPortGroupBox), "VMBitrateComboBox");
  // Typed values are never added as items; editTextChanged validates each change instead.
  VMBitrateComboBox->setEditable(true);
  VMBitrateComboBox->setInsertPolicy(QComboBox::NoInsert);
  VMBitrateComboBox->addItems(BitrateItems());
  VMBitrateComboBox->setCurrentText(QStringLiteral("31250"));
  SysexSpinEdit = Named(new QSpinBox(VirtualPortGroupBox), "SysexSpinEdit");
  // The same 8 to 512 range that OnSettingReported clamps reported sizes into.
  SysexSpinEdit->setRange(8, 512);
  SysexSpinEdit->setValue(128);
  VMVersionLabel = Named(new QLabel(VirtualPortGroupBox), "VMVersionLabel");
  // Placeholder until the service reports its path.
  VMDLLPathLabel = Named(new QLabel(QStringLiteral("???"), VirtualPortGroupBox), "VMDLLPathLabel");
  VMDLLPathLabel->setWordWrap(true);
  VMDLLPathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* vl = new QGridLayout(VirtualPortGroupBox);
  vl->addWidget(Named(new QLabel(VirtualPortGroupBox), "CreationModeLabel"), 0, 0, 1, 3);
  vl->addWidget(VMModeComboBox, 1, 0, 1, 3);
  vl->addWidget(Named(new QLabel(VirtualPortGroupBox), "BitrateLabel"), 2, 0);
  vl->addWidget(VMBitrateComboBox, 2, 1, 1, 2);
  vl->addWidget(Named(new QLabel(VirtualPortGroupBox), "SysexLabel"), 3, 0);
  vl->addWidget(SysexSpinEdit, 3, 1);
  vl->addWidget(Named(new QLabel(QStringLiteral("Kilobyte"), VirtualPortGroupBox), "Sysex2Label"),
                3, 2);
  vl->addWidget(VMVersionLabel, 4, 0, 1, 3);
  vl->addWidget(VMDLLPathLabel, 5, 0, 1, 3);

  auto* left = new QVBoxLayout;
  left->addWidget(presentation);
  left->addWidget(ProtocolGroupBox);
  left->addWidget(DiagGroupBox);
  left->addStretch(1);
  auto* right = new QVBoxLayout;
  right->addWidget(ResolveGroupBox);
  right->addWidget(VirtualPortGroupBox);
  right->addWidget(bonjour);
  right->addStretch(1);
  auto* layout = new QHBoxLayout(page);
  layout->addLayout(left, 1);
  layout->addLayout(right, 1);
}

void TOrvanetForm::BuildAboutPage(QWidget* page) {
  NameVersionLabel = Named(new QLabel(page), "NameVersionLabel");
  QFont big = NameVersionLabel->font();
  big.setPixelSize(21);
  NameVersionLabel->setFont(big);
  NameVersionLabel->setAlignment(Qt::AlignCenter);
  CopyrightLabel = Named(new QLabel(page), "CopyrightLabel");
  QFont bold = CopyrightLabel->font();
  bold.setBold(true);
  CopyrightLabel->setFont(bold);
  CopyrightLabel->setAlignment(Qt::AlignCenter);
  ProductImage = Named(new QLabel(page), "ProductImage");
  ProductImage->setFixedSize(48, 48);
  auto* layout = new QVBoxLayout(page);
  layout->addStretch(2);
  layout->addWidget(ProductImage, 0, Qt::AlignHCenter);
  layout->addSpacing(12);
  layout->addWidget(NameVersionLabel);
  layout->addWidget(CopyrightLabel);
  layout->addStretch(3);
}

// ---------------------------------------------------------------- wiring

void TOrvanetForm::WireState() {
  // After the list is rebuilt, the state's selected row is put back into the view without echoing
  // it.
  connect(&fState, &TGuiState::sessionListChanged, this,
          [this] { SelectInView(SessionsListBox, fState.SelectedSession()); });
  connect(&fState, &TGuiState::sessionChecked, this, &TOrvanetForm::OnSessionChecked);
  connect(&fState, &TGuiState::sessionSelected, this, &TOrvanetForm::OnSessionSelected);
  connect(&fState, &TGuiState::sessionDetails, this, &TOrvanetForm::ShowSessionDetails);
  connect(&fState, &TGuiState::sessionAddresses, this, &TOrvanetForm::ShowSessionAddresses);
  connect(&fState, &TGuiState::participantsChanged, this, &TOrvanetForm::OnParticipantsChanged);
  connect(&fState, &TGuiState::directoryChanged, this, &TOrvanetForm::OnDirectoryChanged);
  connect(&fState, &TGuiState::settingReported, this, &TOrvanetForm::OnSettingReported);
  connect(&fState, &TGuiState::languageReported, this, &TOrvanetForm::OnLanguageReported);
  connect(&fState, &TGuiState::userMessage, this, &TOrvanetForm::OnUserMessage);
  connect(&fState, &TGuiState::bugReport, this, &TOrvanetForm::OnBugReport);

  // Setup page
  connect(SessionsListBox->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (fSyncing) return;
    auto rows = SessionsListBox->selectionModel()->selectedRows();
    fState.SelectSession(rows.isEmpty() ? -1 : rows.first().row());
  });
  connect(AddSessionButton, &QPushButton::clicked, &fState, &TGuiState::AddSession);
  connect(RemoveSessionButton, &QPushButton::clicked, &fState, &TGuiState::RemoveSelectedSession);
  connect(EnableCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
    // fCheckBoxUpdate is set while OnSessionChecked mirrors a reported state, so only the user's
    // clicks become control commands.
    if (!fCheckBoxUpdate) fState.SessionControl(fState.SelectedSession(), checked);
  });
  connect(PortEdit, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Only colours the edit red while typing; the value is sent on focus-out, and only when a
    // session is selected and ParsePort rejects the text.
    SetInvalid(PortEdit, fState.Selected() && ParsePort(text) < 0);
  });
  for (QLineEdit* e : {PortEdit, LocalNameEdit, BonjourNameEdit, DiagFileEdit, ResolveURLEdit,
                       ResolveRegExpEdit}) {
    // Focus-out on these edits is caught in eventFilter, where each sends its value.
    e->installEventFilter(this);
    // Return leaves the edit, which is what sends its value.
    connect(e, &QLineEdit::returnPressed, e, [e] { e->clearFocus(); });
  }
  // activated fires only on a user choice, so FillPortList's refills never reach the state.
  connect(MidiInDevsComboBox, &QComboBox::activated, &fState, &TGuiState::MidiInChosen);
  connect(MidiOutDevsComboBox, &QComboBox::activated, &fState, &TGuiState::MidiOutChosen);
  connect(ParticipantStringGrid->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] {
            if (fSyncing) return;
            auto rows = ParticipantStringGrid->selectionModel()->selectedRows();
            fState.SelectParticipantRow(rows.isEmpty() ? -1 : rows.first().row());
            // The button state depends on the participant just selected.
            DisconnectButton->setEnabled(fState.CanDisconnect());
          });
  connect(DisconnectButton, &QPushButton::clicked, &fState, &TGuiState::DisconnectSelected);
  connect(DirectoryListBox->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (fSyncing) return;
    auto rows = DirectoryListBox->selectionModel()->selectedRows();
    fState.SelectDirectoryRow(rows.isEmpty() ? -1 : rows.first().row());
    UpdateDirectoryButtons();
  });
  // Double-click edits the selected peer; EditPeer ignores entries that are not manual.
  connect(DirectoryListBox, &QListView::doubleClicked, this, &TOrvanetForm::EditPeer);
  connect(AddPeerButton, &QPushButton::clicked, this, &TOrvanetForm::AddPeerClicked);
  connect(RemovePeerButton, &QPushButton::clicked, &fState, &TGuiState::RemoveSelectedPeer);
  connect(ConnectButton, &QPushButton::clicked, &fState, &TGuiState::ConnectSelected);
  connect(NetworkRightsComboBox, &QComboBox::activated, &fState, &TGuiState::PolicyChosen);

  // Advanced page
  connect(RemoteRemoveCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
    // Suppressed while OnSettingReported sets the box from the service.
    if (!fRemoteRemoveUpdate) fState.RemoteRemoveClicked(checked);
  });
  connect(DiagnosticsComboBox, &QComboBox::activated, &fState, &TGuiState::DiagLevelChosen);
  // The checkbox and the spin box each send the whole resolve group; the two text edits send it on
  // focus-out.
  connect(ResolveExternalCheckBox, &QCheckBox::toggled, this, &TOrvanetForm::SendResolve);
  connect(ResolveExternalSpinEdit, &QSpinBox::valueChanged, this, &TOrvanetForm::SendResolve);
  connect(VMModeComboBox, &QComboBox::activated, &fState, &TGuiState::VMModeChosen);
  connect(VMBitrateComboBox, &QComboBox::editTextChanged, this, [this](const QString& text) {
    // Validated on every keystroke; the box stays red while BitrateTextChanged rejects the text.
    SetInvalid(VMBitrateComboBox, !fState.BitrateTextChanged(text));
  });
  connect(SysexSpinEdit, &QSpinBox::valueChanged, &fState, &TGuiState::SysexChanged);
  connect(LanguageComboBox, &QComboBox::activated, this, &TOrvanetForm::OnLanguageChosen);
  connect(StyleComboBox, &QComboBox::activated, this, &TOrvanetForm::OnStyleChosen);
  connect(FontComboBox, &QComboBox::activated, this, [this](int index) {
    // ApplyUserFont updates CustomFont, which is then saved.
    ApplyUserFont(FontComboBox->itemText(index));
    fSettings.WriteFont(CustomFont);
  });
}

bool TOrvanetForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut) {
    // Each edit's text goes to its own state method; the two resolve edits share SendResolve.
    if (watched == PortEdit)
      fState.PortEditExit(PortEdit->text());
    else if (watched == LocalNameEdit)
      fState.LocalNameExit(LocalNameEdit->text());
    else if (watched == BonjourNameEdit)
      fState.BonjourNameExit(BonjourNameEdit->text());
    else if (watched == DiagFileEdit)
      fState.DiagFileExit(DiagFileEdit->text());
    else if (watched == ResolveURLEdit || watched == ResolveRegExpEdit)
      SendResolve();
  }
  // Passes the event on, so focus-out is still handled normally after the value is sent.
  return QWidget::eventFilter(watched, event);
}

void TOrvanetForm::SendCall(uint32_t commandId, const tPipeStream& params) {
  // The GetMDNSType command gets its own CONTROL_TIMEOUT_MDNSTYPE; all others use CONTROL_TIMEOUT.
  fConnection->Call(commandId, params, nullptr,
                    commandId == ctl::GetMDNSType::CommandId ? CONTROL_TIMEOUT_MDNSTYPE
                                                             : CONTROL_TIMEOUT);
}

void TOrvanetForm::SendResolve() {
  // Skipped while OnSettingReported fills the fields, as each setter there would otherwise send a
  // half-updated group.
  if (fResolveUpdate) return;
  fState.ResolveChanged(ResolveExternalCheckBox->isChecked(), ResolveURLEdit->text(),
                        ResolveRegExpEdit->text(), ResolveExternalSpinEdit->value());
}

void TOrvanetForm::SelectInView(QListView* view, int row) {
  // The flag makes the selectionChanged handlers return early; rows outside the model clear the
  // selection.
  fSyncing = true;
  if (row >= 0 && row < view->model()->rowCount())
    view->setCurrentIndex(view->model()->index(row, 0));
  else
    view->selectionModel()->clear();
  fSyncing = false;
}

void TOrvanetForm::SelectInView(QTableView* view, int row) {
  // Same guard as the list variant, but selects the whole table row.
  fSyncing = true;
  if (row >= 0 && row < view->model()->rowCount())
    view->selectRow(row);
  else
    view->selectionModel()->clear();
  fSyncing = false;
}

// ---------------------------------------------------------------- life cycle

void TOrvanetForm::ReadGuiSettings() {
  useFont = DEFAULT_FONT_NAME;
  // useFont keeps the saved name for FirstShow's ChooseFont.
  tGuiSettingsValues v = fSettings.Read();
  useFont = v.Font;
  // Without a saved style the default look is used; an unknown name is only logged, leaving the
  // current look.
  QString look = v.Style.value_or(DEFAULT_LOOK_NAME);
  if (!SelectLook(*qApp, look)) DebugOutput("Orvanet: unknown look \"" + look.toStdString() + "\"");
  // A language is set only when one was saved.
  if (v.Language) SetLanguageOverride(*v.Language);
}

void TOrvanetForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // secondtime makes FirstShow run on the first show only, not each time the window is shown
  // again.
  if (!secondtime) {
    secondtime = true;
    FirstShow();
  }
}

void TOrvanetForm::FirstShow() {
  StyleComboBox->addItems(LookList());
  PageControl->setCurrentWidget(SetupTabSheet);
  QIcon icon = ProgramIcon();
  setWindowIcon(icon);
  NameVersionLabel->setText(fInfo.ProductName + QStringLiteral(" v") + fInfo.Version);
  CopyrightLabel->setText(fInfo.Copyright);
  ProductImage->setPixmap(icon.pixmap(48, 48));
  IconImage->setPixmap(icon.pixmap(48, 48));

  FontListNames = FontList(QFontDatabase::families());
  FontComboBox->addItems(FontListNames);
  CustomFont = DEFAULT_FONT_NAME;
  uint32_t language = LanguageOverride();
  // Overrides 0 to 2 match the LanguageItems order; anything else leaves the box empty.
  LanguageComboBox->setCurrentIndex(language <= 2 ? static_cast<int>(language) : -1);
  // MatchFixedString compares case-insensitively against the canonical name of the saved style; no
  // match gives -1.
  StyleComboBox->setCurrentIndex(StyleComboBox->findText(
      LookCanonicalName(fSettings.Read().Style.value_or(DEFAULT_LOOK_NAME)), Qt::MatchFixedString));
  // Now with any saved language in effect, and the participant header included.
  RefreshLanguage(true);
  Timer1.start();
  // ChooseFont picks from the installed families; an empty result keeps the default font, and the
  // box then shows CustomFont or nothing if that name is not listed.
  QString font = ChooseFont(useFont, FontListNames);
  if (!font.isEmpty()) ApplyUserFont(font);
  FontComboBox->setCurrentIndex(FontComboBox->findText(CustomFont, Qt::MatchFixedString));
  // Started after Timer1, so a failed first attempt is retried on the next tick.
  ConnectToService();
}

void TOrvanetForm::closeEvent(QCloseEvent* event) {
  // fClosing keeps ConnectToService from reconnecting after a disconnect during close.
  fClosing = true;
  Timer1.stop();
  fSettings.Touch();
  QWidget::closeEvent(event);
}

void TOrvanetForm::mouseDoubleClickEvent(QMouseEvent* event) {
  // Ctrl with a double-click toggles the Advanced tab's visibility and switches to it when it is
  // shown; other double-clicks go to the base class.
  if (event->modifiers() & Qt::ControlModifier) {
    int index = PageControl->indexOf(AdvancedTabSheet);
    bool show = !PageControl->isTabVisible(index);
    PageControl->setTabVisible(index, show);
    if (show) PageControl->setCurrentIndex(index);
    event->accept();
    return;
  }
  QWidget::mouseDoubleClickEvent(event);
}

// ---------------------------------------------------------------- connection

void TOrvanetForm::ConnectToService() {
  if (fClosing) return;
  // On success the mDNS type is read, and a value of 1 gives the Bonjour addon, any other value
  // the lightweight one; on failure the service-bound controls are disabled.
  if (fConnection->Connect(200)) {
    MDNSTypeValue = fConnection->GetMDNSType(MDNSTypeValue);
    SetTitleAddon(MDNSTypeValue == 1 ? AddonBonjour() : AddonLightweight());
    SetServiceControlsEnabled(true);
  } else {
    SetTitleAddon(AddonNoService());
    SetServiceControlsEnabled(false);
  }
}

void TOrvanetForm::SetTitleAddon(const QString& addon) {
  setWindowTitle(addon.isEmpty() ? fInfo.ProductName
                                 : fInfo.ProductName + QStringLiteral(": ") + addon);
  fCurrentAddon = addon;
}

void TOrvanetForm::SetServiceControlsEnabled(bool enabled) {
  // Covers the whole Setup tab and four Advanced group boxes; the Presentation and Bonjour boxes
  // stay enabled, so font, language and style work without the service.
  for (QWidget* w :
       {SetupTabSheet, static_cast<QWidget*>(DiagGroupBox), static_cast<QWidget*>(ResolveGroupBox),
        static_cast<QWidget*>(ProtocolGroupBox), static_cast<QWidget*>(VirtualPortGroupBox)})
    w->setEnabled(enabled);
}

void TOrvanetForm::OnNotification(uint32_t commandId, const QByteArray& params) {
  // The state decodes the notification and emits the signals connected in WireState.
  fState.HandleNotification(commandId, params);
}

void TOrvanetForm::OnDisconnect() {
  // State is reset first, then one reconnect is tried at once; if it fails, OnTimer retries each
  // second.
  fState.ConnectionLost();
  ConnectToService();
}

void TOrvanetForm::OnTimer() {
  if (!fConnection->Connected()) ConnectToService();
  // RefreshUserLanguage reports a changed language, and the texts follow it.
  if (RefreshUserLanguage()) RefreshLanguage(true);
}

// ---------------------------------------------------------------- sessions

void TOrvanetForm::OnSessionChecked(int index, bool checked) {
  // Guards the checkbox toggle handler while the box mirrors the reported state.
  fCheckBoxUpdate = true;
  // A negative index updates the box alone; a reported change for a session that is not selected
  // is ignored.
  if (index < 0) {
    EnableCheckBox->setChecked(checked);
    SetSessionEditable(!checked);
  } else if (index == fState.SelectedSession()) {
    EnableCheckBox->setChecked(checked);
    ShowSessionAddresses();
    // An enabled session locks its name and port fields and shows its addresses instead.
    SetSessionEditable(!checked);
  }
  fCheckBoxUpdate = false;
}

void TOrvanetForm::OnSessionSelected() {
  SelectInView(SessionsListBox, fState.SelectedSession());
  // Without a selection the fields are emptied and the session group is disabled; with one they
  // are filled and the MIDI lists rebuilt from PrepareMidi.
  const tSessionInfo* s = fState.Selected();
  if (!s) {
    PortEdit->clear();
    LocalNameEdit->clear();
    BonjourNameEdit->clear();
    MidiInDevsComboBox->setCurrentIndex(-1);
    MidiOutDevsComboBox->setCurrentIndex(-1);
  } else {
    LocalNameEdit->setText(s->LocalName);
    BonjourNameEdit->setText(s->MDNSName);
    PortEdit->setText(QString::number(s->Port));
    FillPortList(MidiInDevsComboBox, fState.PrepareMidi(false, s->MIDIIn));
    FillPortList(MidiOutDevsComboBox, fState.PrepareMidi(true, s->MIDIOut));
  }
  // A newly shown port always starts unmarked, whatever the last edit left.
  SetInvalid(PortEdit, false);
  UpdateDirectoryButtons();
  SessionGroupBox->setEnabled(s != nullptr);
  RemoveSessionButton->setEnabled(s != nullptr);
}

void TOrvanetForm::ShowSessionDetails() {
  const tSessionInfo* s = fState.Selected();
  // Refreshes only the selected session, using the choices the state already holds.
  if (!s) return;
  PortEdit->setText(QString::number(s->Port));
  LocalNameEdit->setText(s->LocalName);
  BonjourNameEdit->setText(s->MDNSName);
  ShowSessionAddresses();
  FillPortList(MidiInDevsComboBox, fState.MidiInChoice());
  FillPortList(MidiOutDevsComboBox, fState.MidiOutChoice());
}

void TOrvanetForm::ShowSessionAddresses() {
  // Carriage returns become line breaks and the ends are trimmed: "a\rb\r" shows as two lines, "a"
  // and "b".
  IpAddressesLabel->setText(fState.SelectedAddressText().replace(QChar(13), QChar('\n')).trimmed());
}

// Editable is the opposite of enabled: the name and port fields are usable only while the session
// is off, and the address labels show only while it is on.
void TOrvanetForm::SetSessionEditable(bool editable) {
  for (QWidget* w : {static_cast<QWidget*>(PortLabel), static_cast<QWidget*>(PortEdit),
                     static_cast<QWidget*>(LocalNameLabel), static_cast<QWidget*>(LocalNameEdit),
                     static_cast<QWidget*>(BJNameLabel), static_cast<QWidget*>(BonjourNameEdit),
                     static_cast<QWidget*>(LiveRoutingsLabel)})
    w->setEnabled(editable);
  AddressLabel->setVisible(!editable);
  IpAddressesLabel->setVisible(!editable);
}

void TOrvanetForm::FillPortList(QComboBox* box, const tPortChoice& choice) {
  // Blocked so the refill does not report index changes while items are replaced.
  QSignalBlocker block(box);
  box->clear();
  box->addItems(choice.Items);
  // The port the service no longer lists is drawn in the disabled text colour.
  if (choice.Unavailable >= 0) {
    box->setItemData(choice.Unavailable, palette().color(QPalette::Disabled, QPalette::Text),
                     Qt::ForegroundRole);
    box->setItemData(choice.Unavailable, true, Qt::UserRole + 1);
  }
  box->setCurrentIndex(choice.Selected);
  // A chosen port the service no longer lists reads grey in the closed list too.
  bool unavailable = choice.Selected == choice.Unavailable;
  // The property and style sheet make the closed box grey too when that port is the current one.
  box->setProperty("unavailable", unavailable);
  box->setStyleSheet(unavailable ? QStringLiteral("QComboBox { color: gray; }") : QString());
}

void TOrvanetForm::OnParticipantsChanged() {
  // Puts the state's chosen participant row back into the grid without echoing it.
  SelectInView(ParticipantStringGrid, fState.SelectedParticipantRow());
  DisconnectButton->setEnabled(fState.CanDisconnect());
}

// ---------------------------------------------------------------- directory

void TOrvanetForm::OnDirectoryChanged() {
  SelectInView(DirectoryListBox, fState.SelectedDirectoryRow());
  UpdateDirectoryButtons();
}

void TOrvanetForm::UpdateDirectoryButtons() {
  ConnectButton->setEnabled(fState.CanConnect());
  RemovePeerButton->setEnabled(fState.CanRemovePeer());
}

void TOrvanetForm::AddPeerClicked() {
  // Fields are reset so an add never starts from the last edit's values.
  fRemotePeer->Host.clear();
  fRemotePeer->Port = 0;
  fRemotePeer->PeerName.clear();
  // Removes the handler a previous open connected, so one accept runs only the current one.
  fRemotePeer->disconnect(this);
  connect(fRemotePeer, &QDialog::accepted, this, [this] {
    fState.AddManualPeer(fRemotePeer->PeerName, fRemotePeer->Host, fRemotePeer->Port);
  });
  // open is non-blocking; the result arrives through accepted.
  fRemotePeer->open();
}

void TOrvanetForm::EditPeer() {
  const TrtpSimplePeer* e = fState.SelectedEntry();
  // Only manual entries can be edited; others are left alone.
  if (!e || !e->isManual) return;
  // A copy, since the pointer may be invalid once the directory changes while the dialog is open.
  TrtpSimplePeer entry = *e;
  fRemotePeer->Port = entry.Port;
  fRemotePeer->Host = QString::fromStdString(entry.Hostname);
  fRemotePeer->PeerName = QString::fromStdString(entry.Friendlyname);
  fRemotePeer->disconnect(this);
  connect(fRemotePeer, &QDialog::accepted, this, [this, entry] {
    // Compared with the entry as it is now; it may have changed or gone meanwhile.
    TrtpSimplePeer now = entry;
    // Looks the entry up by id; if it is gone, the copy taken at open time is used.
    for (const auto& p : fState.Directory())
      if (p.id == entry.id) now = p;
    fState.EditManualPeer(now, fRemotePeer->PeerName, fRemotePeer->Host, fRemotePeer->Port);
  });
  fRemotePeer->open();
}

// ---------------------------------------------------------------- settings

void TOrvanetForm::OnSettingReported(uint32_t commandId) {
  const tServiceSettings& s = fState.Settings();
  // Each reported setting updates only its own widget; unknown command IDs are ignored.
  switch (commandId) {
  case ctl::NetworkPolicy::CommandId:
    SelectClamped(NetworkRightsComboBox, s.Policy);
    break;
  case ctl::RemoveOnRemoteDisconnect::CommandId:
    fRemoteRemoveUpdate = true;
    RemoteRemoveCheckBox->setChecked(s.RemoveOnRemoteDisconnect);
    fRemoteRemoveUpdate = false;
    break;
  case ctl::DiagLevel::CommandId:
    SelectClamped(DiagnosticsComboBox, s.DiagLevel);
    break;
  case ctl::DiagFile::CommandId:
    DiagFileEdit->setText(s.DiagFile);
    // Shows the start of a long path rather than its end.
    DiagFileEdit->setCursorPosition(0);
    break;
  case ctl::ResolveExternal::CommandId:
    // Guards SendResolve while the four fields are set one by one.
    fResolveUpdate = true;
    ResolveExternalCheckBox->setChecked(s.Resolve.Enabled);
    ResolveExternalSpinEdit->setValue(s.Resolve.Interval);
    ResolveURLEdit->setText(s.Resolve.URL);
    ResolveRegExpEdit->setText(s.Resolve.Pattern);
    ResolveURLEdit->setCursorPosition(0);
    ResolveRegExpEdit->setCursorPosition(0);
    fResolveUpdate = false;
    break;
  case ctl::VMCreationMode::CommandId:
    SelectClamped(VMModeComboBox, s.VMCreationMode);
    break;
  case ctl::VMBitrate::CommandId: {
    QSignalBlocker block(VMBitrateComboBox);
    // Blocked so the reported value is not revalidated or sent back; the red marker is then
    // cleared directly.
    VMBitrateComboBox->setEditText(QString::number(s.VMBitrate));
    SetInvalid(VMBitrateComboBox, false);
    break;
  }
  case ctl::VMSysexSize::CommandId:
    // Not blocked: the spin box sends what it now shows, clamped.
    SysexSpinEdit->setValue(static_cast<int>(std::clamp<uint32_t>(s.VMSysexSize, 8, 512)));
    break;
  case ctl::VMVersion::CommandId:
    VMVersionLabel->setText(VMVersionText(s.VMVersion));
    break;
  case ctl::VMDLLPath::CommandId:
    VMDLLPathLabel->setText(s.VMDLLPath);
    break;
  case ctl::DNSSDVersion::CommandId:
    BonjourVersionLabel->setText(QStringLiteral("Version: ") + s.BonjourVersion);
    break;
  default:
    break;
  }
}

void TOrvanetForm::OnLanguageReported(int value) {
  // Values above 2 become 2, the last of the three language items.
  int index = std::min(value, 2);
  {
    // The blocker's scope ends before the refresh, so only setting the index is silenced.
    QSignalBlocker block(LanguageComboBox);
    LanguageComboBox->setCurrentIndex(index);
  }
  // Applied and saved like a user choice, but not passed to LanguageChosen, so the report is not
  // sent back to the service.
  SetLanguageOverride(static_cast<uint32_t>(index));
  fSettings.WriteLanguage(static_cast<uint32_t>(index));
  RefreshLanguage(true);
}

void TOrvanetForm::OnLanguageChosen(int index) {
  // Nothing happens for an empty box or the language already in effect.
  if (index < 0 || static_cast<uint32_t>(index) == LanguageOverride()) return;
  SetLanguageOverride(static_cast<uint32_t>(index));
  fSettings.WriteLanguage(static_cast<uint32_t>(index));
  RefreshLanguage(true);
  fState.LanguageChosen(index);
}

void TOrvanetForm::OnStyleChosen(int index) {
  // An unknown look is logged, and its canonical name is still saved.
  QString name = StyleComboBox->itemText(index);
  if (!SelectLook(*qApp, name)) DebugOutput("Orvanet: unknown look \"" + name.toStdString() + "\"");
  fSettings.WriteStyle(LookCanonicalName(name));
}

void TOrvanetForm::ApplyUserFont(const QString& name) {
  CustomFont = name;
  // DEFAULT_FONT_NAME means the family captured in the constructor; only these five widgets take
  // the chosen family.
  QString family = name == DEFAULT_FONT_NAME ? fDefaultFamily : name;
  for (QWidget* w :
       {static_cast<QWidget*>(SessionsListBox), static_cast<QWidget*>(DirectoryListBox),
        static_cast<QWidget*>(ParticipantStringGrid), static_cast<QWidget*>(LocalNameEdit),
        static_cast<QWidget*>(BonjourNameEdit)}) {
    QFont f = w->font();
    f.setFamily(family);
    w->setFont(f);
  }
}

// Walks GuiTexts, skipping names with no matching child: Hint sets the tooltip, Tab the page's tab
// text, and Caption the title or text of a group box, button or label, ignoring other widget
// types. The title addon is re-rendered only once one has been set.
void TOrvanetForm::RefreshLanguage(bool alreadyThere) {
  for (const tGuiText& t : GuiTexts()) {
    QString text = LangText(t.German, t.English);
    QWidget* w = findChild<QWidget*>(QString::fromLatin1(t.Control));
    if (!w) continue;
    if (t.Kind == tTextKind::Hint) {
      w->setToolTip(text);
    } else if (t.Kind == tTextKind::Tab) {
      PageControl->setTabText(PageControl->indexOf(w), text);
    } else if (auto* box = qobject_cast<QGroupBox*>(w)) {
      box->setTitle(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      button->setText(text);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      label->setText(text);
    }
  }
  // Both lists are replaced in place, keeping the chosen index.
  ReplaceItems(NetworkRightsComboBox, PolicyItems());
  ReplaceItems(VMModeComboBox, CreationModeItems());
  VMVersionLabel->setText(VMVersionText(fState.Settings().VMVersion));
  // Skipped during construction, where the caller passes false.
  if (alreadyThere) fParticipantModel.RefreshHeader();
  // The caption's addon in the new language.
  if (!fCurrentAddon.isEmpty())
    SetTitleAddon(!fConnection->Connected() ? AddonNoService()
                  : MDNSTypeValue == 1      ? AddonBonjour()
                                            : AddonLightweight());
}

// ---------------------------------------------------------------- messages

void TOrvanetForm::OnUserMessage(const QString& caption, const QString& text) {
  // No box is shown when BeginWarning refuses the text; otherwise each shown box calls EndWarning
  // with the same text when it finishes.
  if (!fState.BeginWarning(text)) return;
  auto* box = new QMessageBox(QMessageBox::Warning, caption, text, QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("WarningBox"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, [this, text] { fState.EndWarning(text); });
  // Non-blocking; the box deletes itself once closed.
  box->open();
}

void TOrvanetForm::OnBugReport(const QByteArray& report) {
  // Deleted when closed, so each report gets its own dialog.
  auto* dialog = new TBugReportDialog(report, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

} // namespace orvanet::gui
