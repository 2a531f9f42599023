#pragma once
// The settings file (VDMConfig.xml) as a test writes it for the service or expects it from the
// dialog.

#include <string>
#include <utility>
#include <vector>

namespace vdmtest {

// Elements of <ConfiguratorSettings>, name and text, in file order.
using SettingsElements = std::vector<std::pair<std::string, std::string>>;

// The whole file in the form the dialog saves: the XML declaration, one element a line indented by
// four spaces, an element without text written empty (<Name/>), CRLF line ends.
std::string SettingsText(const SettingsElements& elements);

}  // namespace vdmtest
