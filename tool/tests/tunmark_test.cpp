// The dialog's settings logic and the single-instance lock.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QValidator>
#include <string>
#include <utility>
#include <vector>

#include "Resource.h"
#include "Settings.h"
#include "ToolTestSupport.h"
#include "TunmarkApp.h"

namespace {

using namespace tunmarktest;
// Uses ToolTest's private working directory and its captured message boxes. None of these services
// is registered.
class DialogTest : public ToolTest {};

TEST_F(DialogTest, TemplateControlsHaveTheirIdentifiersTextsAndStates) {
    // OnInitDialog is never called, so the constructor alone builds the controls, their texts and
    // their starting states. '&' marks each mnemonic letter.
    CTunmarkDlg dlg;
    EXPECT_EQ(dlg.windowTitle().toStdString(), "Torvan VDM Configurator");
    const std::vector<std::pair<int, std::string>> texts = {
        {IDC_START, "&Start"},
        {IDC_STOP, "S&top"},
        {IDC_RESTART, "&Restart"},
        {IDC_VDM_IP_LABEL, "&VDM IP Address:"},
        {IDC_DM_IP_LABEL, "&DM IP Address:"},
        {IDC_USER_DEFAULT_PORT_LABEL, "User Default Port \n(4401-4410)"},
        {IDC_PORT_LABEL, "&Port:"},
        {IDC_XML_PORT_LABEL, "&XML Port:"},
        {IDC_VIDEO_PORT_LABEL, "V&ideo Port:"},
        {IDC_SAMPLE_PORT_LABEL, "S&ample Port:"},
        {IDOK, "Save Settin&gs"},
    };
    for (const auto& [id, text] : texts) {
        QWidget* w = dlg.GetDlgItem(id);
        // Stops at the first missing control, because the next line dereferences it.
        ASSERT_NE(w, nullptr) << id;
        // The "text" property reads labels, buttons and the check box alike.
        QString shown = w->property("text").toString();
        EXPECT_EQ(shown.toStdString(), text) << id;
    }
    // The labels without identifiers.
    std::vector<std::string> labels;
    // Labels without identifiers cannot be reached through GetDlgItem, so every QLabel child is
    // collected and searched by text.
    for (QLabel* label : dlg.findChildren<QLabel*>()) labels.push_back(label->text().toStdString());
    for (const char* text : {"D&M Port:", "Minimum Image &Contrast (50 - 200) :",
                             "S&ensor Timeout (0 - 50) :", "Minimum Image &Quality (1- 100) :"}) {
        EXPECT_NE(std::find(labels.begin(), labels.end(), text), labels.end()) << text;
    }
    // The statusLine member and the control registered as IDC_STATUS_LINE must be the same widget,
    // because tests read the status through the member.
    EXPECT_EQ(dlg.statusLine, dlg.GetDlgItem(IDC_STATUS_LINE));
    EXPECT_TRUE(dlg.statusLine->text().isEmpty());
    EXPECT_FALSE(dlg.GetDlgItem(IDC_IMAGE_CONTRAST)->isEnabled());
    // As the default button, Save is triggered by Return in any edit.
    EXPECT_TRUE(Button(dlg, IDOK)->isDefault());
    EXPECT_NE(Box(dlg, IDC_USER_DEFAULT_PORT), nullptr);
}

TEST_F(DialogTest, NumberEditsTakeDigitsOnlyUpToTheirLimit) {
    CTunmarkDlg dlg;
    // OnInitDialog runs first, since the checks below need each edit's validator and expect it to
    // be installed.
    dlg.OnInitDialog();
    const std::vector<std::pair<int, int>> limits = {
        {IDC_DM_PORT, 5},        {IDC_XML_PORT, 5},       {IDC_VIDEO_PORT, 5},
        {IDC_SAMPLE_PORT, 5},    {IDC_IMAGE_CONTRAST, 3}, {IDC_IMAGE_QUALITY, 3},
        {IDC_SENSOR_TIMEOUT, 2},
    };
    // For limit n, n nines must be Acceptable and n+1 nines Invalid. For example, the sensor
    // timeout's limit is 2, so "99" passes and "999" fails. Letters and a minus sign always fail.
    for (const auto& [id, limit] : limits) {
        const QValidator* validator = Edit(dlg, id)->validator();
        ASSERT_NE(validator, nullptr) << id;
        int pos = 0;
        QString fits(limit, QChar('9'));
        QString tooLong(limit + 1, QChar('9'));
        QString letter = QStringLiteral("1a");
        QString sign = QStringLiteral("-1");
        EXPECT_EQ(validator->validate(fits, pos), QValidator::Acceptable) << id;
        EXPECT_EQ(validator->validate(tooLong, pos), QValidator::Invalid) << id;
        EXPECT_EQ(validator->validate(letter, pos), QValidator::Invalid) << id;
        EXPECT_EQ(validator->validate(sign, pos), QValidator::Invalid) << id;
    }
    // The address controls take dotted IPv4 addresses only.
    const QValidator* ip = Edit(dlg, IDC_DM_IP_ADDRESS)->validator();
    ASSERT_NE(ip, nullptr);
    int pos = 0;
    QString good = QStringLiteral("192.168.0.255");
    QString octet = QStringLiteral("192.168.0.256");
    QString name = QStringLiteral("localhost");
    EXPECT_EQ(ip->validate(good, pos), QValidator::Acceptable);
    EXPECT_EQ(ip->validate(octet, pos), QValidator::Invalid);
    EXPECT_EQ(ip->validate(name, pos), QValidator::Invalid);
}

TEST_F(DialogTest, LoadFillAndSaveWriteTheTenKeysInTheFileForm) {
    // Another editor's extra key, comment and attribute do not survive a save.
    std::string file = SettingsText(DefaultKeys());
    // A comment and an unknown element go in before VDMIPAddress. The later exact comparison with
    // the ten-key file shows that both are dropped.
    file.insert(file.find("    <VDMIPAddress>"), "    <!-- note -->\r\n    <Extra>1</Extra>\r\n");
    WriteFile(ConfigPath(), file);

    CTunmarkDlg dlg;
    EXPECT_TRUE(dlg.OnInitDialog());
    EXPECT_EQ(dlg.VDMServiceName.toStdString(), "Torvan_KALDRO_VDM");
    const std::vector<std::pair<int, std::string>> shown = {
        {IDC_VDM_IP_ADDRESS, "127.0.0.1"},
        {IDC_DM_IP_ADDRESS, "10.1.2.3"},
        {IDC_DM_PORT, "4405"},
        {IDC_XML_PORT, "1501"},
        {IDC_VIDEO_PORT, "1502"},
        {IDC_SAMPLE_PORT, "1503"},
        {IDC_IMAGE_CONTRAST, "135"},
        {IDC_IMAGE_QUALITY, "60"},
        {IDC_SENSOR_TIMEOUT, "0"},
    };
    for (const auto& [id, text] : shown) EXPECT_EQ(Edit(dlg, id)->text().toStdString(), text) << id;
    // A non-empty DMSocketPort leaves the box unchecked and the port editable.
    EXPECT_FALSE(Box(dlg, IDC_USER_DEFAULT_PORT)->isChecked());
    EXPECT_TRUE(Edit(dlg, IDC_DM_PORT)->isEnabled());
    // The service is not registered here: no state, both buttons usable.
    EXPECT_EQ(Status(dlg), "");
    EXPECT_TRUE(Button(dlg, IDC_START)->isEnabled());
    EXPECT_TRUE(Button(dlg, IDC_STOP)->isEnabled());

    // Contrast is not set, because its edit is disabled; the loaded 135 must come through the save
    // unchanged.
    Edit(dlg, IDC_VDM_IP_ADDRESS)->setText("192.168.1.20");
    Edit(dlg, IDC_DM_IP_ADDRESS)->setText("192.168.1.30");
    Edit(dlg, IDC_DM_PORT)->setText("4410");
    Edit(dlg, IDC_XML_PORT)->setText("2501");
    Edit(dlg, IDC_VIDEO_PORT)->setText("2502");
    Edit(dlg, IDC_SAMPLE_PORT)->setText("2503");
    Edit(dlg, IDC_IMAGE_QUALITY)->setText("100");
    Edit(dlg, IDC_SENSOR_TIMEOUT)->setText("50");
    Button(dlg, IDOK)->click();

    EXPECT_EQ(ReadAll(ConfigPath()), SettingsText({{"VDMServiceName", "Torvan_KALDRO_VDM"},
                                                   {"VDMIPAddress", "192.168.1.20"},
                                                   {"DMIPAddress", "192.168.1.30"},
                                                   {"DMSocketPort", "4410"},
                                                   {"XmlSocketServerPort", "2501"},
                                                   {"VideoSocketServerPort", "2502"},
                                                   {"SampleSocketServerPort", "2503"},
                                                   {"ImageContrast", "135"},
                                                   {"ImageQuality", "100"},
                                                   {"SensorTimeOut", "50"}}));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Tunmark");
    EXPECT_EQ(messages[0].text, "Configuration settings saved and service restarted.");
    // Success has no icon, unlike the Warning for refused input and the Critical for write
    // failures below.
    EXPECT_EQ(messages[0].icon, QMessageBox::NoIcon);
    // Saving stopped and started the (unknown) service; the dialog stays open.
    EXPECT_EQ(Status(dlg), "Service Start Failed.");
    EXPECT_TRUE(dlg.isVisible());

    // What was saved loads back the same.
    CTunmarkDlg again;
    // A fresh dialog reloading the saved file must show the same values, so save and load agree on
    // the file form.
    again.OnInitDialog();
    EXPECT_EQ(again.DMSocketPort, dlg.DMSocketPort);
    EXPECT_EQ(again.ImageQuality.toStdString(), "100");
}

TEST_F(DialogTest, SaveChecksContrastTimeoutAndQualityInOrderWithInclusiveBounds) {
    struct Case {
        const char* contrast;
        const char* timeout;
        const char* quality;
        const char* message;  // null: saved
    };
    // Contrast must be 50 to 200, timeout at most 50 and quality 1 to 100, all inclusive, checked
    // in that order. An empty contrast or quality fails as too low. In the case
    // {"135","99","999"}, the contrast passes and the timeout fails, so quality is never reported.
    const Case cases[] = {
        {"49", "0", "60", "Contrast should be more than 50"},
        {"", "0", "60", "Contrast should be more than 50"},
        {"201", "0", "60", "Contrast should be less than 200"},
        {"135", "51", "60", "TimeOut should be less than 50"},
        {"135", "0", "0", "Quality should be more than 1."},
        {"135", "0", "", "Quality should be more than 1."},
        {"135", "0", "101", "Quality should be less than 100."},
        // The first failing check is the one reported.
        {"10", "99", "0", "Contrast should be more than 50"},
        {"135", "99", "999", "TimeOut should be less than 50"},
        // Bounds pass; an empty timeout is 0.
        {"50", "50", "1", nullptr},
        {"200", "", "100", nullptr},
    };
    const std::string before = SettingsText(DefaultKeys());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.contrast) + "/" + c.timeout + "/" + c.quality);
        // Rewritten for every case so that an accepted save in an earlier case cannot change this
        // case's starting file.
        WriteFile(ConfigPath(), before);
        messages.clear();
        CTunmarkDlg dlg;
        dlg.OnInitDialog();
        Edit(dlg, IDC_IMAGE_CONTRAST)->setText(c.contrast);
        Edit(dlg, IDC_SENSOR_TIMEOUT)->setText(c.timeout);
        Edit(dlg, IDC_IMAGE_QUALITY)->setText(c.quality);
        dlg.OnBnClickedSaveSettings();
        ASSERT_EQ(messages.size(), 1u);
        if (c.message != nullptr) {
            EXPECT_EQ(messages[0].text, c.message);
            EXPECT_EQ(messages[0].icon, QMessageBox::Warning);
            EXPECT_EQ(ReadAll(ConfigPath()), before);
            // A refused save leaves the status empty, showing the service was neither stopped nor
            // started.
            EXPECT_EQ(Status(dlg), "");  // the service was not touched
        } else {
            EXPECT_EQ(messages[0].text, "Configuration settings saved and service restarted.");
            Keys keys = DefaultKeys();
            SetKey(keys, "ImageContrast", c.contrast);
            // The texts are written as typed, so an empty timeout becomes an empty element, not
            // "0".
            SetKey(keys, "SensorTimeOut", c.timeout);
            SetKey(keys, "ImageQuality", c.quality);
            EXPECT_EQ(ReadAll(ConfigPath()), SettingsText(keys));
        }
    }
}

