// A core header that reaches up into the stanza layer.
#include "korvihigh.h"
