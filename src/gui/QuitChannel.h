#pragma once
// The quit command between instances of the program: each running window
// tries to own a per-user local socket (product name + "Quit" + user id, in
// the abstract namespace, so nothing stale is left behind); the one that owns
// it is the first found. `orvanet -quit` connects, says "quit" and exits.
// Windows that could not own the name try again later (TryListen), so when
// the owner closes, another takes over. Connections from other users are
// refused.

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace orvanet::gui {

// Whether the command line holds the quit switch: "quit" after "-" or "/", any case.
bool HasQuitSwitch(const QStringList& arguments);
// The per-user name of the quit socket.
QString QuitSocketName(const QString& productName);
// Tells the first running window to close; false when none listens.
bool SendQuit(const QString& productName, int timeoutMs = 1000);

class TQuitChannel : public QObject {
  Q_OBJECT
public:
  explicit TQuitChannel(const QString& productName, QObject* parent = nullptr);
  // Owns the name unless another window does; true when listening.
  bool TryListen();
  bool Listening() const { return fServer.isListening(); }

signals:
  void quitRequested();

private:
  void OnConnection();
  QString fName;
  QLocalServer fServer;
};

} // namespace orvanet::gui
