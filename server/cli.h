// The command line: no arguments serve; a few commands for the operator run and exit.
#pragma once

#include <optional>

namespace server {

// Runs the command the arguments name and gives its exit status; nullopt when there are
// none and the server is to start. Arguments it does not know get the usage and status 2,
// and never a server.
std::optional<int> runCommandLine(int argc, const char* const* argv);

}  // namespace server
