// Stand-in until capture control lands; its sources replace this definition.

#include "VDMConnector.h"

void CVDMConnector::ReleaseCaptureRecords() {
    CVDMConnector* connector = GetInstance();
    if (connector == nullptr) return;
    std::lock_guard<std::mutex> guard(connector->captureLock);
    connector->pFinalImagePara.reset();
    connector->pFinalEyeInfo.reset();
    connector->pPreviewImagePara.reset();
    connector->pPreviewEyeInfo.reset();
}
