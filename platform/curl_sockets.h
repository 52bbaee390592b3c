// libcurl's connections opened close-on-exec, as every descriptor of the product is: a
// program started while a transfer is under way must not keep its connection alive (on
// Windows a child inherits no socket unless asked). libcurl itself opens plain sockets.
//
// Call OpenSocketsCloseOnExec after curl_easy_init and after every curl_easy_reset (a
// reset forgets it). Thread-safe; the sockets stay libcurl's to close.
#pragma once
#include <curl/curl.h>

namespace platform {

// socket(2) with close-on-exec set atomically; -1 with errno set on failure.
int OpenCloseOnExecSocket(int family, int type, int protocol);

namespace curl_detail {
inline curl_socket_t OpenSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  const int fd = OpenCloseOnExecSocket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}
}  // namespace curl_detail

inline CURLcode OpenSocketsCloseOnExec(CURL* curl) {
  return curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &curl_detail::OpenSocket);
}

}  // namespace platform
