/*
 * Tests load_engine_keys on a key file written to a temporary directory. A valid file has three
 * 16-byte hex keys and four 32-bit guard words. The first test reads them back into EngineKeys.
 * The second test edits the good text one entry at a time and expects every variant to be refused.
 */
#include "keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "vdmtest/TempFiles.h"

namespace voq3 {
namespace {

class EngineKeyFile : public ::testing::Test {
protected:
    vdmtest::TempDir dir{"engine_keys"};
    std::string path = (dir.Path() / "keys.txt").string();
    void Write(const std::string& text) { vdmtest::WriteFile(path, text); }
};

const std::string kGood =
    "template_key_1 = 000102030405060708090a0b0c0d0e0f\n"
    "template_key_2 = 101112131415161718191a1b1c1d1e1f\n"
    "template_key_3 = 202122232425262728292a2b2c2d2e2f\n"
    "template_guard_words = 01000000020000000300000004000080\n";

// key_1 fills tagKey, key_2 fills cipherKey and key_3 fills featuresKey. The guard hex is read as
// little-endian words, so "04000080" becomes 0x80000004.
TEST_F(EngineKeyFile, ReadsTheThreeKeysAndTheGuardWords) {
    Write(kGood);
    EngineKeys keys{};
    ASSERT_TRUE(load_engine_keys(path, &keys));
    EXPECT_EQ(keys.tagKey[15], 0x0f);
    EXPECT_EQ(keys.cipherKey[0], 0x10);
    EXPECT_EQ(keys.featuresKey[5], 0x25);
    EXPECT_EQ(keys.guards[0], 1u);
    EXPECT_EQ(keys.guards[3], 0x80000004u);
}

TEST_F(EngineKeyFile, MissingOrMalformedEntriesAreRefused) {
    EngineKeys keys{};
    EXPECT_FALSE(load_engine_keys(path + ".absent", &keys));
    // Each pair replaces its first text with its second: key_2 removed, key_1 one byte short,
    // key_3 with non-hex digits, and a guard word of zero.
    const std::pair<std::string, std::string> broken[] = {
        {"template_key_2 = 101112131415161718191a1b1c1d1e1f\n", ""},
        {"template_key_1 = 000102030405060708090a0b0c0d0e0f\n",
         "template_key_1 = 000102030405060708090a0b0c0d0e\n"},
        {"template_key_3 = 202122232425262728292a2b2c2d2e2f\n",
         "template_key_3 = 202122232425262728292a2b2c2d2eZZ\n"},
        {"template_guard_words = 01000000020000000300000004000080\n",
         "template_guard_words = 01000000000000000300000004000080\n"},  // a zero word
    };
    for (const auto& [from, to] : broken) {
        std::string text = kGood;
        text.replace(text.find(from), from.size(), to);
        Write(text);
        EXPECT_FALSE(load_engine_keys(path, &keys)) << to;
    }
}

}  // namespace
}  // namespace voq3
