/*
 * Builds the text of a ConfiguratorSettings XML file from name and value pairs, keeping their
 * order.
 */
#include "vdmtest/SettingsFile.h"

namespace vdmtest {

std::string SettingsText(const SettingsElements& elements) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ConfiguratorSettings>\r\n";
    for (const auto& [name, value] : elements) {
        // For example, {"Port", ""} gives "    <Port/>\r\n" and {"Port", "80"} gives "
        // <Port>80</Port>\r\n"; values are not escaped.
        text += value.empty() ? "    <" + name + "/>\r\n"
                              : "    <" + name + ">" + value + "</" + name + ">\r\n";
    }
    return text + "</ConfiguratorSettings>\r\n";
}

}  // namespace vdmtest
