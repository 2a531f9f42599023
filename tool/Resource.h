/*
 * Integer identifiers for the dialog, its icon resource, its controls and one string, plus that
 * string's text.
 */
#pragma once
// Identifiers of the dialog, its controls and its strings. Tests find a control by its
// identifier: each control's objectName is its number.

inline constexpr int IDOK = 1;
inline constexpr int IDD_TUNMARK_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDS_ALREADY_RUNNING = 138;

// Control numbers run from 1000 to 1020 with no gaps or repeats. Reusing a number would give two
// controls the same objectName, and a test would then find the wrong one.
inline constexpr int IDC_START = 1000;
inline constexpr int IDC_STOP = 1001;
inline constexpr int IDC_RESTART = 1002;
inline constexpr int IDC_VDM_IP_ADDRESS = 1003;
inline constexpr int IDC_DM_IP_ADDRESS = 1004;
inline constexpr int IDC_VDM_IP_LABEL = 1005;
inline constexpr int IDC_DM_IP_LABEL = 1006;
inline constexpr int IDC_USER_DEFAULT_PORT = 1007;
inline constexpr int IDC_PORT_LABEL = 1008;
inline constexpr int IDC_DM_PORT = 1009;
inline constexpr int IDC_USER_DEFAULT_PORT_LABEL = 1010;
inline constexpr int IDC_XML_PORT = 1011;
inline constexpr int IDC_VIDEO_PORT = 1012;
inline constexpr int IDC_SAMPLE_PORT = 1013;
inline constexpr int IDC_XML_PORT_LABEL = 1014;
inline constexpr int IDC_VIDEO_PORT_LABEL = 1015;
inline constexpr int IDC_SAMPLE_PORT_LABEL = 1016;
inline constexpr int IDC_IMAGE_CONTRAST = 1017;
inline constexpr int IDC_SENSOR_TIMEOUT = 1018;
inline constexpr int IDC_IMAGE_QUALITY = 1019;
// The highest control number in use.
inline constexpr int IDC_STATUS_LINE = 1020;

// String table entry 138.
inline constexpr const char* kAlreadyRunningText =
    "Another instance of this application is already running either in current user or other "
    "user logged in this system. You can not run multiple instances of the application.";
