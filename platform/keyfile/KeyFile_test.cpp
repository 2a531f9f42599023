#include "KeyFile.h"

#include <gtest/gtest.h>

#include <string>

#include "vdmtest/TempFiles.h"

namespace {

// A key file holding `text`, in a directory of this process's own.
std::string WriteTemp(const std::string& text) {
    static const vdmtest::TempDir dir("keys");
    return dir.Write("keys.txt", text).string();
}

TEST(KeyFile, ReadsNamedKeyAmongCommentsAndOthers) {
    const auto path = WriteTemp("# comment\nother = 0011\n  wanted =  A0b1C2  \r\n");
    const auto key = vdm::keys::ReadKeyFrom(path, "wanted", 3);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, (std::vector<std::uint8_t>{0xA0, 0xB1, 0xC2}));
}

TEST(KeyFile, MissingMalformedOrWrongLengthGivesNothing) {
    const auto path = WriteTemp("short = 0011\nbad = zz11\n");
    EXPECT_FALSE(vdm::keys::ReadKeyFrom(path, "short", 3).has_value());
    EXPECT_FALSE(vdm::keys::ReadKeyFrom(path, "bad", 2).has_value());
    EXPECT_FALSE(vdm::keys::ReadKeyFrom(path, "absent", 2).has_value());
    EXPECT_FALSE(vdm::keys::ReadKeyFrom(path + ".none", "short", 2).has_value());
}

TEST(KeyFile, DevelopmentFileHoldsEveryKey) {
    EXPECT_TRUE(vdm::keys::ReadKey("mfg_record_key", 10).has_value());
    for (const char* name : {"template_key_1", "template_key_2", "template_key_3"})
        EXPECT_TRUE(vdm::keys::ReadKey(name, 16).has_value()) << name;
}

}  // namespace