TEST_F(DialogTest, DefaultPortBoxEmptiesAndDisablesThePort) {
    Keys keys = DefaultKeys();
    SetKey(keys, "DMSocketPort", "4405");
    WriteFile(ConfigPath(), SettingsText(keys));
    CTunmarkDlg dlg;
    dlg.OnInitDialog();
    QCheckBox* box = Box(dlg, IDC_USER_DEFAULT_PORT);
    QLineEdit* port = Edit(dlg, IDC_DM_PORT);

    // Checking the box clears the port and disables it at once, before any save.
    box->click();
    EXPECT_TRUE(box->isChecked());
    EXPECT_FALSE(port->isEnabled());
    EXPECT_EQ(port->text().toStdString(), "");
    // Unchecking does not bring the earlier port back.
    box->click();
    EXPECT_FALSE(box->isChecked());
    EXPECT_TRUE(port->isEnabled());
    EXPECT_EQ(port->text().toStdString(), "");
    // An empty port, box checked or not, is written as an empty element.
    dlg.OnBnClickedSaveSettings();
    // Apart from the emptied port, every key is written exactly as loaded.
    SetKey(keys, "DMSocketPort", "");
    EXPECT_EQ(ReadAll(ConfigPath()), SettingsText(keys));

    // Such a file checks the box again, with the port disabled.
    CTunmarkDlg again;
    again.OnInitDialog();
    // An empty DMSocketPort on load checks the box and disables the port.
    EXPECT_TRUE(Box(again, IDC_USER_DEFAULT_PORT)->isChecked());
    EXPECT_FALSE(Edit(again, IDC_DM_PORT)->isEnabled());
    EXPECT_EQ(Edit(again, IDC_DM_PORT)->text().toStdString(), "");

    // Port 0 is a port, not the default box.
    SetKey(keys, "DMSocketPort", "0");
    WriteFile(ConfigPath(), SettingsText(keys));
    CTunmarkDlg zero;
    zero.OnInitDialog();
    EXPECT_FALSE(Box(zero, IDC_USER_DEFAULT_PORT)->isChecked());
    EXPECT_TRUE(Edit(zero, IDC_DM_PORT)->isEnabled());
    // "0" is not empty, so the box stays unchecked and the port editable.
    EXPECT_EQ(Edit(zero, IDC_DM_PORT)->text().toStdString(), "0");
}

