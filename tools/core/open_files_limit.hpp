// The process's limit on open descriptors.
#pragma once

#include <cstdint>

#include "tools/core/error.hpp"

namespace tools {

// Raises the soft limit on open descriptors to the hard limit and returns the limit now in
// force. The usual soft default (1024) dates from select(); a server holding connections, pool
// sockets and files at once needs the room the hard limit grants, and nothing here uses select.
Result<std::uint64_t> RaiseOpenFilesLimit();

}  // namespace tools
