// Stages not built yet. Each answers as a stage that found nothing, so extraction reports "no
// code" until the stage lands; whoever lands a stage deletes its definition here.

#include "Stages.h"

namespace voq3 {

int32_t locate_eyelids(stage_context*, const uint8_t*, int32_t, int32_t, bool, int32_t, int32_t,
                       int32_t, int32_t, eyelid_record*) {
    return -1;
}

int32_t compute_quality_word(const uint8_t*, int32_t, int32_t, segmentation_record*) {
    return -98;
}

}  // namespace voq3
