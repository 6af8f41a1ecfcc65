/*
 * Declares the program's version record with a reader for it, and the main form class. The form
 * owns the GUI state, the service connection, the saved settings, the three list and grid models
 * and a timer, and all of these except the connection are held by value. Other code reaches these
 * objects through accessors, while the form keeps one raw pointer per control for its private
 * builders and handlers, whose bodies are defined elsewhere. Members are constructed in
 * declaration order, so fState and fConnection exist before the settings, models and timer, and
 * are destroyed after them.
 */
#pragma once
// The configuration window: pages Setup, Advanced and About over TGuiState,
// connected to the service through TServiceConnection. Controls carry the
// names the rest of the program and the tests find them by (objectName).

#include "gui/GuiModels.h"
#include "gui/GuiSettings.h"
#include "gui/GuiState.h"
#include "gui/ServiceConnection.h"

#include <QTimer>
#include <QWidget>
#include <memory>

// The controls are held only through pointers, so forward declarations are enough and the Qt
// widget headers stay out of every file that includes this one.
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableView;

namespace orvanet::gui {

class TRemotePeerForm;

// The program's version record, as the window shows and uses it.
struct tProgramInfo {
  QString Version; // "1.1.14 (247)"
  QString ProductName;
  QString Manufacturer;
  QString Description;
  QString Copyright;
};
// Reads the record of the file; nullopt when it has none.
std::optional<tProgramInfo> ReadProgramInfo(const QString& path);

class TOrvanetForm : public QWidget {
  Q_OBJECT
public:
  TOrvanetForm(const tProgramInfo& info, const std::string& pipeName, QWidget* parent = nullptr);
  ~TOrvanetForm() override;

  TGuiState& State() { return fState; }
  // Dereferences fConnection without a check, so it may only be called while the pointer is set.
  TServiceConnection& Connection() { return *fConnection; }
  const QString& CurrentAddon() const { return fCurrentAddon; }
  uint32_t MDNSType() const { return MDNSTypeValue; }
  const QString& CustomFontName() const { return CustomFont; }
  // Same for fRemotePeer, which starts as nullptr.
  TRemotePeerForm& RemotePeerForm() { return *fRemotePeer; }

  // Sets every language-dependent text; with alreadyThere the grid's header too.
  void RefreshLanguage(bool alreadyThere);
  void ConnectToService();
  void ApplyUserFont(const QString& name);

protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void BuildSetupPage(QWidget* page);
  void BuildAdvancedPage(QWidget* page);
  void BuildAboutPage(QWidget* page);
  void WireState();
  void ReadGuiSettings();
  void FirstShow();
  void SetTitleAddon(const QString& addon);
  void SetServiceControlsEnabled(bool enabled);
  void OnNotification(uint32_t commandId, const QByteArray& params);
  void OnDisconnect();
  void OnTimer();
  void OnSessionChecked(int index, bool checked);
  void OnSessionSelected();
  void ShowSessionDetails();
  void ShowSessionAddresses();
  void SetSessionEditable(bool editable);
  void FillPortList(QComboBox* box, const tPortChoice& choice);
  void OnParticipantsChanged();
  void OnDirectoryChanged();
  void UpdateDirectoryButtons();
  void OnSettingReported(uint32_t commandId);
  void OnLanguageReported(int value);
  void OnLanguageChosen(int index);
  void OnStyleChosen(int index);
  void OnUserMessage(const QString& caption, const QString& text);
  void OnBugReport(const QByteArray& report);
  void AddPeerClicked();
  void EditPeer();
  void SendResolve();
  void SendCall(uint32_t commandId, const tPipeStream& params);
  // One overload takes a list view and the other a table view; the static type of the view passed
  // in decides which one runs.
  void SelectInView(QListView* view, int row);
  void SelectInView(QTableView* view, int row);

  tProgramInfo fInfo;
  TGuiState fState;
  // Unlike the other owned objects, this one sits behind a pointer, but its lifetime is still tied
  // to the form, and it is released after every member declared below it.
  std::unique_ptr<TServiceConnection> fConnection;
  TGuiSettings fSettings;
  TSessionListModel fSessionModel;
  TParticipantModel fParticipantModel;
  TDirectoryModel fDirectoryModel;
  // Held by value, so it stops and is destroyed together with the form without needing a parent.
  QTimer Timer1;

