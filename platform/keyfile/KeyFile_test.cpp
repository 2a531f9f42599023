#include "KeyFile.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// What an operator reads when the key cannot be had: the path, and the system's reason or the line.
TEST(KeyFile, AFailureSaysWhereAndWhy) {
    const vdmtest::TempDir dir("keyreasons");
    const std::string good = dir.Write("keys.txt", "# keys\nshort = 0011\nbad = zz11\n").string();
    // Tests run as root, which reads any file whatever its mode: a directory in place of the file
    // and a path through a regular file are what root cannot read either.
    const std::string directory = (dir.Path() / "keys.d").string();
    std::filesystem::create_directory(directory);
    struct Case {
        const char* name;
        std::string path, key;
        std::size_t length;
        std::string problem;
    };
    const Case cases[] = {
        {"missing file", good + ".none", "short", 2, good + ".none: No such file or directory"},
        {"directory in its place", directory, "short", 2, directory + ": Is a directory"},
        {"path through a file", good + "/keys.txt", "short", 2,
         good + "/keys.txt: Not a directory"},
        {"wrong length", good, "short", 3,
         good + ", line 2: key \"short\" is not 3 bytes in hexadecimal"},
        {"not hexadecimal", good, "bad", 2,
         good + ", line 3: key \"bad\" is not 2 bytes in hexadecimal"},
        {"absent key", good, "absent", 2, good + ": no key \"absent\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string problem;
        EXPECT_FALSE(vdm::keys::ReadKeyFrom(c.path, c.key, c.length, &problem).has_value());
        EXPECT_EQ(problem, c.problem);
    }
    std::string problem = "untouched";
    EXPECT_TRUE(vdm::keys::ReadKeyFrom(good, "short", 2, &problem).has_value());
    EXPECT_EQ(problem, "untouched");
}

TEST(KeyFile, DevelopmentFileHoldsEveryKey) {
    EXPECT_TRUE(vdm::keys::ReadKey("mfg_record_key", 10).has_value());
    for (const char* name : {"template_key_1", "template_key_2", "template_key_3"})
        EXPECT_TRUE(vdm::keys::ReadKey(name, 16).has_value()) << name;
}

}  // namespace
