#include "ScannerIds.h"

#include <gtest/gtest.h>

#include <string>

#include "vdmtest/TempFiles.h"

namespace {

// The vendor ID setting: the environment first, then the key file, then the development value.
TEST(ScannerIds, VendorIdComesFromEnvironmentThenKeyFileThenDefault) {
    const vdmtest::TempDir dir("scanner_ids");
    dir.Write("with_vid.txt", "usb_vendor_id = beef\n");
    dir.Write("without_vid.txt", "mfg_record_key = 02803b9b1f030bc8cc82\n");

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
    {
        vdmtest::ScopedEnv vendorId("VDM_USB_VENDOR_ID");
        vdmtest::ScopedEnv keyFile("VDM_KEY_FILE");
        for (const Case& c : cases) {
            if (c.env) {
                vendorId.Set(c.env);
            } else {
                vendorId.Unset();
            }
            keyFile.Set((dir.Path() / c.keyFile).string());
            scanner::ReloadVendorIdForTest();
            EXPECT_EQ(scanner::VendorId(), c.id) << (c.env ? c.env : "-") << " " << c.keyFile;
            EXPECT_STREQ(scanner::VendorIdText(), c.text);
        }
    }
    scanner::ReloadVendorIdForTest();
}

}  // namespace
