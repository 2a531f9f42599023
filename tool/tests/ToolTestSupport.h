#pragma once
// What the configurator's tests share: a private working directory and service-control root,
// the message boxes the operator would have seen, and the dialog's controls by identifier.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "MessageBox.h"
#include "TunmarkDlg.h"
#include "vdmtest/SettingsFile.h"
#include "vdmtest/TempFiles.h"

namespace tunmarktest {

namespace fs = std::filesystem;

struct ShownMessage {
    std::string title;
    std::string text;
    QMessageBox::Icon icon;
};

using vdmtest::ReadAll;
using vdmtest::WriteFile;

// A settings file's elements, name and text, in file order.
using Keys = vdmtest::SettingsElements;

using vdmtest::SettingsText;

// A complete file for a service that is not registered, so no service is touched.
inline Keys DefaultKeys() {
    return {{"VDMServiceName", "Torvan_KALDRO_VDM"},
            {"VDMIPAddress", "127.0.0.1"},
            {"DMIPAddress", "10.1.2.3"},
            {"DMSocketPort", "4405"},
            {"XmlSocketServerPort", "1501"},
            {"VideoSocketServerPort", "1502"},
            {"SampleSocketServerPort", "1503"},
            {"ImageContrast", "135"},
            {"ImageQuality", "60"},
            {"SensorTimeOut", "0"}};
}

inline void SetKey(Keys& keys, const std::string& key, const std::string& value) {
    for (auto& [name, text] : keys) {
        if (name == key) text = value;
    }
}

// Each test runs in its own working directory with its own service-control root, and sees the
// message boxes instead of blocking on them.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "scm");
        fs::create_directories(dir / "work");
        previous = fs::current_path();
        fs::current_path(dir / "work");
        SetMessageBoxHandler(
            [this](QWidget*, const QString& title, const QString& text, QMessageBox::Icon icon) {
                messages.push_back({title.toStdString(), text.toStdString(), icon});
            });
    }
    void TearDown() override {
        SetMessageBoxHandler(nullptr);
        fs::current_path(previous);
    }

    fs::path ConfigPath() const { return dir / "work" / "VDMConfig.xml"; }

    static QLineEdit* Edit(CTunmarkDlg& dlg, int id) {
        return dynamic_cast<QLineEdit*>(dlg.GetDlgItem(id));
    }
    static QPushButton* Button(CTunmarkDlg& dlg, int id) {
        return dynamic_cast<QPushButton*>(dlg.GetDlgItem(id));
    }
    static QCheckBox* Box(CTunmarkDlg& dlg, int id) {
        return dynamic_cast<QCheckBox*>(dlg.GetDlgItem(id));
    }
    static std::string Status(CTunmarkDlg& dlg) { return dlg.statusLine->text().toStdString(); }

    vdmtest::TempDir temp{"tunmark"};
    fs::path dir = temp.Path();
    vdmtest::ScopedEnv scmRoot{"VDM_SCM_ROOT", (dir / "scm").string()};
    vdmtest::ScopedEnv scmTimeout{"VDM_SCM_TIMEOUT_MS", "10000"};
    fs::path previous;
    std::vector<ShownMessage> messages;
};

}  // namespace tunmarktest
