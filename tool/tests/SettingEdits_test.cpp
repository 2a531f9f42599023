// The operator's input into the dialog's edits, driven with Qt's test library: typing, moving,
// deleting and pasting into the address controls and the number edits, and what Save makes of
// edited, untouched and oddly loaded addresses.

#include "SettingEdits.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <string>
#include <utility>
#include <vector>

#include "Resource.h"
#include "ToolTestSupport.h"

namespace {

using namespace tunmarktest;

// Plays a key script into the widget: '{' Home, '}' End, '<' Left, '>' Right, '~' Backspace,
// '^' Delete, '!' select all, '@' paste; every other character is typed.
void Play(QWidget* widget, const std::string& script) {
    for (const char c : script) {
        switch (c) {
            case '{':
                QTest::keyClick(widget, Qt::Key_Home);
                break;
            case '}':
                QTest::keyClick(widget, Qt::Key_End);
                break;
            case '<':
                QTest::keyClick(widget, Qt::Key_Left);
                break;
            case '>':
                QTest::keyClick(widget, Qt::Key_Right);
                break;
            case '~':
                QTest::keyClick(widget, Qt::Key_Backspace);
                break;
            case '^':
                QTest::keyClick(widget, Qt::Key_Delete);
                break;
            case '!':
                QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
                break;
            case '@':
                QTest::keyClick(widget, Qt::Key_V, Qt::ControlModifier);
                break;
            default:
                QTest::keyClick(widget, c);
                break;
        }
    }
}

void SetClipboard(const std::string& text) {
    QApplication::clipboard()->setText(QString::fromStdString(text));
}

struct InputCase {
    const char* loaded;
    const char* clipboard;
    const char* keys;
    const char* shown;  // the edit's text afterwards
};

class SettingEditsTest : public ToolTest {};

TEST_F(SettingEditsTest, AddressControlTakesTypingMovingDeletingAndPasting) {
    const InputCase cases[] = {
        {"", "", "192.168.1.20", "192.168.1.20"},
        // A third digit moves on by itself; the '.' typed out of habit then changes nothing.
        {"", "", "19216812", "192.168.12"},
        {"", "", "192..168", "192.168."},
        // Numbers stay within 0 to 255 and three digits, and there are four of them at most.
        {"", "", "256", "25"},
        {"", "", "255.255.255.2555", "255.255.255.255"},
        {"", "", "1.2.3.4.5", "1.2.3.45"},
        {"", "", ".1", "1"},
        {"", "", "a1-2 ,3", "123."},
        // Backspace takes the dot only once the number behind it is gone.
        {"", "", "10.20.30.40~~~", "10.20.30"},
        {"", "", "10.20<<~", "10.20"},
        {"", "", "10.20<<~~", "1.20"},
        {"", "", "10.20{>>^", "10.20"},
        {"", "", "10.20{>>^^", "10.0"},
        // The arrows cross the dots like any character.
        {"10.20.30.40", "", "{>>>1", "10.120.30.40"},
        {"10.20.30.40", "", "}<<<~", "10.20.3.40"},
        // '.' moves to the next number and selects it, so typing replaces it.
        {"10.20.30.40", "", "{>.5", "10.5.30.40"},
        {"10.20.30.40", "", "{>..7", "10.20.7.40"},
        // A digit that does not fit a full number goes into the next one.
        {"123.4", "", "{>>>9", "123.9"},
        // A whole pasted address replaces the field wherever the cursor is; a partial one is
        // inserted where it fits, and anything else is refused.
        {"192.168.1.1", "  10.1.2.3\n", "{>>@", "10.1.2.3"},
        {"", "10.1", "@", "10.1"},
        {"10.1", ".2.3", "}@", "10.1.2.3"},
        {"10.1.2.3", "hello", "}@", "10.1.2.3"},
        {"10.1.2.3", "1.2.3.4.5", "}@", "10.1.2.3"},
        // A loaded host name or IPv6 address is replaced as a whole by the first change.
        {"localhost", "", "1", "1"},
        {"localhost", "", "x", "localhost"},
        {"localhost", "", ".", "localhost"},
        {"::1", "", "}~", ""},
        {"fe80::1", "", "<<<^", ""},
        {"localhost", "172.16.0.9", "@", "172.16.0.9"},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(std::string(c.loaded) + " | " + c.clipboard + " | " + c.keys);
        SetClipboard(c.clipboard);
        Ipv4AddressEdit edit(nullptr);
        edit.SetLoadedText(QString::fromLatin1(c.loaded));
        Play(&edit, c.keys);
        EXPECT_EQ(edit.text().toStdString(), c.shown);
    }
}

TEST_F(SettingEditsTest, NumberEditTakesDigitsUpToItsLimitAndReplacesAnOddLoadedText) {
    const InputCase cases[] = {
        {"", "", "4401", "4401"},
        {"", "", "44a0-1 ", "4401"},
        {"", "", "123456", "12345"},
        {"15", "", "}~9", "19"},
        {"", "4,401", "@", ""},
        {"", "1503", "@", "1503"},
        // What the file held the operator could not type: the first change replaces it.
        {"12abc", "", "}3", "3"},
        {"12abc", "", "}x", "12abc"},
        {" 1502 ", "", "}~", ""},
        {"123456", "", "{7", "7"},
        {"-1", "", "}~", ""},
        {"12abc", "1600", "@", "1600"},
        {"12abc", "", "<<", "12abc"},  // moving changes nothing
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(std::string(c.loaded) + " | " + c.clipboard + " | " + c.keys);
        SetClipboard(c.clipboard);
        NumberEdit edit(nullptr);
        edit.SetDigitLimit(5);
        edit.SetLoadedText(QString::fromLatin1(c.loaded));
        Play(&edit, c.keys);
        EXPECT_EQ(edit.text().toStdString(), c.shown);
    }
}

// ---- Save ---------------------------------------------------------------------------------------

Keys FileKeys(const std::string& vdmAddress, const std::string& dmAddress) {
    Keys keys = DefaultKeys();
    SetKey(keys, "VDMIPAddress", vdmAddress);
    SetKey(keys, "DMIPAddress", dmAddress);
    return keys;
}

constexpr const char* kVdmRefused = "VDM IP Address should be four numbers from 0 to 255.";
constexpr const char* kDmRefused = "DM IP Address should be four numbers from 0 to 255.";

TEST_F(SettingEditsTest, SaveWritesEditedAddressesWholeAndUntouchedOnesAsLoaded) {
    struct Case {
        const char* loadedVdm;
        const char* loadedDm;
        const char* clipboard;
        const char* vdmKeys;  // played after a click into the field; empty: left alone
        const char* dmKeys;
        const char* refused;  // the message, or null: saved
        const char* savedVdm;
        const char* savedDm;
    };
    const Case cases[] = {
        // Left alone, a host name, an IPv6 address or an address with blanks is saved as loaded.
        {"localhost", "::1", "", "", "", nullptr, "localhost", "::1"},
        {" 10.0.0.1 ", "fe80::1%eth0", "", "", "", nullptr, " 10.0.0.1 ", "fe80::1%eth0"},
        {"127.0.0.1", "10.1.2.3", "", "", "", nullptr, "127.0.0.1", "10.1.2.3"},
        // An edited address is saved whole, without leading zeros.
        {"127.0.0.1", "10.1.2.3", "", "!192.168.001.020", "", nullptr, "192.168.1.20", "10.1.2.3"},
        {"localhost", "::1", "", "", "10.9.8.7", nullptr, "localhost", "10.9.8.7"},
        {"127.0.0.1", "10.1.2.3", " 172.16.0.9\n", "@", "", nullptr, "172.16.0.9", "10.1.2.3"},
        // A key the address control refuses leaves the loaded text untouched.
        {"localhost", "10.1.2.3", "", "x", "", nullptr, "localhost", "10.1.2.3"},
        // Blank and partial addresses are refused, edited or loaded; the VDM address first.
        {"127.0.0.1", "10.1.2.3", "", "!10.0", "", kVdmRefused, "", ""},
        {"127.0.0.1", "10.1.2.3", "", "}~~~", "", kVdmRefused, "", ""},
        {"127.0.0.1", "10.1.2.3", "", "", "!~", kDmRefused, "", ""},
        {"localhost", "::1", "", "!~", "!~", kVdmRefused, "", ""},
        {"10.0", "10.1.2.3", "", "", "", kVdmRefused, "", ""},
        {"127.0.0.1", "", "", "", "", kDmRefused, "", ""},
        {"127.0.0.1", "192.168.1.", "", "", "", kDmRefused, "", ""},
        {"127.0.0.1", "1.2.3.256", "", "", "", kDmRefused, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.loadedVdm) + " / " + c.loadedDm + " / " + c.vdmKeys + " / " +
                     c.dmKeys);
        const std::string before = SettingsText(FileKeys(c.loadedVdm, c.loadedDm));
        WriteFile(ConfigPath(), before);
        messages.clear();
        SetClipboard(c.clipboard);
        CTunmarkDlg dlg;
        dlg.SetServicePollForTest(5);  // every Save restarts the service: two pauses and more
        dlg.OnInitDialog();
        for (const auto& [id, keys] :
             {std::pair{IDC_VDM_IP_ADDRESS, c.vdmKeys}, std::pair{IDC_DM_IP_ADDRESS, c.dmKeys}}) {
            if (*keys == '\0') continue;
            QTest::mouseClick(dlg.GetDlgItem(id), Qt::LeftButton);
            Play(dlg.GetDlgItem(id), keys);
        }
        QTest::mouseClick(Button(dlg, IDOK), Qt::LeftButton);

        ASSERT_EQ(messages.size(), 1u);
        if (c.refused != nullptr) {
            EXPECT_EQ(messages[0].text, c.refused);
            EXPECT_EQ(messages[0].icon, QMessageBox::Warning);
            EXPECT_EQ(ReadAll(ConfigPath()), before);
            EXPECT_EQ(Status(dlg), "");  // the service was not touched
            continue;
        }
        EXPECT_EQ(messages[0].text, "Configuration settings saved and service restarted.");
        EXPECT_EQ(ReadAll(ConfigPath()), SettingsText(FileKeys(c.savedVdm, c.savedDm)));
        // The fields now show what was written, and a second Save writes it again.
        EXPECT_EQ(Edit(dlg, IDC_VDM_IP_ADDRESS)->text().toStdString(), c.savedVdm);
        QTest::keyClick(Edit(dlg, IDC_DM_IP_ADDRESS), Qt::Key_Return);  // Enter saves
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(ReadAll(ConfigPath()), SettingsText(FileKeys(c.savedVdm, c.savedDm)));
    }
}

TEST_F(SettingEditsTest, SavedNumberFieldsHoldTheOperatorsDigitsOrTheLoadedText) {
    Keys keys = FileKeys("127.0.0.1", "10.1.2.3");
    keys[4].second = "12abc";   // XmlSocketServerPort
    keys[5].second = " 1502 ";  // VideoSocketServerPort, left alone
    WriteFile(ConfigPath(), SettingsText(keys));
    CTunmarkDlg dlg;
    dlg.OnInitDialog();
    QTest::mouseClick(Edit(dlg, IDC_XML_PORT), Qt::LeftButton);
    Play(Edit(dlg, IDC_XML_PORT), "1x6-00");
    QTest::mouseClick(Edit(dlg, IDC_IMAGE_QUALITY), Qt::LeftButton);
    Play(Edit(dlg, IDC_IMAGE_QUALITY), "!9q5");
    QTest::mouseClick(Button(dlg, IDOK), Qt::LeftButton);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Configuration settings saved and service restarted.");
    keys[4].second = "1600";
    keys[8].second = "95";  // ImageQuality
    EXPECT_EQ(ReadAll(ConfigPath()), SettingsText(keys));
}

}  // namespace
