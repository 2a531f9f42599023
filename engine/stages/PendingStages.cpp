// Stages not built yet. Each answers as a stage that found nothing, so extraction reports "no
// code" until the stage lands; whoever lands a stage deletes its definition here.

#include "Stages.h"

namespace voq3 {

}  // namespace voq3
