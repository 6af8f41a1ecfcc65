/*
 * Builds the dialog that presents a failure report: an icon, a two-part message, a hidden
 * read-only view of the report's text and three buttons. "send bug report" saves the bytes in
 * fReport through SaveTo and then offers to copy them to the clipboard. "show bug report" toggles
 * the text view, and "just continue" accepts the dialog. Saving leaves the dialog open.
 */
#include "gui/BugReportDialog.h"

#include "gui/GuiTexts.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace orvanet::gui {

TBugReportDialog::TBugReportDialog(const QByteArray& report, QWidget* parent)
    : QDialog(parent), fReport(report) {
  setObjectName(QStringLiteral("BugReportDialog"));
  setWindowTitle(QStringLiteral("Orvanet service bug report"));
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32, 32));
  top->addWidget(icon, 0, Qt::AlignTop);
  // LangText picks the German or the English text, and the two halves are joined with a newline.
  auto* message = new QLabel(LangText("Ein Fehler ist im Orvanet-Service aufgetreten...",
                                      "An error occured in the Orvanet-service...") +
                                 '\n' +
                                 LangText("...ein Fehlerreport kann nun zu Diagnose-Zwecken "
                                          "versendet werden.",
                                          "...a bugreport can now be emailed for diagnosis."),
                             this);
  message->setObjectName(QStringLiteral("BugReportMessage"));
  top->addWidget(message, 1);
  layout->addLayout(top);

  // The bytes are decoded with the local 8-bit encoding for display only, while fReport keeps them
  // unchanged for saving.
  fText = new QPlainTextEdit(QString::fromLocal8Bit(report), this);
  fText->setObjectName(QStringLiteral("BugReportText"));
  fText->setReadOnly(true);
  // The view stays hidden until "show bug report" is clicked, and its minimum size counts only
  // once it is shown.
  fText->setVisible(false);
  fText->setMinimumSize(520, 240);
  layout->addWidget(fText, 1);

  auto* buttons = new QHBoxLayout;
  auto* send = new QPushButton(LangText("Bugreport senden", "send bug report"), this);
  send->setObjectName(QStringLiteral("SendButton"));
  auto* show = new QPushButton(LangText("Bugreport anzeigen", "show bug report"), this);
  show->setObjectName(QStringLiteral("ShowButton"));
  auto* cont = new QPushButton(LangText("einfach fortfahren", "just continue"), this);
  cont->setObjectName(QStringLiteral("ContinueButton"));
  // As the default button, "just continue" is what Enter presses.
  cont->setDefault(true);
  buttons->addWidget(send);
  buttons->addWidget(show);
  buttons->addStretch(1);
  buttons->addWidget(cont);
  layout->addLayout(buttons);
  connect(send, &QPushButton::clicked, this, &TBugReportDialog::Send);
  connect(show, &QPushButton::clicked, this, [this] { fText->setVisible(!fText->isVisible()); });
  connect(cont, &QPushButton::clicked, this, &QDialog::accept);
}

bool TBugReportDialog::SaveTo(const QString& path) const {
  QFile file(path);
  // Succeeds only when the file opens truncated, every byte of the report is written and the flush
  // succeeds, so a short write counts as failure.
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
         file.write(fReport) == fReport.size() && file.flush();
}

void TBugReportDialog::Send() {
  QString path =
      QFileDialog::getSaveFileName(this, LangText("Bugreport speichern", "Save bug report"),
                                   QDir::home().filePath(QStringLiteral("Orvanet_bugreport.txt")));
  // An empty path means the file dialog was cancelled, so nothing is saved.
  if (path.isEmpty()) return;
  if (!SaveTo(path)) {
    QMessageBox::warning(this, windowTitle(),
                         LangText("Der Bugreport konnte nicht gespeichert werden.",
                                  "The bug report could not be saved."));
    return;
  }
  // The clipboard is offered only after a successful save, and %1 becomes the saved path.
  auto answer = QMessageBox::question(
      this, windowTitle(),
      LangText("Der Bugreport wurde gespeichert:\n%1\n\nIn die Zwischenablage kopieren?",
               "The bug report was saved:\n%1\n\nCopy it to the clipboard?")
          .arg(path));
  // The clipboard gets the same decoded text that the view shows.
  if (answer == QMessageBox::Yes)
    QApplication::clipboard()->setText(QString::fromLocal8Bit(fReport));
}

} // namespace orvanet::gui