  QString fCurrentAddon;
  // All these flags start false and are private, so only the form's own methods set or read them.
  bool secondtime = false;
  bool fClosing = false;
  bool fCheckBoxUpdate = false;
  bool fResolveUpdate = false;
  bool fRemoteRemoveUpdate = false;
  bool fSyncing = false; // the program itself moves a view's selection
  // Zero until set; MDNSType() returns it unchanged.
  uint32_t MDNSTypeValue = 0;
  // useFont and CustomFont both start at DEFAULT_FONT_NAME; only CustomFont is exposed, through
  // CustomFontName().
  QString useFont = DEFAULT_FONT_NAME;
  QString CustomFont = DEFAULT_FONT_NAME;
  QStringList FontListNames;
  QString fDefaultFamily;

  // Every control pointer from here down starts as nullptr and must not be used until it has been
  // assigned.
  QTabWidget* PageControl = nullptr;
  QWidget* SetupTabSheet = nullptr;
  QWidget* AdvancedTabSheet = nullptr;
  QWidget* AboutTabSheet = nullptr;
  // Setup
  QListView* SessionsListBox = nullptr;
  QPushButton* AddSessionButton = nullptr;
  QPushButton* RemoveSessionButton = nullptr;
  QListView* DirectoryListBox = nullptr;
  QPushButton* AddPeerButton = nullptr;
  QPushButton* RemovePeerButton = nullptr;
  QPushButton* ConnectButton = nullptr;
  QComboBox* NetworkRightsComboBox = nullptr;
  QGroupBox* SessionGroupBox = nullptr;
  QCheckBox* EnableCheckBox = nullptr;
  QLabel* PortLabel = nullptr;
  QLineEdit* PortEdit = nullptr;
  QLabel* LocalNameLabel = nullptr;
  QLineEdit* LocalNameEdit = nullptr;
  QLabel* BJNameLabel = nullptr;
  QLineEdit* BonjourNameEdit = nullptr;
  QTableView* ParticipantStringGrid = nullptr;
  QPushButton* DisconnectButton = nullptr;
  QLabel* AddressLabel = nullptr;
  QLabel* IpAddressesLabel = nullptr;
  QLabel* LiveRoutingsLabel = nullptr;
  QComboBox* MidiInDevsComboBox = nullptr;
  QComboBox* MidiOutDevsComboBox = nullptr;
  // Advanced
  QComboBox* FontComboBox = nullptr;
  QComboBox* LanguageComboBox = nullptr;
  QComboBox* StyleComboBox = nullptr;
  QGroupBox* ProtocolGroupBox = nullptr;
  QCheckBox* RemoteRemoveCheckBox = nullptr;
  QGroupBox* DiagGroupBox = nullptr;
  QComboBox* DiagnosticsComboBox = nullptr;
  QLineEdit* DiagFileEdit = nullptr;
  QGroupBox* ResolveGroupBox = nullptr;
  QCheckBox* ResolveExternalCheckBox = nullptr;
  QLineEdit* ResolveURLEdit = nullptr;
  QLineEdit* ResolveRegExpEdit = nullptr;
  QSpinBox* ResolveExternalSpinEdit = nullptr;
  QGroupBox* VirtualPortGroupBox = nullptr;
  QComboBox* VMModeComboBox = nullptr;
  QComboBox* VMBitrateComboBox = nullptr;
  QSpinBox* SysexSpinEdit = nullptr;
  QLabel* VMVersionLabel = nullptr;
  QLabel* VMDLLPathLabel = nullptr;
  QLabel* BonjourVersionLabel = nullptr;
  // About
  QLabel* NameVersionLabel = nullptr;
  QLabel* CopyrightLabel = nullptr;
  QLabel* ProductImage = nullptr;
  QLabel* IconImage = nullptr;

  TRemotePeerForm* fRemotePeer = nullptr;
};

} // namespace orvanet::gui
