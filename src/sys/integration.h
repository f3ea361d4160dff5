#pragma once

// Ties the program into the desktop for the current user: starting at log-in, owning the
// quarryvane:// links, the installed copy's version record, and this process's children.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::sys {

// Entries point at the running program file, and at the data folder when one is chosen through
// the environment, so that a link reaches the copy that owns that folder.
Status SetAutostart(bool on);
// The start-at-log-in entry exists and starts this program file (with this data folder).
bool Autostart();
// Rewritten at every start, so links always reach the program file that ran last.
Status RegisterLinks();
// Updates the installed copy's version record when that record exists; never creates it.
void SetInstalledVersion(std::string_view version);

// Whether a live process names `pid` as its parent.
bool hasChildren(int64_t pid);
// Returns once this process has no live children, or after `limit`.
void WaitChildrenGone(std::chrono::milliseconds limit);

// One argument of a desktop entry's Exec key, quoted and escaped as the desktop-entry rules ask.
std::string DesktopExecArg(std::string_view arg);

}  // namespace qv::sys
