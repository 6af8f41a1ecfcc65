#pragma once
// A UDP socket bound to one port on all addresses of one family, watched by an
// event loop that hands every datagram to a handler. The handler runs on the
// loop's thread; exceptions it throws are reported and the socket goes on.
// No handler call starts after Close() returns, and none is running then
// (Close waits for the loop unless called on it); the handler may close or
// destroy its own server.

#include "engine/Packet.h"
#include "platform/EventLoop.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace orvanet {

// An address text ("192.0.2.1", "2001:db8::1", "fe80::1%eth0": a scope by
// interface name or index) and port as a socket address of the family asked
// for; false when the text is no address of it.
bool ToSockaddr(bool ipv6, const std::string& address, uint16_t port, sockaddr_storage& sa,
                socklen_t& len);
// The text of a received sender's address (IPv4-mapped as IPv4, link-local
// IPv6 with its interface) and its port.
std::string FromSockaddr(const sockaddr_storage& sa, uint16_t& port);

class tUdpServer {
public:
  using tHandler =
      std::function<void(tByteView datagram, const std::string& address, uint16_t port)>;

  tUdpServer(TEventLoop& loop, bool ipv6, tHandler handler);
  ~tUdpServer();
  tUdpServer(const tUdpServer&) = delete;
  tUdpServer& operator=(const tUdpServer&) = delete;

  // Binds to `port` (0: a port chosen by the system) and starts listening.
  // False when the port cannot be had; `error` then tells why.
  bool Open(uint16_t port, std::string& error);
  void Close();
  bool Active() const { return fActive; }
  uint16_t BoundPort() const { return fPort; }
  bool IsIPv6() const { return fIPv6; }

  // Sends to address:port (an address of this socket's family). False with a
  // reason when it could not be sent.
  bool Send(const std::string& address, uint16_t port, tByteView data, std::string& reason);
  // Raises the receive and send buffers to at least `bytes`.
  void RaiseBufferSizes(int bytes);

  // True when the system can open IPv6 sockets.
  static bool IPv6Supported();

private:
  void Readable();
  // The text of a sender's address; the last one is remembered, as a stream
  // comes from one sender.
  const std::string& SenderText(const sockaddr_storage& from, socklen_t length, uint16_t& port);

  TEventLoop& fLoop;
  const bool fIPv6;
  tHandler fHandler;
  int fSocket = -1;
  std::atomic<bool> fActive{false};
  uint16_t fPort = 0;
  // Datagrams a receive call takes at most, each in a slot of the largest
  // UDP datagram, in the loop's scratch room.
  static constexpr size_t kBatch = 8;
  static constexpr size_t kSlot = 65536;
  sockaddr_storage fLastSender{};
  socklen_t fLastSenderLength = 0;
  std::string fLastSenderText;
  uint16_t fLastSenderPort = 0;
  // Cleared when the server closes, so that reading stops when a handler
  // closed or destroyed it.
  std::shared_ptr<bool> fAlive;
};

} // namespace orvanet