TEST_F(DialogTest, LoadedTextsAreShownAsTheyAre) {
    // White space is kept, and unknown or differently cased keys are not taken.
    Keys keys = DefaultKeys();
    SetKey(keys, "XmlSocketServerPort", " 1501 ");
    std::string file = SettingsText(keys);
    // Appended after the original keys: a lower-case name, which must be ignored, and a second
    // XmlSocketServerPort, which overrides the earlier " 1501 ".
    file.insert(file.find("</ConfiguratorSettings>"),
                "    <dmsocketport>9</dmsocketport>\r\n"
                "    <XmlSocketServerPort>1601</XmlSocketServerPort>\r\n");
    WriteFile(ConfigPath(), file);
    CTunmarkDlg dlg;
    dlg.OnInitDialog();
    // The later duplicate wins.
    EXPECT_EQ(Edit(dlg, IDC_XML_PORT)->text().toStdString(), "1601");
    EXPECT_EQ(Edit(dlg, IDC_DM_PORT)->text().toStdString(), "4405");

    SetKey(keys, "VideoSocketServerPort", " 1502 ");
    SetKey(keys, "ImageContrast", "1500");
    WriteFile(ConfigPath(), SettingsText(keys));
    CTunmarkDlg spaced;
    spaced.OnInitDialog();
    // The blanks around the port stay in the edit; the loaded text is not trimmed.
    EXPECT_EQ(Edit(spaced, IDC_VIDEO_PORT)->text().toStdString(), " 1502 ");
    // A stored contrast out of range can never be saved from the tool.
    EXPECT_EQ(Edit(spaced, IDC_IMAGE_CONTRAST)->text().toStdString(), "1500");
    spaced.OnBnClickedSaveSettings();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Contrast should be less than 200");
}

