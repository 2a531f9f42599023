// The image export until image output lands: it makes its argument and state checks.

#include "ExportChecks.h"
#include "SdkContext.h"
#include "SdkLog.h"

// Without a final image, IRIS_NOT_FOUND is returned ahead of the null and format checks. The
// format must lie between RAW and ISO_TYPE7. A call passing every check still gets IRIS_NOT_FOUND,
// and every path is logged.
extern "C" int Quorvel_Enroll_GetImage(ImagePara* images, int format) {
    return quorvel::GuardedExport(__func__, __LINE__, [&] {
        int code = QUORVEL_SUCCESS;
        if (!quorvel::Sdk().isFinal.load()) {
            code = QUORVEL_ERR_IRIS_NOT_FOUND;
        } else if (images == nullptr) {
            code = QUORVEL_ERR_NULL_OBJECT;
        } else if (format < QUORVEL_IMAGE_RAW || format > QUORVEL_IMAGE_ISO_TYPE7) {
            code = QUORVEL_ERR_IMAGE_FORMAT;
        } else {
            code = QUORVEL_ERR_IRIS_NOT_FOUND;
        }
        quorvel::LogError("Quorvel_Enroll_GetImage", __LINE__, code);
        return code;
    });
}
