/*
 * Binds a listening socket to a kernel-chosen loopback port and starts a thread that accepts
 * connections one at a time. For each connection, the thread reads the request header, looks up
 * the request-target in the reply table, writes one response and closes. Set fills the table and
 * Requests copies the raw headers recorded so far; both share fLock with the server thread. The
 * destructor raises fStop and joins the thread before closing the listener, so the socket outlives
 * every accept.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: one connection at a time,
// answers from a table of paths, records every request it read.

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvanet {

class TTestHttpServer {
public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string location; // sent as a Location header when non-empty
  };

  TTestHttpServer() {
    fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port zero lets the kernel pick a free port, and getsockname reads the chosen one back into
    // addr.
    if (fListen < 0 || ::bind(fListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fListen, 16) != 0 ||
        ::getsockname(fListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("test http server: cannot listen on 127.0.0.1");
    fPort = ntohs(addr.sin_port);
    fThread = std::thread([this] { Serve(); });
  }
  TTestHttpServer(const TTestHttpServer&) = delete;
  TTestHttpServer& operator=(const TTestHttpServer&) = delete;
  ~TTestHttpServer() {
    fStop = true;
    fThread.join();
    ::close(fListen);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(fPort) + path;
  }
  void Set(const std::string& path, Reply reply) {
    std::lock_guard g(fLock);
    fReplies[path] = std::move(reply);
  }
  std::vector<std::string> Requests() {
    std::lock_guard g(fLock);
    return fRequests;
  }

private:
  void Serve() {
    while (!fStop) {
      pollfd p = {fListen, POLLIN, 0};
      // The 50 ms poll timeout bounds how long the destructor waits for the loop to notice fStop.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Answer(fd);
      ::close(fd);
    }
  }

  void Answer(int fd) {
    std::string request;
    char buf[4096];
    // Reads only up to the blank line that ends the header, and never reads a body. A peer that is
    // silent for 5 s, or that closes first, is dropped without being recorded.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    // For "GET /a?x=1 HTTP/1.1", sp1 is 3 and sp2 is 10, giving "/a?x=1", so table keys must match
    // the query too.
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    // Paths absent from the table get this 404.
    Reply reply{404, "not found", {}};
    {
      std::lock_guard g(fLock);
      fRequests.push_back(request);
      auto it = fReplies.find(path);
      if (it != fReplies.end()) reply = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                      " X\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n";
    if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
    out += "\r\n" + reply.body;
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  int fListen = -1;
  uint16_t fPort = 0;
  std::atomic<bool> fStop{false};
  std::mutex fLock;
  std::map<std::string, Reply> fReplies;
  std::vector<std::string> fRequests;
  std::thread fThread;
};

} // namespace orvanet
