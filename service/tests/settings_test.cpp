/*
 * Checks both readers of the configurator settings file and its writer. The service side parses
 * XML into typed ConfiguratorSettings: it keeps defaults for absent keys, trims values, converts
 * numbers with AtoiSaturating and throws Boost exceptions on bad files. The tool side reads and
 * writes the same keys as raw ConfiguratorSettingsTexts, keeping blanks and escaping markup, and
 * replaces the file while keeping its mode and group. ReadConfigParams is checked to find the file
 * only through the install-path environment variable.
 */
#include "Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/exception/exception.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "VDMConnector.h"

namespace {

namespace fs = std::filesystem;

// value is the 32-bit result, clamped at INT32_MIN and INT32_MAX. port is that value's low 16
// bits. For example, 70000 - 65536 is 4464; -1 gives 65535; 2147483647 is 0x7FFFFFFF, giving
// 65535; the minimum, 0x80000000, gives 0; 65536 gives 0. Reading stops at the first non-digit, so
// "15 01" gives 15 and "12abc" gives 12. The long run of leading zeros still reads as 65536 rather
// than saturating.
TEST(AtoiSaturating, ReadsLikeAtoiAndKeepsLow16BitsInTheService) {
    struct Case {
        const char* text;
        int32_t value;
        uint16_t port;
    };
    const Case cases[] = {
        {"1501", 1501, 1501},
        {" 1501 ", 1501, 1501},
        {"70000", 70000, 4464},
        {"-1", -1, 65535},
        {"12abc", 12, 12},
        {"", 0, 0},
        {"abc", 0, 0},
        {"+5", 5, 5},
        {"-", 0, 0},
        {"+-5", 0, 0},
        {"\t\n 42", 42, 42},
        {"15 01", 15, 15},
        {"2147483647", 2147483647, 65535},
        {"2147483648", 2147483647, 65535},
        {"99999999999", 2147483647, 65535},
        {"-2147483648", -2147483647 - 1, 0},
        {"-99999999999", -2147483647 - 1, 0},
        {"000000000000000000000065536", 65536, 0},
        {"99999999999999999999999999999999", 2147483647, 65535},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AtoiSaturating(c.text), c.value) << '"' << c.text << '"';
        // The same text goes through the service's XML parser, so the 16-bit truncation is checked
        // in the port field itself and not only in AtoiSaturating.
        std::istringstream in(std::string("<ConfiguratorSettings><XmlSocketServerPort>") + c.text +
                              "</XmlSocketServerPort></ConfiguratorSettings>");
        ConfiguratorSettings s;
        ParseServiceSettings(in, s);
        EXPECT_EQ(s.XmlSocketServerPort, c.port) << '"' << c.text << '"';
    }
}

ConfiguratorSettings ParseService(const std::string& xml) {
    std::istringstream in(xml);
    ConfiguratorSettings s;
    ParseServiceSettings(in, s);
    return s;
}

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = vdmtest::MakeTempDir("settings");
        file = dir / kSettingsFileName;
    }
    void TearDown() override {
        // The error_code overload keeps TearDown from throwing if the directory is already gone.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void Write(const std::string& content) {
        // Binary mode writes the test's bytes unchanged, CRLFs included. trunc lets one test
        // rewrite the file several times.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ConfiguratorSettingsTexts ReadTexts() {
        ConfiguratorSettingsTexts t;
        // ReadSettingsTexts must succeed here; tests that expect it to fail call it directly.
        EXPECT_TRUE(ReadSettingsTexts(file, t));
        return t;
    }
    fs::path dir;
    fs::path file;
};

