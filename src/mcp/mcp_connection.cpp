#include "mcp/mcp_connection.hpp"

#include <unistd.h>

namespace qir::mcp {

StdioConnection::~StdioConnection() {
    if (stdin_fd >= 0) ::close(stdin_fd);
}

}  // namespace qir::mcp
