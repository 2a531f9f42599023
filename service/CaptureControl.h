#pragma once
// Capture control: the response tables of the command replies and the process-wide texts shared by
// the SDK's completion callback and the socket server. The operations themselves (StartCapture,
// StopCapture, ForceCapture, the callbacks) are static members of CVDMConnector.

#include <cstddef>
#include <map>
#include <string>
#include <utility>

// A fixed table of texts by int key. Looking up a key that is not in it gives the empty text
// (and never adds the key: the tables are read from several threads).
class ResponseTable : public std::map<int, std::string> {
public:
    using std::map<int, std::string>::map;
    const std::string& operator[](int key) const;
    const std::string& at(int key) const { return (*this)[key]; }
};

// {0 "Not Used", 1 "Success", 2 "Failed"}
extern const ResponseTable ReturnValueTable;
// Rows 4 to 7 hold the single byte 0x96 (an en dash in Windows-1252) between two blanks; it is sent
// as that byte, so the replies are not UTF-8.
extern const ResponseTable FailureReasonTable;
// {0 "ISO_IEC_19794_4_2005", 1 "ISO_IEC_19794_5_2005", 2 "ISO_IEC_19794_6_2005"}
extern const ResponseTable IsoFormatNameTable;

// The next capture event for the connections waiting for one: "", a CaptureComplete
// DeviceEventRequest, or "TimeOut". Guarded by CVDMConnector::captureLock.
extern std::string g_CaptureEventRequest;
// requestId of the last ForceCapture command; touched on the server's loop thread only.
extern std::string g_ForceCaptureRequestId;

inline constexpr const char* kCaptureTimeOutEvent = "TimeOut";

// Maps a biometricPosition text to an eye selection (0 both, 1 left, 2 right); -1 for any other
// text, which leaves the capture position as it was.
int MapBiometricPosition(const std::string& text);

// Tests: back to the start-up state of the two process-wide texts.
void ResetCaptureTexts();
