#include "platform/curl_sockets.h"

#include <sys/socket.h>

namespace platform {

int OpenCloseOnExecSocket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

}  // namespace platform
