#pragma once
// The configurator's one dialog: edits VDMConfig.xml in the working directory and starts, stops
// or restarts the service named by the file's VDMServiceName.

#include <QDialog>
#include <QIcon>
#include <QString>
#include <string>

class Ipv4AddressEdit;
class QLabel;
class QLineEdit;

// The settings file, relative to the working directory the tool was started in.
inline constexpr const char* kConfigFilePath = "./VDMConfig.xml";

class CTunmarkDlg : public QDialog {
    Q_OBJECT

public:
    explicit CTunmarkDlg(QWidget* parent = nullptr);
    ~CTunmarkDlg() override;

    // Runs OnInitDialog, then the dialog modally; the result is the dialog's code.
    int DoModal();
    bool OnInitDialog();

    // The control with this identifier, or null.
    QWidget* GetDlgItem(int id) const;

    void LoadSettings();
    void FillControls();
    void OnBnClickedSaveSettings();
    void OnBnClickedUserDefaultPort();

    void OnBnClickedStart();
    void OnBnClickedStop();
    void OnBnClickedRestart();
    int QueryServiceState();
    bool StartVdmService();
    bool StopVdmService();

    // The control program run for starts and stops; by default `sc` beside this executable.
    void SetScProgram(std::string path) { scProgram = std::move(path); }
    const std::string& ScProgram() const { return scProgram; }
    // Tests shorten the pause between looks at the service's state (100 ms as shipped).
    void SetServicePollForTest(int milliseconds) { servicePollMs = milliseconds; }

    QIcon m_hIcon;
    QLabel* statusLine = nullptr;

    // The settings as texts, in the file's key order.
    QString VDMServiceName;
    QString VDMIPAddress;
    QString DMIPAddress;
    QString DMSocketPort;
    QString XmlSocketServerPort;
    QString VideoSocketServerPort;
    QString SampleSocketServerPort;
    QString ImageContrast;
    QString ImageQuality;
    QString SensorTimeOut;

private:
    QLineEdit* Edit(int id) const;
    Ipv4AddressEdit* Address(int id) const;
    void SetStatus(const char* text);
    void EnableButton(int id, bool enable);
    // Starts `sc <verb> <service name>` without a terminal; the child's pid, or -1.
    int RunSc(const char* verb);

    std::string scProgram;
    int servicePollMs = 100;
};
