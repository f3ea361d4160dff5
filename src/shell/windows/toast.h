#pragma once

// Toast notifications through the system's notification service, reached without its SDK.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::shell::win {

// The program's sender id and display name.
inline constexpr char kToastSender[] = "Quarry Vane";

// The notification as one line of XML: short, silent, and a click opens quarryvane://open.
std::string ToastXml(std::string_view title, std::string_view message);

// Registers the sender under the current user (display name, icon, background colour, activator).
Status RegisterToastSender(const std::string& exe, const std::string& icon_path);

// Hands `xml` to the toast service for the sender. Fails where the service is missing.
Status ShowToast(const std::string& xml);

}  // namespace qv::shell::win
