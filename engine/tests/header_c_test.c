/* The public header must stand alone in C. */
#include "voq3_engine.h"

int voq3_header_compiles_as_c(void);
int voq3_header_compiles_as_c(void) {
    voq3_params params = {12, 200, 6};
    voq3_images images = {320, 240, 0, 0};
    return params.sizeParameter + images.width + (int)sizeof(voq3_deserialized_features) +
           (VOQ3_E_MISALIGNED < 0);
}
