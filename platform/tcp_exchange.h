// One request/reply exchange over plain TCP, where the product uses Winsock: resolve the
// host, connect, send the request whole, half-close, read the reply until the peer closes.
//
// Every call owns its socket, so any number of threads may exchange at once. A call never
// raises SIGPIPE and never blocks past its deadline (name resolution excepted: it is the
// system's, and numeric or hosts-file names answer at once). A peer that trickles, stalls
// or answers too much ends the exchange with an error (or, when asked, has the excess of
// its reply read and dropped); nothing it sends is trusted.
// Errors carry Winsock numbers (10061 refused, 10060 timed out, ...).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

struct TcpLimits {
  // Longest wait for one connect to complete.
  std::chrono::milliseconds connect_wait{3000};
  // Longest silence while the request goes out or the reply comes in.
  std::chrono::milliseconds idle_wait{3000};
  // The whole exchange, from the first connect to the peer's close.
  std::chrono::milliseconds deadline{10000};
  // A reply longer than this fails the exchange, unless the options drain the excess.
  size_t reply_cap = 64 * 1024;
};

enum class TcpError {
  kNone,
  kResolve,         // the host has no address
  kConnect,         // every address refused or failed
  kConnectTimeout,  // a connect did not complete within connect_wait
  kSend,            // the request could not be sent whole, or the half-close failed
  kReceive,         // the connection failed while the reply came in
  kIdleTimeout,     // the peer stayed silent for idle_wait
  kDeadline,        // the exchange outlived its deadline
  kReplyTooLarge,   // the reply passed reply_cap
  kEmptyRequest,    // nothing to send
};

const char* TcpErrorName(TcpError error);

struct TcpExchangeResult {
  TcpError error = TcpError::kNone;
  // The Winsock number of the failure (0 on success).
  int wsa_error = 0;
  // The reply; on failure, what had arrived before it.
  std::string reply;
  // True once a connection was established.
  bool connected = false;
  // True when the hurried limits took over during the call.
  bool hurried = false;
  // True when the reply passed the cap and what came after it was dropped.
  bool truncated = false;
  bool ok() const { return error == TcpError::kNone; }
};

struct TcpExchangeOptions {
  TcpLimits limits;
  // Polled during every wait (a few times a second); once it returns true the exchange
  // continues under `hurried_limits`: shorter waits, and a deadline counted from that
  // moment that never extends the original one (the reply cap stays that of `limits`).
  // Used so a stopping owner is not held.
  std::function<bool()> hurry;
  TcpLimits hurried_limits{std::chrono::milliseconds(500), std::chrono::milliseconds(500),
                           std::chrono::milliseconds(1000), 64 * 1024};
  // A reply past the cap is still read to the peer's close (within the deadline and the
  // idle wait) and kept as its first reply_cap bytes, with `truncated` set, instead of
  // failing the exchange: for a peer whose close, not its bytes, says it took the request.
  bool drain_past_cap = false;
  // SO_RCVBUF and SO_SNDBUF; 0 keeps the system's.
  int buffer_size = 65536;
};

// `host` is a name or a numeric address; every address it resolves to is tried in order.
TcpExchangeResult TcpExchange(const std::string& host, uint16_t port, std::string_view request,
                              const TcpExchangeOptions& options);

}  // namespace platform