TEST_F(SettingsFileTest, KeyMatching) {
    // Empty element: the service keeps its defaults, the tool has ten empty texts.
    Write("<?xml version=\"1.0\"?>\r\n<ConfiguratorSettings>\r\n</ConfiguratorSettings>\r\n");
    ConfiguratorSettings s;
    ReadServiceSettingsFile(file, s);
    // These are the service's defaults, since the element holds no keys at all.
    EXPECT_EQ(s.VDMServiceName, "");
    EXPECT_EQ(s.VDMIPAddress, "127.0.0.1");
    EXPECT_EQ(s.DMIPAddress, "127.0.0.1");
    EXPECT_EQ(s.DMSocketPort, 4401);
    EXPECT_EQ(s.ImageContrast, 135);
    EXPECT_EQ(s.ImageQuality, 60);
    EXPECT_EQ(s.SensorTimeOut, 0);
    EXPECT_EQ(s.XmlSocketServerPort, 1501);
    EXPECT_EQ(s.VideoSocketServerPort, 1502);
    EXPECT_EQ(s.SampleSocketServerPort, 1503);
    EXPECT_EQ(ReadTexts(), ConfiguratorSettingsTexts{});

    // Wrong case ignored, last duplicate wins, comments, attributes and unknown keys skipped,
    // blanks trimmed for the service and kept for the tool.
    Write(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<!-- written by hand -->\n"
        "<ConfiguratorSettings version=\"2\">\n"
        "  <dmsocketport>9</dmsocketport>\n"
        "  <XmlSocketServerPort>1600</XmlSocketServerPort>\n"
        "  <!-- a comment -->\n"
        "  <Unknown>7</Unknown>\n"
        "  <ImageQuality unit=\"%\">77</ImageQuality>\n"
        "  <XmlSocketServerPort> 1501 </XmlSocketServerPort>\n"
        "  <DMIPAddress>  10.0.0.1 </DMIPAddress>\n"
        "</ConfiguratorSettings>\n");
    // Reset to defaults first, so the 4401 below shows the lower-case key was ignored rather than
    // left over from the previous read.
    s = ConfiguratorSettings{};
    ReadServiceSettingsFile(file, s);
    EXPECT_EQ(s.DMSocketPort, 4401);
    // The second XmlSocketServerPort, " 1501 ", replaces 1600 and is trimmed to 1501.
    EXPECT_EQ(s.XmlSocketServerPort, 1501);
    EXPECT_EQ(s.ImageQuality, 77);
    EXPECT_EQ(s.DMIPAddress, "10.0.0.1");
    ConfiguratorSettingsTexts t = ReadTexts();
    EXPECT_EQ(t.XmlSocketServerPort, " 1501 ");
    EXPECT_EQ(t.DMIPAddress, "  10.0.0.1 ");
    // Only the wrong-case key is present, so the tool's DMSocketPort text stays empty.
    EXPECT_EQ(t.DMSocketPort, "");
    EXPECT_EQ(t.ImageQuality, "77");

    // Empty DMSocketPort and "0" both mean "the default DM ports" to the service.
    EXPECT_EQ(
        ParseService("<ConfiguratorSettings><DMSocketPort/></ConfiguratorSettings>").DMSocketPort,
        0);
    EXPECT_EQ(ParseService("<ConfiguratorSettings><DMSocketPort>0</DMSocketPort>"
                           "</ConfiguratorSettings>")
                  .DMSocketPort,
              0);
}

TEST_F(SettingsFileTest, FailuresLeaveTheSettingsAlone) {
    const char* bad[] = {
        "<ConfiguratorSettings><DMSocketPort>5</DMSocketPort>",      // not well-formed
        "<Other><DMSocketPort>5</DMSocketPort></Other>",             // no ConfiguratorSettings
        "<Top><ConfiguratorSettings><DMSocketPort>5</DMSocketPort>"  // not at the top
        "</ConfiguratorSettings></Top>",
        "",
    };
    for (const char* content : bad) {
        Write(content);
        ConfiguratorSettings s;
        // The preset 1234 must survive each failed read. On the tool side, the preset "x" must be
        // cleared instead: after a failure, t equals an empty ConfiguratorSettingsTexts.
        s.DMSocketPort = 1234;
        // Boost's own errors, so the service logs Boost's diagnostic text for them.
        EXPECT_THROW(ReadServiceSettingsFile(file, s), boost::exception) << content;
        EXPECT_EQ(s.DMSocketPort, 1234);
        ConfiguratorSettingsTexts t;
        t.DMSocketPort = "x";
        EXPECT_FALSE(ReadSettingsTexts(file, t)) << content;
        EXPECT_EQ(t, ConfiguratorSettingsTexts{});
    }
    fs::remove(file);
    ConfiguratorSettings s;
    // A missing file also throws a Boost exception rather than silently keeping the defaults.
    EXPECT_THROW(ReadServiceSettingsFile(file, s), boost::exception);
}

