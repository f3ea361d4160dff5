#pragma once

#include <string_view>

namespace qv::sys {

// Shows a modal error message box with the given title; without a desktop, writes to stderr.
void ShowError(std::string_view title, std::string_view message);

}  // namespace qv::sys
