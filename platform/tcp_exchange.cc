#include "platform/tcp_exchange.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWsaTimedOut = 10060;
constexpr int kWsaHostNotFound = 11001;
constexpr int kWsaMsgSize = 10040;
constexpr int kWsaNoData = 10022;  // WSAEINVAL: nothing to send

// errno to the Winsock number callers log.
int ToWsaError(int err) {
  static constexpr struct {
    int err;
    int wsa;
  } kTable[] = {
      {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},    {ECONNRESET, 10054},    {ECONNABORTED, 10053},
      {EPIPE, 10058},        {ENETUNREACH, 10051},  {EHOSTUNREACH, 10065},  {ENETDOWN, 10050},
      {EADDRNOTAVAIL, 10049}, {EAFNOSUPPORT, 10047}, {EMFILE, 10024},       {ENFILE, 10024},
      {ENOBUFS, 10055},      {ENOMEM, 10055},       {EINVAL, 10022},        {ENOTCONN, 10057},
      {EACCES, 10013},       {EINTR, 10004},
  };
  for (const auto& e : kTable)
    if (e.err == err) return e.wsa;
  return 10000 + err;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One exchange: the clock, the limits in force and the result being built.
class Exchange {
 public:
  explicit Exchange(const TcpExchangeOptions& options)
      : options_(options), limits_(&options.limits), deadline_(Clock::now() + options.limits.deadline) {
    CheckHurry();
  }

  TcpExchangeResult Run(const std::string& host, uint16_t port, std::string_view request) {
    if (request.empty()) return Fail(TcpError::kEmptyRequest, kWsaNoData);
    Fd sock;
    if (!Connect(host, port, &sock)) return std::move(result_);
    result_.connected = true;
    if (!Send(sock.fd, request)) return std::move(result_);
    if (::shutdown(sock.fd, SHUT_WR) != 0) return Fail(TcpError::kSend, ToWsaError(errno));
    Receive(sock.fd);
    return std::move(result_);
  }

 private:
  TcpExchangeResult Fail(TcpError error, int wsa) {
    result_.error = error;
    result_.wsa_error = wsa;
    return std::move(result_);
  }

  bool Failed(TcpError error, int wsa) {
    result_.error = error;
    result_.wsa_error = wsa;
    return false;
  }

  void CheckHurry() {
    if (result_.hurried || !options_.hurry || !options_.hurry()) return;
    result_.hurried = true;
    limits_ = &options_.hurried_limits;
    deadline_ = std::min(deadline_, Clock::now() + limits_->deadline);
  }

  // Waits for `events` on `fd` for at most `wait` (re-read from the limits in force, so a
  // switch to the hurried limits shortens a wait under way). Returns true when ready.
  bool Wait(int fd, short events, milliseconds TcpLimits::*wait, TcpError timeout_error) {
    const auto start = Clock::now();
    for (;;) {
      CheckHurry();
      const auto now = Clock::now();
      const auto stage_end = start + limits_->*wait;
      if (now >= deadline_) return Failed(TcpError::kDeadline, kWsaTimedOut);
      if (now >= stage_end) return Failed(timeout_error, kWsaTimedOut);
      auto left = std::chrono::ceil<milliseconds>(std::min(deadline_, stage_end) - now);
      // Look at the hurry flag a few times a second while it can still change things.
      if (options_.hurry && !result_.hurried) left = std::min(left, milliseconds(50));
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count())));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return Failed(timeout_error, ToWsaError(errno));
    }
  }

  bool Connect(const std::string& host, uint16_t port, Fd* out) {
    if (host.empty()) return Failed(TcpError::kResolve, kWsaHostNotFound);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
      return Failed(TcpError::kResolve, kWsaHostNotFound);
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    Failed(TcpError::kConnect, ToWsaError(ECONNREFUSED));
    for (const addrinfo* a = found; a; a = a->ai_next) {
      if (Clock::now() >= deadline_) return Failed(TcpError::kDeadline, kWsaTimedOut);
      Fd sock;
      sock.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (sock.fd < 0) {
        Failed(TcpError::kConnect, ToWsaError(errno));
        continue;
      }
      if (options_.buffer_size > 0) {
        ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUF, &options_.buffer_size, sizeof options_.buffer_size);
        ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDBUF, &options_.buffer_size, sizeof options_.buffer_size);
      }
      if (::connect(sock.fd, a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
          Failed(TcpError::kConnect, ToWsaError(errno));
          continue;
        }
        if (!Wait(sock.fd, POLLOUT, &TcpLimits::connect_wait, TcpError::kConnectTimeout)) {
          if (result_.error == TcpError::kDeadline) return false;
          continue;  // this address timed out; the next one may answer
        }
        // Writable only says the attempt ended; it succeeded only when SO_ERROR is 0.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
          Failed(TcpError::kConnect, ToWsaError(err));
          continue;
        }
      }
      result_.error = TcpError::kNone;
      result_.wsa_error = 0;
      std::swap(out->fd, sock.fd);
      return true;
    }
    return false;
  }

  bool Send(int fd, std::string_view data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!Wait(fd, POLLOUT, &TcpLimits::idle_wait, TcpError::kIdleTimeout)) return false;
        continue;
      }
      return Failed(TcpError::kSend, n < 0 ? ToWsaError(errno) : kWsaNoData);
    }
    return true;
  }

  void Receive(int fd) {
    const size_t cap = options_.limits.reply_cap;
    char buf[4096];
    for (;;) {
      // Ask for one byte past the cap, so an over-long reply is seen without reading it all;
      // once draining, whole buffers are read and dropped.
      const size_t kept = result_.reply.size();
      const size_t want = result_.truncated ? sizeof buf : std::min(sizeof buf, cap + 1 - std::min(cap, kept));
      ssize_t n = ::recv(fd, buf, want, 0);
      if (n == 0) return;  // the peer closed: the reply is whole
      if (n > 0) {
        if (result_.truncated) {
          // A peer sending as fast as we read never leaves us waiting, where the
          // deadline is otherwise looked at.
          if (Clock::now() >= deadline_) {
            Failed(TcpError::kDeadline, kWsaTimedOut);
            return;
          }
          continue;
        }
        result_.reply.append(buf, static_cast<size_t>(n));
        if (result_.reply.size() > cap) {
          if (!options_.drain_past_cap) {
            Failed(TcpError::kReplyTooLarge, kWsaMsgSize);
            return;
          }
          result_.reply.resize(cap);
          result_.truncated = true;
        }
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (!Wait(fd, POLLIN, &TcpLimits::idle_wait, TcpError::kIdleTimeout)) return;
        continue;
      }
      Failed(TcpError::kReceive, ToWsaError(errno));
      return;
    }
  }

  const TcpExchangeOptions& options_;
  const TcpLimits* limits_;
  Clock::time_point deadline_;
  TcpExchangeResult result_;
};

}  // namespace

const char* TcpErrorName(TcpError error) {
  switch (error) {
    case TcpError::kNone: return "none";
    case TcpError::kResolve: return "resolve";
    case TcpError::kConnect: return "connect";
    case TcpError::kConnectTimeout: return "connect_timeout";
    case TcpError::kSend: return "send";
    case TcpError::kReceive: return "receive";
    case TcpError::kIdleTimeout: return "idle_timeout";
    case TcpError::kDeadline: return "deadline";
    case TcpError::kReplyTooLarge: return "reply_too_large";
    case TcpError::kEmptyRequest: return "empty_request";
  }
  return "unknown";
}

TcpExchangeResult TcpExchange(const std::string& host, uint16_t port, std::string_view request,
                              const TcpExchangeOptions& options) {
  return Exchange(options).Run(host, port, request);
}

}  // namespace platform