// The tool texts that match the exact file text in WriterFormIsExact, with DMSocketPort left
// empty.
ConfiguratorSettingsTexts Typical() {
    ConfiguratorSettingsTexts t;
    t.VDMServiceName = "Torvan_KALDRO_VDM";
    t.VDMIPAddress = "127.0.0.1";
    t.DMIPAddress = "127.0.0.1";
    t.DMSocketPort = "";
    t.XmlSocketServerPort = "1501";
    t.VideoSocketServerPort = "1502";
    t.SampleSocketServerPort = "1503";
    t.ImageContrast = "135";
    t.ImageQuality = "60";
    t.SensorTimeOut = "0";
    return t;
}

TEST_F(SettingsFileTest, WriterFormIsExact) {
    const std::string typical =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<ConfiguratorSettings>\r\n"
        "    <VDMServiceName>Torvan_KALDRO_VDM</VDMServiceName>\r\n"
        "    <VDMIPAddress>127.0.0.1</VDMIPAddress>\r\n"
        "    <DMIPAddress>127.0.0.1</DMIPAddress>\r\n"
        "    <DMSocketPort/>\r\n"
        "    <XmlSocketServerPort>1501</XmlSocketServerPort>\r\n"
        "    <VideoSocketServerPort>1502</VideoSocketServerPort>\r\n"
        "    <SampleSocketServerPort>1503</SampleSocketServerPort>\r\n"
        "    <ImageContrast>135</ImageContrast>\r\n"
        "    <ImageQuality>60</ImageQuality>\r\n"
        "    <SensorTimeOut>0</SensorTimeOut>\r\n"
        "</ConfiguratorSettings>\r\n";
    // The writer's exact form: a UTF-8 declaration, four-space indent, CRLF after every line, and
    // an empty value written as a self-closing tag.
    EXPECT_EQ(FormatSettingsTexts(Typical()), typical);

    ConfiguratorSettingsTexts odd = Typical();
    odd.VDMServiceName = "a<b>&\"'c";
    // An all-blank value has its first space written as &#32;; the round trip below reads the
    // three spaces back unchanged.
    odd.VDMIPAddress = "   ";
    odd.ImageContrast = "";
    std::string form = FormatSettingsTexts(odd);
    EXPECT_NE(form.find("    <VDMServiceName>a&lt;b&gt;&amp;&quot;&apos;c</VDMServiceName>\r\n"),
              std::string::npos)
        << form;
    EXPECT_NE(form.find("    <VDMIPAddress>&#32;  </VDMIPAddress>\r\n"), std::string::npos) << form;
    EXPECT_NE(form.find("    <ImageContrast/>\r\n"), std::string::npos) << form;
    // Every line ends in CRLF, none in a bare LF.
    for (size_t i = 0; i < form.size(); ++i) {
        if (form[i] == '\n') {
            // The i > 0 check keeps a leading LF from reading before the string's start.
            ASSERT_TRUE(i > 0 && form[i - 1] == '\r') << i;
        }
    }
}

// A group this process may give its files other than the one they get anyway, where it has one.
gid_t GroupOtherThanOwn() {
    // getgroups(0, nullptr) returns the number of supplementary groups; the buffer gets one slot
    // more. The second call's result, the count actually filled, trims it.
    std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)) + 1);
    groups.resize(static_cast<size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
    for (gid_t g : groups) {
        if (g != ::getegid()) return g;
    }
    // With no other group, root can still give a file any gid, hence a made-up one. Anyone else
    // falls back to their own group, and the group check then only shows it was kept.
    return ::geteuid() == 0 ? 4242 : ::getegid();
}