// With no file, every edit is empty. The empty port checks the box, and the empty service name
// leaves the service state unknown.
TEST_F(DialogTest, MissingFileOpensEmptyWithTheDefaultPortBoxChecked) {
    CTunmarkDlg dlg;
    dlg.OnInitDialog();
    for (int id : {IDC_VDM_IP_ADDRESS, IDC_DM_IP_ADDRESS, IDC_DM_PORT, IDC_XML_PORT, IDC_VIDEO_PORT,
                   IDC_SAMPLE_PORT, IDC_IMAGE_CONTRAST, IDC_IMAGE_QUALITY, IDC_SENSOR_TIMEOUT}) {
        EXPECT_TRUE(Edit(dlg, id)->text().isEmpty()) << id;
    }
    EXPECT_TRUE(dlg.VDMServiceName.isEmpty());
    EXPECT_TRUE(Box(dlg, IDC_USER_DEFAULT_PORT)->isChecked());
    EXPECT_FALSE(Edit(dlg, IDC_DM_PORT)->isEnabled());
    EXPECT_EQ(Status(dlg), "");
    EXPECT_TRUE(Button(dlg, IDC_START)->isEnabled());
    EXPECT_TRUE(Button(dlg, IDC_STOP)->isEnabled());
    // The empty contrast fails first; no file appears.
    dlg.OnBnClickedSaveSettings();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Contrast should be more than 50");
    // The save is refused on the empty contrast before any write, so the file is never created.
    EXPECT_FALSE(fs::exists(ConfigPath()));
}

