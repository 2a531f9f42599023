#include "ScannerIds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The vendor ID setting: the environment first, then the key file, then the development value.
TEST(ScannerIds, VendorIdComesFromEnvironmentThenKeyFileThenDefault) {
    const char* keyFile = std::getenv("VDM_KEY_FILE");
    const std::string savedKeyFile = keyFile ? keyFile : "";
    const auto dir =
        std::filesystem::temp_directory_path() / ("scanner_ids_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "with_vid.txt") << "usb_vendor_id = beef\n";
    std::ofstream(dir / "without_vid.txt") << "mfg_record_key = 02803b9b1f030bc8cc82\n";

    struct Case {
        const char* env;  // VDM_USB_VENDOR_ID, null: unset
        const char* keyFile;
        std::uint16_t id;
        const char* text;
    };
    const Case cases[] = {
        {"1d6b", "with_vid.txt", 0x1D6B, "1D6B"},      // the environment wins
        {nullptr, "with_vid.txt", 0xBEEF, "BEEF"},     // the key file's entry
        {nullptr, "without_vid.txt", 0xA1B2, "A1B2"},  // the development value
        {"xyz", "with_vid.txt", 0xA1B2, "A1B2"},       // a malformed setting is not taken
        {"10000", "with_vid.txt", 0xA1B2, "A1B2"},     // nor one out of range
    };
    for (const Case& c : cases) {
        if (c.env) {
            setenv("VDM_USB_VENDOR_ID", c.env, 1);
        } else {
            unsetenv("VDM_USB_VENDOR_ID");
        }
        setenv("VDM_KEY_FILE", (dir / c.keyFile).c_str(), 1);
        scanner::ReloadVendorIdForTest();
        EXPECT_EQ(scanner::VendorId(), c.id) << (c.env ? c.env : "-") << " " << c.keyFile;
        EXPECT_STREQ(scanner::VendorIdText(), c.text);
    }
    unsetenv("VDM_USB_VENDOR_ID");
    setenv("VDM_KEY_FILE", savedKeyFile.c_str(), 1);
    scanner::ReloadVendorIdForTest();
    std::filesystem::remove_all(dir);
}

}  // namespace
