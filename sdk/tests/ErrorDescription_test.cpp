// Texts of the SDK's result codes, and the hand-over of the communication library's range.

#include <gtest/gtest.h>

#include <string>

#include "FakeComm.h"
#include "Quorvel_Enroll_Core.h"

namespace {

// A result code and the exact text Quorvel_Enroll_GetErrorDescription must give for it.
struct Row {
    int code;
    const char* text;
};

TEST(ErrorDescription, GivesEachCodeItsTextByteForByte) {
    // Reset leaves the fake initialised, so codes handed to the communication library would have
    // their texts.
    fakecomm::Reset();
    // Texts are compared byte for byte, spelling included. Codes in gaps between known ones, such
    // as -1603, -2018 or -3014, and positive codes give "Unsupported Error."; so does -1, which is
    // not handed to the communication library.
    const Row rows[] = {
        {0, "Success."},
        {-1601, "No device found while image process"},
        {-1602, "Memory error while processing image."},
        {-1603, "Unsupported Error."},
        {-1604, "Unknown error occured while processing image."},
        {-1605, "Invalid parameter."},
        {-1610, "Image process not initiazed."},
        {-1611, "No file found while image process."},
        {-1612, "Unsupported Error."},
        {-2001, "Invalid product name length."},
        {-2003, "Failed to get product ID."},
        {-2018, "Unsupported Error."},
        {-2019, "Capture timeout."},
        {-2021, "Failed to get serial number."},
        {-2023, "Capture already started"},
        {-2025, "Device not initialized."},
        {-2026, "Passed object cannot be null or empty."},
        {-2031, "Faile to init device for image process."},
        {-2035, "Unsupported Error."},
        {-2049, "Exception Occurred"},
        {-2051, "Bad Quality Iris"},
        {-2055, "Capture Stop"},
        {-2056, "Unsupported Error."},
        {-2057, "Unsupported Error."},
        {-2060, "Hardware Interface Error"},
        {-2061, "Capture Failed [Reconnect Device]"},
        {-2062, "Unsupported Error."},
        {-3001, "Invalid Product ID."},
        {-3005, "CRC Type Faied."},
        {-3009, "Decryption Failed"},
        {-3013, "Failed to initialize mfg lib"},
        {-3014, "Unsupported Error."},
        {-1, "Unsupported Error."},
        {-100, "Unsupported Error."},
        {2021, "Unsupported Error."},
        {2000, "Unsupported Error."},
        {1, "Unsupported Error."},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(Quorvel_Enroll_GetErrorDescription(row.code), row.text) << row.code;
    }
}

TEST(ErrorDescription, CommunicationRangeComesFromTheCommunicationLibrary) {
    fakecomm::Reset();
    // Codes -2, -5 and -99 are answered by CommGetErrorDescription; -99 gives the library's text
    // for an unhandled code.
    EXPECT_STREQ(Quorvel_Enroll_GetErrorDescription(-5), "Hardware interface error.");
    EXPECT_STREQ(Quorvel_Enroll_GetErrorDescription(-2), CommGetErrorDescription(-2));
    EXPECT_STREQ(Quorvel_Enroll_GetErrorDescription(-99),
                 "Unhandled error occurred. Please contact Torvan Support.");

    // Without the library's handler its codes have the empty text; the SDK's own do not change.
    fakecomm::Fake().initialised = false;
    EXPECT_STREQ(Quorvel_Enroll_GetErrorDescription(-5), "");
    EXPECT_STREQ(Quorvel_Enroll_GetErrorDescription(-99), "");
    // -1 and -2019 are the SDK's own codes, so their texts stay as they were.
    EXPECT_STREQ(Quorvel_Enroll_GetErrorDescription(-1), "Unsupported Error.");
    EXPECT_STREQ(Quorvel_Enroll_GetErrorDescription(-2019), "Capture timeout.");
    // Reset sets initialised back to true for the tests that follow.
    fakecomm::Reset();
}

}  // namespace
