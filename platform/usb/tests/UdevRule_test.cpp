// The udev rule that gives the scanner's device nodes to the service's group: it must match the
// attributes as the kernel writes them in sysfs (lower-case hexadecimal) and an ID as the logs
// print it (upper case), the way udev compares them (fnmatch).

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "ScannerIds.h"

namespace {

// The pattern a rule line gives `key`, e.g. ATTR{idVendor}=="..."; empty when there is none.
std::string Pattern(const std::string& line, const std::string& key) {
    const std::regex match(std::regex_replace(key, std::regex(R"([{}])"), R"(\$&)") +
                           R"re(=="([^"]*)")re");
    std::smatch found;
    return std::regex_search(line, found, match) ? found[1].str() : std::string();
}

TEST(UdevRule, MatchesTheScannerAsSysfsSpellsItAndAsTheLogsPrintIt) {
    std::ifstream in(VDM_UDEV_RULE);
    ASSERT_TRUE(in) << VDM_UDEV_RULE;
    std::string rule;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') rule = line;
    }
    const std::string vendor = Pattern(rule, "ATTR{idVendor}");
    const std::string product = Pattern(rule, "ATTR{idProduct}");
    ASSERT_FALSE(vendor.empty()) << rule;
    ASSERT_FALSE(product.empty()) << rule;
    char lower[5];
    char upper[5];
    std::snprintf(lower, sizeof(lower), "%04x", scanner::kDefaultVendorId);
    std::snprintf(upper, sizeof(upper), "%04X", scanner::kDefaultVendorId);
    EXPECT_EQ(fnmatch(vendor.c_str(), lower, 0), 0) << vendor << " against sysfs's " << lower;
    EXPECT_EQ(fnmatch(vendor.c_str(), upper, 0), 0) << vendor << " against " << upper;
    EXPECT_NE(fnmatch(vendor.c_str(), "a1b3", 0), 0) << vendor << " takes another vendor";
    EXPECT_EQ(fnmatch(product.c_str(), "3100", 0), 0) << product;
    EXPECT_NE(rule.find("GROUP=\"plugdev\""), std::string::npos) << rule;
}

}  // namespace
