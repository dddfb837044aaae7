// A stanza header: the core layer must not include it.
#include "korvilow.h"
