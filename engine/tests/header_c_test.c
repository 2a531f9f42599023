/* The public header must stand alone in C, with the template's layout as C sees it. */
#include <stddef.h>

#include "voq3_engine.h"

/* Each size and offset is checked as a C compiler lays the struct out, so any change to the layout
   of the template, the version record or the images record stops this file from compiling. */
_Static_assert(sizeof(voq3_deserialized_features) == 1608, "template size");
_Static_assert(_Alignof(voq3_deserialized_features) == 8, "template alignment");
_Static_assert(offsetof(voq3_deserialized_features, code) == 8, "code");
_Static_assert(offsetof(voq3_deserialized_features, maskSeed) == 1432, "maskSeed");
_Static_assert(offsetof(voq3_deserialized_features, engineVersion) == 1560, "engineVersion");
_Static_assert(offsetof(voq3_deserialized_features, featuresVersion) == 1580, "featuresVersion");
_Static_assert(offsetof(voq3_deserialized_features, tailGuard) == 1600, "tailGuard");
/* The version record must be 20 bytes, with its patch field at offset 12. */
_Static_assert(sizeof(voq3_version_record) == 20 && offsetof(voq3_version_record, patch) == 12,
               "version record");
_Static_assert(sizeof(voq3_images) == 24 && offsetof(voq3_images, maskedCrop) == 16, "images");

int voq3_header_compiles_as_c(void);
/* Builds the public structs from brace lists and uses an error constant in arithmetic, so the
   header's types and macros are exercised as C code and not only declared. */
int voq3_header_compiles_as_c(void) {
    voq3_params params = {12, 200, 6};
    voq3_images images = {320, 240, 0, 0};
    return params.sizeParameter + images.width + (VOQ3_E_MISALIGNED < 0);
}
