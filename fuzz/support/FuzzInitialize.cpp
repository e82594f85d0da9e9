/*
 * libFuzzer calls this once before any input, so the Qt application and silenced logging exist for
 * every target.
 */
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::initialise();
    return 0;
}
