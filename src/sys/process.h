#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::sys {

// Whether a process with this program file name runs, ignoring letter case. Programs run under a
// compatibility layer count by the base name of their first argument, as their short process name
// may be cut.
bool ProcessRunning(std::string_view name);

// The program's arguments after its name, as UTF-8 whatever the system's own encoding.
std::vector<std::string> ProgramArgs(int argc, char** argv);

// This process's id.
int64_t SelfPid();

// Whether process `pid` is a program with this file name, matched as ProcessRunning matches.
bool ProcessIs(int64_t pid, std::string_view name);

}  // namespace qv::sys
