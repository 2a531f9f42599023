/*
 * Builds a Qt dialog that edits the settings file and controls the service through an sc program.
 * The constructor creates every control and names it after its numeric identifier, so GetDlgItem,
 * Edit and Address can find it again by that number. DoModal runs OnInitDialog, which sets digit
 * limits, loads the file into the QString members, fills the controls and reads the service state,
 * and then runs the dialog. Save checks the image numbers and both addresses, writes the texts,
 * then stops and starts the service. Start and stop spawn sc as a child and poll the service state
 * every servicePollMs inside the click handlers, showing the outcome in the status line and on the
 * Start and Stop buttons.
 */
#include "TunmarkDlg.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "MessageBox.h"
#include "Resource.h"
#include "Scm.h"
#include "SettingEdits.h"
#include "Settings.h"

// posix_spawn is handed this so that sc runs with the tool's own environment.
extern char** environ;

namespace {

// Status line texts.
constexpr const char* kServiceIsRunning = "Service is running.";
constexpr const char* kServiceIsStopped = "Service is stopped.";
constexpr const char* kPleaseWait = "Please Wait..";
constexpr const char* kServiceStarted = "Service Started.";
constexpr const char* kServiceStartFailed = "Service Start Failed.";
constexpr const char* kServiceStopped = "Service Stopped.";
constexpr const char* kServiceStopFailed = "Service Stop Failed.";

constexpr const char* kSavedAndRestarted = "Configuration settings saved and service restarted.";
constexpr const char* kVdmAddressRefused = "VDM IP Address should be four numbers from 0 to 255.";
constexpr const char* kDmAddressRefused = "DM IP Address should be four numbers from 0 to 255.";
constexpr const char* kSaveFailed =
    "Configuration settings could not be saved: ./VDMConfig.xml cannot be written.";

// The dialog is 349 x 219 dialog units of an 8-point dialog font.
constexpr int kDialogWidth = 524;
constexpr int kDialogHeight = 356;

// Blocks the calling thread; every caller in this file runs on the dialog's thread.
void Sleep(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// readlink does not add a terminator, so only the n bytes it reports are used, and one byte of the
// buffer is kept spare. For example, /opt/vdm/tunmark gives /opt/vdm/sc, and a path with no slash
// gives ./sc. An empty result makes posix_spawn fail in RunSc.
std::string DefaultScProgram() {
    // The control program is installed beside the tool, as sc lives in the system directory.
    std::vector<char> buffer(4096);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return {};  // no program: starts and stops report failure
    std::string self(buffer.data(), static_cast<size_t>(n));
    auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/sc";
}

// An id of 0 leaves the label unnamed, so GetDlgItem never finds it. The buddy is what lets the
// label's & mnemonic move focus to its control.
QLabel* MakeLabel(QWidget* parent, int id, const char* text, QWidget* buddy,
                  Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter) {
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    if (id != 0) label->setObjectName(QString::number(id));
    label->setAlignment(alignment);
    if (buddy != nullptr) label->setBuddy(buddy);
    return label;
}

// The identifier, written in decimal, becomes the object name that GetDlgItem searches for, so
// identifiers must differ among the dialog's direct children.
template <typename Edit>
Edit* MakeEdit(QWidget* parent, int id, int minimumWidth) {
    auto* edit = new Edit(parent);
    edit->setObjectName(QString::number(id));
    edit->setMinimumWidth(minimumWidth);
    return edit;
}

// The pointer is really a NumberEdit, which LimitToDigits and FillControls cast back to, so number
// fields must be made here.
QLineEdit* MakeNumberEdit(QWidget* parent, int id) {
    return MakeEdit<NumberEdit>(parent, id, 64);
}

// The pointer is really an Ipv4AddressEdit, which Address and FillControls cast back to.
QLineEdit* MakeIpAddressControl(QWidget* parent, int id) {
    return MakeEdit<Ipv4AddressEdit>(parent, id, 160);
}

// Digits only, at most `limit` of them, for what the operator types; a text set from the file is
// shown as it is.
void LimitToDigits(QLineEdit* edit, int limit) {
    // The cast is unchecked, so this is only valid for edits made by MakeNumberEdit.
    static_cast<NumberEdit*>(edit)->SetDigitLimit(limit);
}

QPushButton* MakeButton(QWidget* parent, int id, const char* text) {
    auto* button = new QPushButton(QString::fromLatin1(text), parent);
    button->setObjectName(QString::number(id));
    return button;
}

}  // namespace

// scProgram is worked out before the body runs, and SetScProgram can replace it later.
CTunmarkDlg::CTunmarkDlg(QWidget* parent) : QDialog(parent), scProgram(DefaultScProgram()) {
    // Caption with system menu and minimise box, and a task bar entry of its own.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Torvan VDM Configurator"));
    setObjectName(QString::number(IDD_TUNMARK_DIALOG));
    m_hIcon = style()->standardIcon(QStyle::SP_ComputerIcon);

    QPushButton* start = MakeButton(this, IDC_START, "&Start");
    QPushButton* stop = MakeButton(this, IDC_STOP, "S&top");
    QPushButton* restart = MakeButton(this, IDC_RESTART, "&Restart");
    statusLine = new QLabel(this);
    statusLine->setObjectName(QString::number(IDC_STATUS_LINE));
    statusLine->setAlignment(Qt::AlignCenter);

    QLineEdit* vdmIp = MakeIpAddressControl(this, IDC_VDM_IP_ADDRESS);
    QLineEdit* dmIp = MakeIpAddressControl(this, IDC_DM_IP_ADDRESS);
    QLabel* vdmIpLabel = MakeLabel(this, IDC_VDM_IP_LABEL, "&VDM IP Address:", vdmIp);
    QLabel* dmIpLabel = MakeLabel(this, IDC_DM_IP_LABEL, "&DM IP Address:", dmIp);

    auto* defaultPort = new QCheckBox(this);
    defaultPort->setObjectName(QString::number(IDC_USER_DEFAULT_PORT));
    QLabel* dmPortLabel = MakeLabel(this, 0, "D&M Port:", defaultPort);
    QLabel* defaultPortLabel =
        MakeLabel(this, IDC_USER_DEFAULT_PORT_LABEL, "User Default Port \n(4401-4410)", nullptr);
    QLineEdit* dmPort = MakeNumberEdit(this, IDC_DM_PORT);
    QLabel* portLabel = MakeLabel(this, IDC_PORT_LABEL, "&Port:", dmPort);

    const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter;
    QLineEdit* contrast = MakeNumberEdit(this, IDC_IMAGE_CONTRAST);
    contrast->setEnabled(false);  // shown and saved as loaded; nothing enables it
    QLabel* contrastLabel =
        MakeLabel(this, 0, "Minimum Image &Contrast (50 - 200) :", contrast, right);
    QLineEdit* timeout = MakeNumberEdit(this, IDC_SENSOR_TIMEOUT);
    QLabel* timeoutLabel = MakeLabel(this, 0, "S&ensor Timeout (0 - 50) :", timeout, right);
    QLineEdit* quality = MakeNumberEdit(this, IDC_IMAGE_QUALITY);
    QLabel* qualityLabel = MakeLabel(this, 0, "Minimum Image &Quality (1- 100) :", quality, right);

    QLineEdit* xmlPort = MakeNumberEdit(this, IDC_XML_PORT);
    QLineEdit* videoPort = MakeNumberEdit(this, IDC_VIDEO_PORT);
    QLineEdit* samplePort = MakeNumberEdit(this, IDC_SAMPLE_PORT);
    QLabel* xmlLabel = MakeLabel(this, IDC_XML_PORT_LABEL, "&XML Port:", xmlPort);
    QLabel* videoLabel = MakeLabel(this, IDC_VIDEO_PORT_LABEL, "V&ideo Port:", videoPort);
    QLabel* sampleLabel = MakeLabel(this, IDC_SAMPLE_PORT_LABEL, "S&ample Port:", samplePort);

    QPushButton* save = MakeButton(this, IDOK, "Save Settin&gs");
    save->setDefault(true);

    // Layout: service control on top, then the addresses and ports, then the image settings.
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(start);
    buttons->addWidget(stop);
    buttons->addWidget(restart);

    auto* grid = new QGridLayout;
    grid->addWidget(vdmIpLabel, 0, 0);
    grid->addWidget(vdmIp, 0, 1, 1, 3);
    grid->addWidget(dmIpLabel, 1, 0);
    grid->addWidget(dmIp, 1, 1, 1, 3);
    grid->addWidget(dmPortLabel, 2, 0);
    auto* defaultPortRow = new QHBoxLayout;
    defaultPortRow->addWidget(defaultPort);
    defaultPortRow->addWidget(defaultPortLabel);
    grid->addLayout(defaultPortRow, 2, 1);
    grid->addWidget(portLabel, 2, 2, right);
    grid->addWidget(dmPort, 2, 3);

    auto* image = new QGridLayout;
    image->addWidget(contrastLabel, 0, 0);
    image->addWidget(contrast, 0, 1);
    image->addWidget(timeoutLabel, 1, 0);
    image->addWidget(timeout, 1, 1);
    image->addWidget(qualityLabel, 2, 0);
    image->addWidget(quality, 2, 1);

    auto* ports = new QGridLayout;
    ports->addWidget(xmlLabel, 0, 0);
    ports->addWidget(xmlPort, 0, 1);
    ports->addWidget(videoLabel, 1, 0);
    ports->addWidget(videoPort, 1, 1);
    ports->addWidget(sampleLabel, 2, 0);
    ports->addWidget(samplePort, 2, 1);

    auto* lower = new QHBoxLayout;
    lower->addLayout(image);
    lower->addSpacing(16);
    lower->addLayout(ports);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(save);

    auto* outer = new QVBoxLayout(this);
    outer->addLayout(buttons);
    outer->addWidget(statusLine);
    outer->addLayout(grid);
    outer->addLayout(lower);
    outer->addStretch();
    outer->addLayout(bottom);

    // Tab order as the dialog lists its controls.
    QWidget* order[] = {start,    stop,    restart, vdmIp,   dmIp,      defaultPort, dmPort,
                        contrast, timeout, quality, xmlPort, videoPort, samplePort,  save};
    // Links each control to the next one, so the 14 entries make 13 calls.
    for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

    // The nominal size, or more where this platform's font needs it.
    setFixedSize(minimumSizeHint().expandedTo(QSize(kDialogWidth, kDialogHeight)));

    connect(start, &QPushButton::clicked, this, [this] { OnBnClickedStart(); });
    connect(stop, &QPushButton::clicked, this, [this] { OnBnClickedStop(); });
    connect(restart, &QPushButton::clicked, this, [this] { OnBnClickedRestart(); });
    connect(save, &QPushButton::clicked, this, [this] { OnBnClickedSaveSettings(); });
    connect(defaultPort, &QCheckBox::clicked, this, [this] { OnBnClickedUserDefaultPort(); });
    // Esc and the close box end the dialog through QDialog's reject; Enter presses Save.
}

CTunmarkDlg::~CTunmarkDlg() = default;

int CTunmarkDlg::DoModal() {
    // Modal before it is first shown, so that showing it in OnInitDialog already blocks the rest.
    setModal(true);
    OnInitDialog();
    return exec();
}

// Only direct children are searched; every named control is created with the dialog as its parent,
// so each one is found.
QWidget* CTunmarkDlg::GetDlgItem(int id) const {
    return findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

QLineEdit* CTunmarkDlg::Edit(int id) const {
    return static_cast<QLineEdit*>(GetDlgItem(id));
}

Ipv4AddressEdit* CTunmarkDlg::Address(int id) const {
    return static_cast<Ipv4AddressEdit*>(GetDlgItem(id));
}

void CTunmarkDlg::SetStatus(const char* text) {
    statusLine->setText(QString::fromLatin1(text));
}

void CTunmarkDlg::EnableButton(int id, bool enable) {
    GetDlgItem(id)->setEnabled(enable);
}

// The dialog is shown before the digit limits and texts are applied, because DoModal made it modal
// first.
bool CTunmarkDlg::OnInitDialog() {
    setWindowIcon(m_hIcon);
    show();

    // Ports allow up to 5 digits, contrast and quality 3, and the timeout 2. These limits restrict
    // what the operator types; SetLoadedText still shows longer loaded texts as they are.
    LimitToDigits(Edit(IDC_DM_PORT), 5);
    LimitToDigits(Edit(IDC_XML_PORT), 5);
    LimitToDigits(Edit(IDC_VIDEO_PORT), 5);
    LimitToDigits(Edit(IDC_SAMPLE_PORT), 5);
    LimitToDigits(Edit(IDC_IMAGE_CONTRAST), 3);
    LimitToDigits(Edit(IDC_IMAGE_QUALITY), 3);
    LimitToDigits(Edit(IDC_SENSOR_TIMEOUT), 2);

    LoadSettings();
    FillControls();

    // Any other state, such as a pending one, leaves the status line empty and both Start and Stop
    // enabled.
    const int state = QueryServiceState();
    if (state == SERVICE_RUNNING) {
        SetStatus(kServiceIsRunning);
        EnableButton(IDC_START, false);
    } else if (state == SERVICE_STOPPED) {
        SetStatus(kServiceIsStopped);
        EnableButton(IDC_STOP, false);
    }

    // No owner: centre on the screen.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // Centres the dialog by moving its own centre onto the centre of the screen's available
        // area.
        move(screen->availableGeometry().center() - rect().center());
    }
    return true;
}

// Reads the file into raw byte strings and turns each one into a QString using the local 8-bit
// encoding; Save converts them back the same way.
void CTunmarkDlg::LoadSettings() {
    ConfiguratorSettingsTexts texts;
    ReadSettingsTexts(kConfigFilePath, texts);
    auto text = [](const std::string& bytes) {
        // The explicit length keeps every byte of the string, including any zero bytes.
        return QString::fromLocal8Bit(bytes.data(), static_cast<int>(bytes.size()));
    };
    // No control shows or edits the service name, so Save writes back the text loaded here.
    VDMServiceName = text(texts.VDMServiceName);
    VDMIPAddress = text(texts.VDMIPAddress);
    DMIPAddress = text(texts.DMIPAddress);
    DMSocketPort = text(texts.DMSocketPort);
    XmlSocketServerPort = text(texts.XmlSocketServerPort);
    VideoSocketServerPort = text(texts.VideoSocketServerPort);
    SampleSocketServerPort = text(texts.SampleSocketServerPort);
    ImageContrast = text(texts.ImageContrast);
    ImageQuality = text(texts.ImageQuality);
    SensorTimeOut = text(texts.SensorTimeOut);
}

// Each settings text goes to its edit through SetLoadedText, which is what lets Edited and
// TextToSave tell loaded text from typed text.
void CTunmarkDlg::FillControls() {
    // Shown as loaded, however odd: the operator may leave a field alone and save it unchanged.
    auto fill = [this](int id, const QString& text) {
        static_cast<SettingEdit*>(GetDlgItem(id))->SetLoadedText(text);
    };
    fill(IDC_VDM_IP_ADDRESS, VDMIPAddress);
    fill(IDC_DM_IP_ADDRESS, DMIPAddress);
    fill(IDC_XML_PORT, XmlSocketServerPort);
    fill(IDC_VIDEO_PORT, VideoSocketServerPort);
    fill(IDC_SAMPLE_PORT, SampleSocketServerPort);
    fill(IDC_IMAGE_CONTRAST, ImageContrast);
    fill(IDC_SENSOR_TIMEOUT, SensorTimeOut);
    fill(IDC_IMAGE_QUALITY, ImageQuality);
    auto* defaultPort = static_cast<QCheckBox*>(GetDlgItem(IDC_USER_DEFAULT_PORT));
    // The DM port edit stays empty when the default box is checked, so Save writes an empty port
    // and keeps the default in the file.
    if (!DMSocketPort.isEmpty()) {
        fill(IDC_DM_PORT, DMSocketPort);
        defaultPort->setChecked(false);
    } else {
        // An empty port is how the file says that the default DM ports are to be used.
        defaultPort->setChecked(true);
        Edit(IDC_DM_PORT)->setEnabled(false);
    }
}

// Checking the box clears the port, so that Save writes the empty text that stands for the default
// ports. Unchecking only enables the edit: a port of 4405 that was cleared does not come back and
// must be typed again.
void CTunmarkDlg::OnBnClickedUserDefaultPort() {
    auto* defaultPort = static_cast<QCheckBox*>(GetDlgItem(IDC_USER_DEFAULT_PORT));
    QLineEdit* dmPort = Edit(IDC_DM_PORT);
    if (defaultPort->isChecked()) {
        dmPort->setEnabled(false);
        dmPort->clear();
    } else {
        dmPort->setEnabled(true);
    }
}

void CTunmarkDlg::OnBnClickedSaveSettings() {
    // Each image field's text goes through AtoiSaturating; only contrast, timeout and quality are
    // checked as numbers, while the ports are saved as typed.
    auto number = [this](int id) { return AtoiSaturating(Edit(id)->text().toStdString()); };
    const int contrast = number(IDC_IMAGE_CONTRAST);
    const int timeout = number(IDC_SENSOR_TIMEOUT);
    const int quality = number(IDC_IMAGE_QUALITY);
    // The bounds themselves pass, whatever the messages say.
    const char* failure = nullptr;
    // Only the first failing check is reported. For example, contrast 200 with a timeout of 51
    // passes the contrast checks and stops at the timeout message. The timeout has no lower bound
    // here, and a quality of 0 is refused.
    if (contrast < 50) {
        failure = "Contrast should be more than 50";
    } else if (contrast > 200) {
        failure = "Contrast should be less than 200";
    } else if (timeout > 50) {
        failure = "TimeOut should be less than 50";
    } else if (quality < 1) {
        failure = "Quality should be more than 1.";
    } else if (quality > 100) {
        failure = "Quality should be less than 100.";
    }
    if (failure != nullptr) {
        ShowMessageBox(this, QString::fromLatin1(failure), QMessageBox::Warning);
        return;
    }
    // A blank or partial address would leave the service failing to connect, again and again.
    QString vdmAddress;
    QString dmAddress;
    Ipv4AddressEdit* refused = nullptr;
    // The VDM address is checked first, so when both addresses are bad only the VDM one is
    // reported. The refused field is then focused and selected so the operator can retype it.
    if (!Address(IDC_VDM_IP_ADDRESS)->TextToSave(vdmAddress)) {
        refused = Address(IDC_VDM_IP_ADDRESS);
        failure = kVdmAddressRefused;
    } else if (!Address(IDC_DM_IP_ADDRESS)->TextToSave(dmAddress)) {
        refused = Address(IDC_DM_IP_ADDRESS);
        failure = kDmAddressRefused;
    }
    if (refused != nullptr) {
        ShowMessageBox(this, QString::fromLatin1(failure), QMessageBox::Warning);
        refused->setFocus();
        refused->selectAll();
        return;
    }

    // The addresses take TextToSave's form: loaded text left alone is kept, and an edited address
    // is written in plain form. Every other field saves its edit's current text, which may be
    // empty.
    VDMIPAddress = vdmAddress;
    DMIPAddress = dmAddress;
    DMSocketPort = Edit(IDC_DM_PORT)->text();
    XmlSocketServerPort = Edit(IDC_XML_PORT)->text();
    VideoSocketServerPort = Edit(IDC_VIDEO_PORT)->text();
    SampleSocketServerPort = Edit(IDC_SAMPLE_PORT)->text();
    ImageContrast = Edit(IDC_IMAGE_CONTRAST)->text();
    SensorTimeOut = Edit(IDC_SENSOR_TIMEOUT)->text();
    ImageQuality = Edit(IDC_IMAGE_QUALITY)->text();

    // This mirrors the local 8-bit decoding in LoadSettings, so texts the operator did not touch
    // are written back as the same bytes.
    auto bytes = [](const QString& text) { return text.toLocal8Bit().toStdString(); };
    ConfiguratorSettingsTexts texts;
    texts.VDMServiceName = bytes(VDMServiceName);
    texts.VDMIPAddress = bytes(VDMIPAddress);
    texts.DMIPAddress = bytes(DMIPAddress);
    texts.DMSocketPort = bytes(DMSocketPort);
    texts.XmlSocketServerPort = bytes(XmlSocketServerPort);
    texts.VideoSocketServerPort = bytes(VideoSocketServerPort);
    texts.SampleSocketServerPort = bytes(SampleSocketServerPort);
    texts.ImageContrast = bytes(ImageContrast);
    texts.ImageQuality = bytes(ImageQuality);
    texts.SensorTimeOut = bytes(SensorTimeOut);
    if (!WriteSettingsTexts(kConfigFilePath, texts)) {
        // The service keeps running on the settings it has; nothing was restarted.
        ShowMessageBox(this, QString::fromLatin1(kSaveFailed), QMessageBox::Critical);
        return;
    }
    // The addresses as written, and what the next Save keeps unless the operator edits them.
    Address(IDC_VDM_IP_ADDRESS)->SetLoadedText(VDMIPAddress);
    Address(IDC_DM_IP_ADDRESS)->SetLoadedText(DMIPAddress);

    // The results are left in the status line.
    StopVdmService();
    Sleep(servicePollMs);
    StartVdmService();
    ShowMessageBox(this, QString::fromLatin1(kSavedAndRestarted), QMessageBox::NoIcon);
}

// ---- Service control --------------------------------------------------------------------------

void CTunmarkDlg::OnBnClickedStart() {
    StartVdmService();
}

void CTunmarkDlg::OnBnClickedStop() {
    StopVdmService();
}

void CTunmarkDlg::OnBnClickedRestart() {
    // The start is attempted only when the stop ended in the stopped state.
    if (StopVdmService()) {
        Sleep(servicePollMs);
        StartVdmService();
    }
}

int CTunmarkDlg::QueryServiceState() {
    // The result is compared with the SERVICE_* state constants; the name is passed in the same
    // 8-bit form that RunSc uses.
    return scm::ServiceControl::QueryState(VDMServiceName.toLocal8Bit().toStdString());
}

int CTunmarkDlg::RunSc(const char* verb) {
    // The service name travels as one argument and no shell sees it.
    std::string program = scProgram;
    std::string verbText = verb;
    std::string name = VDMServiceName.toLocal8Bit().toStdString();
    // argv needs modifiable strings, so each argument is copied into a local std::string that
    // outlives the spawn.
    char* argv[] = {program.data(), verbText.data(), name.data(), nullptr};

    // No terminal for the child: its output goes nowhere.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    // Standard input reads /dev/null, standard output writes /dev/null, and standard error is made
    // a copy of standard output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn is given the path itself and does no PATH search. Its error code is reduced to
    // -1.
    int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? static_cast<int>(pid) : -1;
}

namespace {

// True once the child has ended (and has been reaped).
bool ChildEnded(int pid, bool wait) {
    int status = 0;
    for (;;) {
        // With WNOHANG, waitpid returns 0 while the child still runs; it returns the pid once the
        // child is reaped, and -1 (for example ECHILD) when there is nothing to wait for. Only 0
        // counts as still running.
        pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, wait ? 0 : WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        // Gone already (reaped elsewhere) counts as ended.
        return r != 0;
    }
}

}  // namespace

// Waits for sc itself to finish, pauses once, then polls every servicePollMs for as long as the
// state reads start-pending. Only the running state counts as success. A failure leaves both
// buttons as they were.
bool CTunmarkDlg::StartVdmService() {
    int pid = RunSc("start");
    if (pid < 0) {
        SetStatus(kServiceStartFailed);
        return false;
    }
    ChildEnded(pid, true);
    Sleep(servicePollMs);
    int state = QueryServiceState();
    while (state == SERVICE_START_PENDING) {
        SetStatus(kPleaseWait);
        Sleep(servicePollMs);
        state = QueryServiceState();
    }
    if (state != SERVICE_RUNNING) {
        SetStatus(kServiceStartFailed);
        return false;
    }
    SetStatus(kServiceStarted);
    EnableButton(IDC_STOP, true);
    EnableButton(IDC_START, false);
    return true;
}

bool CTunmarkDlg::StopVdmService() {
    int pid = RunSc("stop");
    if (pid < 0) {
        SetStatus(kServiceStopFailed);
        return false;
    }
    // The service stays running while it shuts its parts down, so running ends the wait only
    // once sc has given up. sc is looked at before the state: a state read after sc's end is
    // the state sc left.
    bool scEnded = false;
    int state = 0;
    for (;;) {
        Sleep(servicePollMs);
        // Once sc is known to have ended, the || skips any further waitpid on that pid.
        scEnded = scEnded || ChildEnded(pid, false);
        state = QueryServiceState();
        SetStatus(kPleaseWait);
        // Tracing the condition: stop-pending continues; running while sc is alive continues;
        // running after sc ended breaks and counts as a failure; stopped, or any other state,
        // breaks. For example, the states running, stop-pending, stopped end on the third poll.
        if (state != SERVICE_STOP_PENDING && !(state == SERVICE_RUNNING && !scEnded)) break;
    }
    // Only the stopped state updates the buttons; a failure leaves Start and Stop as they were.
    bool stopped = state == SERVICE_STOPPED;
    if (stopped) {
        SetStatus(kServiceStopped);
        EnableButton(IDC_STOP, false);
        EnableButton(IDC_START, true);
    } else {
        SetStatus(kServiceStopFailed);
    }
    // sc ends once the service's stop handler has returned or its own time limit has passed.
    if (!scEnded) ChildEnded(pid, true);
    return stopped;
}
