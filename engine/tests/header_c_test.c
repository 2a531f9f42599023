#include "voq3_engine.h"
