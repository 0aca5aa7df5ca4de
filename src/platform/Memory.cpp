/*
 * Trims the malloc heap, with malloc_trim(0) keeping no padding.
 */
#include "platform/Memory.h"

#include <malloc.h>

namespace talvo::platform {

void returnFreeMemory() {
    ::malloc_trim(0);
}

}  // namespace talvo::platform