TEST_F(SettingsFileTest, RoundTripThroughToolAndService) {
    ConfiguratorSettingsTexts odd = Typical();
    odd.VDMServiceName = "a<b>&\"'c";
    odd.VDMIPAddress = "   ";
    odd.DMIPAddress = " 10.1.2.3 ";
    odd.XmlSocketServerPort = " 70000 ";
    // Typical, the odd texts and all-empty texts each read back exactly as written: blanks,
    // entities and empty tags included.
    for (const auto& texts : {Typical(), odd, ConfiguratorSettingsTexts{}}) {
        ASSERT_TRUE(WriteSettingsTexts(file, texts));
        EXPECT_EQ(ReadTexts(), texts);
    }
    // The tool's file as the service reads it.
    ASSERT_TRUE(WriteSettingsTexts(file, odd));
    ConfiguratorSettings s;
    ReadServiceSettingsFile(file, s);
    EXPECT_EQ(s.VDMServiceName, "a<b>&\"'c");
    EXPECT_EQ(s.DMIPAddress, "10.1.2.3");
    // " 70000 " is trimmed, read as 70000 and truncated to 16 bits: 70000 - 65536 is 4464.
    EXPECT_EQ(s.XmlSocketServerPort, 4464);
    EXPECT_EQ(s.DMSocketPort, 0);
    EXPECT_EQ(s.ImageQuality, 60);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // A save into a directory that does not exist fails and returns false.
    EXPECT_FALSE(WriteSettingsTexts(dir / "missing" / kSettingsFileName, Typical()));

    // A save keeps the mode and group of the file it replaces, so that the service's group can
    // still read what an administrator saved.
    const gid_t group = GroupOtherThanOwn();
    // A uid of -1 leaves the owner as it is and changes only the group.
    ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), group), 0);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(WriteSettingsTexts(file, odd));
    EXPECT_EQ(fs::status(file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    struct stat saved {};
    ASSERT_EQ(::stat(file.c_str(), &saved), 0);
    EXPECT_EQ(saved.st_gid, group);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // A file that cannot be written is left as it was.
    if (::geteuid() != 0) {
        ASSERT_TRUE(WriteSettingsTexts(file, Typical()));
        fs::permissions(file, fs::perms::owner_read);
        EXPECT_FALSE(WriteSettingsTexts(file, odd));
        // The failed save left the earlier contents in place.
        EXPECT_EQ(ReadTexts(), Typical());
    }
}

// ReadConfigParams: the install directory's file, or nothing at all when the variable is unset.
TEST_F(SettingsFileTest, ReadConfigParamsUsesOnlyTheInstallDirectory) {
    // ReadConfigParams is static, yet its result shows in this connector's settings.
    CVDMConnector connector{};
    const fs::path cwd = fs::current_path();
    // Working from the directory that holds a settings file shows it is not found there: with the
    // variable unset, the call returns 0 and the port stays at its default of 1501.
    fs::current_path(dir);
    Write(
        "<ConfiguratorSettings><XmlSocketServerPort>2000</XmlSocketServerPort>"
        "</ConfiguratorSettings>");
    ::unsetenv(kInstallPathVariable);
    EXPECT_EQ(CVDMConnector::ReadConfigParams(), 0);
    EXPECT_EQ(connector.settings.XmlSocketServerPort, 1501);
    fs::current_path(cwd);

    ::setenv(kInstallPathVariable, dir.c_str(), 1);
    EXPECT_EQ(CVDMConnector::ReadConfigParams(), 0);
    EXPECT_EQ(connector.settings.XmlSocketServerPort, 2000);

    Write("<ConfiguratorSettings><XmlSocketServerPort>3000</XmlSocketServerPort>");
    // An unterminated root element gives -2 and leaves the previously read 2000 in place.
    EXPECT_EQ(CVDMConnector::ReadConfigParams(), -2);
    EXPECT_EQ(connector.settings.XmlSocketServerPort, 2000);
    ::unsetenv(kInstallPathVariable);
}

}  // namespace
