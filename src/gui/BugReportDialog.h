#pragma once
// Shows a bug report the service sends after a failure. "Send" saves the
// report to a file the user picks and offers to copy it to the clipboard;
// "show" unfolds the report's text.

#include <QByteArray>
#include <QDialog>

class QPlainTextEdit;

namespace orvanet::gui {

class TBugReportDialog : public QDialog {
  Q_OBJECT
public:
  TBugReportDialog(const QByteArray& report, QWidget* parent = nullptr);
  const QByteArray& Report() const { return fReport; }
  // Writes the report to `path`; false when the file cannot be written.
  bool SaveTo(const QString& path) const;

private:
  void Send();
  QByteArray fReport;
  QPlainTextEdit* fText = nullptr;
};

} // namespace orvanet::gui
