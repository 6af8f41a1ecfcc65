#pragma once
// The manual-peer dialog: name, host and port of a remote session entered by
// hand. OK is enabled only for a non-empty name and host and a port of
// 1..65535 written in decimal digits; nothing is trimmed.

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

namespace orvanet::gui {

// Port text of the dialog: 1..65535 in decimal digits, else 0.
uint16_t PeerPortValue(const QString& text);
// Whether OK may be pressed for these texts.
bool PeerInputValid(const QString& name, const QString& host, const QString& portText);

class TRemotePeerForm : public QDialog {
  Q_OBJECT
public:
  explicit TRemotePeerForm(QWidget* parent = nullptr);

  // In before showing, out after OK.
  QString PeerName;
  QString Host;
  uint16_t Port = 0; // 0: empty field

  QLineEdit* NameEdit = nullptr;
  QLineEdit* HostEdit = nullptr;
  QLineEdit* PortEdit = nullptr;
  QPushButton* OKButton = nullptr;
  QPushButton* CancelButton = nullptr;

protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

private:
  void SetOKButton();
  bool isShown = false;
};

} // namespace orvanet::gui