TEST_F(DialogTest, UnwritableFileIsReportedAndTheServiceLeftAlone) {
    WriteFile(ConfigPath(), SettingsText(DefaultKeys()));
    CTunmarkDlg dlg;
    dlg.OnInitDialog();
    // A directory in the file's place cannot be written over, whoever runs the test.
    fs::remove(ConfigPath());
    // The file loaded fine, and only the write fails, because the path is now a directory.
    fs::create_directory(ConfigPath());
    dlg.OnBnClickedSaveSettings();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].icon, QMessageBox::Critical);
    EXPECT_NE(messages[0].text, "Configuration settings saved and service restarted.");
    // The write failure stops the save before the service restart, so the status stays empty.
    EXPECT_EQ(Status(dlg), "");  // neither stopped nor started
    // The failed write did not remove or replace the directory.
    EXPECT_TRUE(fs::is_directory(ConfigPath()));
}

// ---- Single instance --------------------------------------------------------------------------

class SingleInstanceTest : public ToolTest {
protected:
    // Holds the lock as another copy would; -1 when it is taken already.
    static int Hold(const std::string& path) {
        // O_CREAT makes the lock file when it is missing. LOCK_NB makes the lock fail at once
        // instead of waiting when another descriptor holds it. Closing the returned descriptor
        // releases the lock.
        int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
};

TEST_F(SingleInstanceTest, LockFileIsNamedAfterTheMutex) {
    CTunmarkApp app(dir.string());
    // The lock file is the mutex name with its backslash turned into an underscore and ".lock"
    // appended, placed in the given directory.
    EXPECT_EQ(app.InstanceLockPath(), dir.string() + "/Global_Torvan-KALDRO-VDM.lock");
    EXPECT_EQ(CTunmarkApp::DefaultLockDirectory(), "/tmp");
}

TEST_F(SingleInstanceTest, SecondCopyIsRefusedWithTheErrorMessage) {
    CTunmarkApp app(dir.string());
    int other = Hold(app.InstanceLockPath());
    ASSERT_GE(other, 0);
    EXPECT_FALSE(app.InitInstance());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Tunmark");
    EXPECT_EQ(messages[0].text, kAlreadyRunningText);
    EXPECT_EQ(messages[0].icon, QMessageBox::Critical);
    // The refused copy keeps no descriptor, so ExitInstance has nothing to release and returns 0.
    EXPECT_EQ(app.instanceMutex, -1);
    EXPECT_EQ(app.ExitInstance(), 0);
    ::close(other);
}

TEST_F(SingleInstanceTest, RunningCopyHoldsTheLockUntilItExits) {
    CTunmarkApp app(dir.string());
    bool dialogSeen = false;
    // InitInstance blocks in the modal dialog, so this zero-delay timer fires inside the dialog's
    // event loop while the first copy holds the lock.
    QTimer::singleShot(0, [&] {
        // While the first copy's dialog runs, a second copy is turned away.
        CTunmarkApp second(dir.string());
        EXPECT_FALSE(second.InitInstance());
        QWidget* modal = QApplication::activeModalWidget();
        auto* dlg = dynamic_cast<CTunmarkDlg*>(modal);
        dialogSeen = dlg != nullptr;
        // Rejecting the dialog ends its loop, which lets the outer InitInstance return false.
        if (dlg != nullptr) dlg->reject();
    });
    EXPECT_FALSE(app.InitInstance());
    EXPECT_TRUE(dialogSeen);
    // The only message is the second copy's refusal; the first copy's dialog showed none.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, kAlreadyRunningText);
    // The lock is still held after the dialog closes, until ExitInstance releases it. After that,
    // Hold succeeds.
    EXPECT_EQ(Hold(app.InstanceLockPath()), -1);
    app.ExitInstance();
    int fd = Hold(app.InstanceLockPath());
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

TEST_F(SingleInstanceTest, LockThatCannotBeMadeDoesNotStopTheProgram) {
    // The directory does not exist, so the lock file cannot be opened.
    CTunmarkApp app((dir / "missing").string());
    bool dialogSeen = false;
    QTimer::singleShot(0, [&] {
        auto* dlg = dynamic_cast<CTunmarkDlg*>(QApplication::activeModalWidget());
        dialogSeen = dlg != nullptr;
        if (dlg != nullptr) dlg->reject();
    });
    EXPECT_FALSE(app.InitInstance());
    EXPECT_TRUE(dialogSeen);
    // Failing to make the lock neither stops the dialog from running nor shows any message.
    EXPECT_TRUE(messages.empty());
}

}  // namespace
