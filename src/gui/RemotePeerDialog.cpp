/*
 * Builds the add-peer dialog and checks its input. When shown, the dialog copies PeerName, Host
 * and Port into its edits, and as the user types it writes the edited values back into them. OK is
 * enabled only for a non-empty name and host and a port of at least 1.
 */
#include "gui/RemotePeerDialog.h"

#include "gui/GuiState.h"
#include "gui/GuiTexts.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvanet::gui {

uint16_t PeerPortValue(const QString& text) {
  int port = ParsePort(text);
  // Any ParsePort result below 1 becomes 0, which the callers treat as no valid port.
  return port >= 1 ? static_cast<uint16_t>(port) : 0;
}

bool PeerInputValid(const QString& name, const QString& host, const QString& portText) {
  return PeerPortValue(portText) != 0 && !name.isEmpty() && !host.isEmpty();
}

namespace {
// Returns the group and hands the new edit back through the reference, so the caller's member
// pointer is set here.
QGroupBox* EditGroup(const QString& caption, QLineEdit*& edit, const char* name, QWidget* parent) {
  auto* box = new QGroupBox(caption, parent);
  edit = new QLineEdit(box);
  edit->setObjectName(QString::fromLatin1(name));
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(edit);
  return box;
}
} // namespace

TRemotePeerForm::TRemotePeerForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("RemotePeerForm"));
  setWindowTitle(QStringLiteral("Add Remote Peer"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(EditGroup(QStringLiteral(" Name "), NameEdit, "NameEdit", this));
  auto* row = new QHBoxLayout;
  row->addWidget(EditGroup(QStringLiteral(" Hostname / IP-Address"), HostEdit, "HostEdit", this),
                 3);
  row->addWidget(EditGroup(QStringLiteral("Port"), PortEdit, "PortEdit", this), 1);
  layout->addLayout(row);
  auto* buttons = new QDialogButtonBox(this);
  OKButton = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setDefault(true);
  CancelButton = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  CancelButton->setObjectName(QStringLiteral("CancelButton"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  setMinimumWidth(320);
  for (QLineEdit* e : {NameEdit, HostEdit, PortEdit})
    connect(e, &QLineEdit::textChanged, this, &TRemotePeerForm::SetOKButton);
}

void TRemotePeerForm::showEvent(QShowEvent* event) {
  setWindowTitle(PeerDialogCaption());
  CancelButton->setText(PeerDialogCancel());
  // With isShown false, the textChanged signals fired by the setText calls return early from
  // SetOKButton; otherwise, setting NameEdit would copy the edit's stale host text into Host
  // before HostEdit is filled.
  isShown = false;
  NameEdit->setText(PeerName);
  HostEdit->setText(Host);
  // A port of 0 shows as an empty edit rather than "0".
  PortEdit->setText(Port ? QString::number(Port) : QString());
  NameEdit->setFocus();
  isShown = true;
  SetOKButton();
  QDialog::showEvent(event);
}

void TRemotePeerForm::hideEvent(QHideEvent* event) {
  isShown = false;
  QDialog::hideEvent(event);
}

void TRemotePeerForm::SetOKButton() {
  if (!isShown) return;
  uint16_t port = PeerPortValue(PortEdit->text());
  if (port == 0) {
    OKButton->setEnabled(false);
    return;
  }
  Port = port;
  PeerName = NameEdit->text();
  Host = HostEdit->text();
  OKButton->setEnabled(PeerInputValid(PeerName, Host, PortEdit->text()));
}

} // namespace orvanet::gui
