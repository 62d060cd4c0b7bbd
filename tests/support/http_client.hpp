/*
 * Sends one request at a time over a socket and parses the answer out of a byte buffer that
 * outlives the call. A connect must succeed before post; post writes the whole request, then
 * read_reply calls fill until the buffer holds the head and, after it, the body. Bytes beyond the
 * current answer stay in m_buffer for the next one, so requests and answers are paired by order
 * alone.
 */
#pragma once
// A blocking HTTP/1.1 client for one keep-alive connection to 127.0.0.1, for
// tests and benchmarks that speak to the daemon's HTTP server. It reads
// answers framed by Content-Length only, which is all the daemon sends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_test {

struct HttpReply {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient() { close(); }

  // False when nothing listens on `port`.
  bool connect(uint16_t port) {
    close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
      return false;
    }
    // Without TCP_NODELAY the kernel may hold back a small segment while earlier data is
    // unacknowledged, which would add delay to short requests.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close();
      return false;
    }
    m_buffer.clear();
    return true;
  }

  // One POST with `headers` ("Name: value" each); none when the connection
  // broke or the answer was not HTTP.
  std::optional<HttpReply> post(std::string_view path, const std::vector<std::string>& headers,
                                std::string_view body) {
    std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& header : headers) {
      request += header + "\r\n";
    }
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    for (size_t sent = 0; sent < request.size();) {
      // send may take only part of the request, so the loop resumes at the first unsent byte.
      // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE.
      const ssize_t n = ::send(m_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return std::nullopt;
      }
      sent += static_cast<size_t>(n);
    }
    return read_reply();
  }

 private:
  std::optional<HttpReply> read_reply() {
    size_t end = std::string::npos;
    while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        return std::nullopt;
      }
    }
    const std::string head = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 4);
    // "HTTP/1.1 " is 9 characters and the code 3, hence the minimum of 12: for "HTTP/1.1 200 OK",
    // atoi starts at offset 9 and stops at the space with 200.
    if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) {
      return std::nullopt;
    }
    HttpReply reply;
    reply.status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      // The last header line has no line end within head; the inner find then gives npos, and
      // substr cuts the huge count down to what remains.
      std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      // Header names ignore case, so the part before the colon is lower-cased and the value is
      // left alone.
      for (size_t i = 0; i < line.size() && line[i] != ':'; ++i) {
        line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
      }
      if (line.starts_with("content-length:")) {
        length = std::strtoul(line.c_str() + 15, nullptr, 10);
      }
    }
    while (m_buffer.size() < length) {
      if (!fill()) {
        return std::nullopt;
      }
    }
    reply.body = m_buffer.substr(0, length);
    m_buffer.erase(0, length);
    return reply;
  }

  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
    // 0 means the peer closed the connection, which ends a half-read answer just as an error does.
    if (n <= 0) {
      return false;
    }
    m_buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  void close() {
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }

  int m_fd = -1;
  std::string m_buffer;
};

}  // namespace zav_test
