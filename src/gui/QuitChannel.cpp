/*
 * Implements the quit command: the check for the switch, the socket name, a client that sends one
 * word, and a server side that checks each caller's user id before reading that word and emitting
 * quitRequested.
 */
#include "gui/QuitChannel.h"

#include <QLocalSocket>
#include <sys/socket.h>
#include <unistd.h>

namespace orvanet::gui {
namespace {

// Five bytes including the newline; the sender and the receiver both compare exactly these bytes.
const QByteArray QUIT_WORD = "quit\n";

// The user of the peer of a connected local socket, or -1.
long PeerUid(qintptr fd) {
  ucred cred = {};
  socklen_t len = sizeof cred;
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
}

} // namespace

bool HasQuitSwitch(const QStringList& arguments) {
  // Starts at 1 to skip the program path; "-QUIT" and "/quit" match, but "--quit" does not,
  // because mid(1) leaves "-quit".
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    if ((a.startsWith('-') || a.startsWith('/')) &&
        a.mid(1).compare(QStringLiteral("quit"), Qt::CaseInsensitive) == 0)
      return true;
  }
  return false;
}

QString QuitSocketName(const QString& productName) {
  return productName + QStringLiteral("Quit-") + QString::number(::getuid());
}

bool SendQuit(const QString& productName, int timeoutMs) {
  QLocalSocket socket;
  // Must match the server's option, or the two sides would look up different names.
  socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
  socket.connectToServer(QuitSocketName(productName));
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(QUIT_WORD);
  bool sent = socket.waitForBytesWritten(timeoutMs);
  socket.disconnectFromServer();
  return sent;
}

TQuitChannel::TQuitChannel(const QString& productName, QObject* parent)
    : QObject(parent), fName(QuitSocketName(productName)) {
  fServer.setSocketOptions(QLocalServer::AbstractNamespaceOption);
  connect(&fServer, &QLocalServer::newConnection, this, &TQuitChannel::OnConnection);
}

bool TQuitChannel::TryListen() {
  return fServer.isListening() || fServer.listen(fName);
}

void TQuitChannel::OnConnection() {
  while (QLocalSocket* socket = fServer.nextPendingConnection()) {
    // Frees each accepted socket once it disconnects.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (PeerUid(socket->socketDescriptor()) != static_cast<long>(::getuid())) {
      socket->abort();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // Waits across readyRead calls until the whole word has arrived, then reads just five bytes
      // and disconnects whether or not they match.
      if (socket->bytesAvailable() < QUIT_WORD.size()) return;
      if (socket->read(QUIT_WORD.size()) == QUIT_WORD) emit quitRequested();
      socket->disconnectFromServer();
    });
  }
}

} // namespace orvanet::gui
